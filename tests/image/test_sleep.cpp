// Sleep as the ARMv7-M Architecture Reference Manual gives it (B1.5.19):
// WFI woken by SysTick at the board time its count reaches 0 (board time
// goes straight there), WFE and the event register (SEV, SEVONPEND),
// SLEEPONEXIT, and a core asleep with nothing to wake it
// (firmware/test/interrupts.s).
#include <cstdio>

#include "image_fixture.h"

namespace tw::test {
namespace {

constexpr std::uint32_t kIser = 0xE000E100, kIspr = 0xE000E200, kIcsr = 0xE000ED04, kScr = 0xE000ED10;
constexpr std::uint32_t kSleepOnExit = 1u << 1, kSevOnPend = 1u << 4;

class Sleep : public ImageTest {
protected:
    void SetUp() override { start({}); }
    void start(BoardConfig config) {
        boot(config, "interrupts");
        ASSERT_EQ(board().run_until("main", milliseconds(100)).reason, StopReason::Breakpoint);
    }
    std::uint32_t read(std::uint32_t address) { return board().cpu().read32(address); }
    void write(std::uint32_t address, std::uint32_t value) { board().cpu().write32(address, value); }
};

TEST_P(Sleep, WfiIsWokenBySysTickAtTheBoardTimeItCountsToZero) {
    for (const bool speed_ups : {true, false}) {
        for (const std::uint32_t reload : {99u, 1000u, 7999u, 800'000u}) {
            BoardConfig config;
            config.fast_forward = config.fast_stores = config.direct_hooks = speed_ups;
            start(config);
            // Enter the routine and stop at the CSR store before its WFI: it starts the count.
            Cpu& cpu = board().cpu();
            const std::uint32_t store = (sym("wfi_here") & ~1u) - 2;
            cpu.set_reg(Reg::R0, reload);
            cpu.set_reg(Reg::LR, sym("main") | 1u);
            cpu.set_reg(Reg::PC, sym("wfi_until_tick") & ~1u);
            ASSERT_EQ(board().run_core(board().time().now() + 1000, store).reason, StopReason::Breakpoint);
            const Cycles started = board().time().now();
            const std::uint64_t instructions = cpu.instructions();
            ASSERT_EQ(board().run_core(board().time().now() + milliseconds(200), sym("SysTick_Handler") & ~1u).reason,
                      StopReason::Breakpoint);
            // The count reaches 0 reload + 1 cycles after it started; the entry takes 12.
            EXPECT_EQ(board().time().now(), started + reload + 1 + 12) << reload;
            EXPECT_EQ(cpu.instructions(), instructions + 2) << "only the store and the WFI ran";
        }
    }
}

TEST_P(Sleep, WfeWaitsForAnEventAndSevOnPendMakesAPendOne) {
    struct Case {
        const char* what;
        bool sev_on_pend;
        bool woken;
    };
    for (const Case c : {Case{"SEVONPEND: a pend is an event", true, true},
                         Case{"without: a line disabled does not wake it", false, false}}) {
        start({});
        if (c.sev_on_pend) write(kScr, kSevOnPend);
        const Cycles pend = board().time().now() + 5000;
        board().time().at(pend, [this] { write(kIspr, 1u << 3); });  // RTC's line, not enabled
        Cpu& cpu = board().cpu();
        cpu.set_reg(Reg::LR, sym("main") | 1u);
        cpu.set_reg(Reg::PC, sym("wait_event") & ~1u);
        board().run_for(20000);
        const std::uint32_t main_loop = cpu.reg(Reg::PC);
        if (c.woken) {
            // Past its WFEs (the SEV's event taken by the first) and back in main.
            EXPECT_GE(main_loop, sym("main") & ~1u) << c.what;
            EXPECT_EQ(cpu.reg(Reg::R0) & (1u << 22), 1u << 22) << c.what << ": ISRPENDING";
            EXPECT_EQ(diagnostics(), "");
        } else {
            EXPECT_TRUE(main_loop > (sym("wait_event") & ~1u) && main_loop < (sym("wait_event") & ~1u) + 16) << c.what;
            EXPECT_NE(diagnostics().find("asleep in WFE"), std::string::npos) << diagnostics();
            EXPECT_NE(diagnostics().find("sleeps until the run ends"), std::string::npos);
        }
    }
}

TEST_P(Sleep, WfeIsWokenByAnExtiEventAtThePinsEdgeOnlyWhereEmrUnmasksTheLine) {
    // PA0's rising edge on EXTI line 0 with IMR clear: no interrupt, only
    // the event EMR lets through. The core leaves wait_event for main the
    // same number of cycles after the edge as after a pend with SEVONPEND.
    constexpr std::uint32_t kApb2enr = 0x40021018, kExti = 0x40010400;
    const auto main_after = [this](bool emr, bool sev_on_pend, Cycles delay) -> std::optional<Cycles> {
        start({});
        write(kApb2enr, read(kApb2enr) | 0x5u);  // IOPAEN, AFIOEN
        write(kExti + 0x08, 1u);                 // RTSR: TR0
        if (emr) write(kExti + 0x04, 1u);        // EMR: MR0
        if (sev_on_pend) write(kScr, kSevOnPend);
        Cpu& cpu = board().cpu();
        const Cycles edge = board().time().now() + delay;
        if (sev_on_pend)
            board().time().at(edge, [this] { write(kIspr, 1u << 3); });
        else
            board().drive_pin({{'A', 0}, PinLevel::High, edge});
        cpu.set_reg(Reg::LR, sym("main") | 1u);
        cpu.set_reg(Reg::PC, sym("wait_event") & ~1u);
        // Asleep up to the edge: nothing runs in the cycle before it.
        board().run_core(edge - 1);
        const std::uint64_t asleep = cpu.instructions();
        EXPECT_EQ(cpu.reg(Reg::PC), (sym("wait_event") & ~1u) + 8);
        if (board().run_core(edge + 20000, sym("main") & ~1u).reason != StopReason::Breakpoint) return std::nullopt;
        EXPECT_GT(cpu.instructions(), asleep);
        return board().time().now() - edge;
    };
    const auto by_pend = main_after(false, true, 5000);
    ASSERT_TRUE(by_pend);
    for (const Cycles delay : {5000, 5001, 123457}) {
        EXPECT_EQ(main_after(true, false, delay), by_pend) << "EMR set, edge after " << delay;
        EXPECT_EQ(diagnostics(), "");
    }
    EXPECT_EQ(main_after(false, false, 5000), std::nullopt) << "EMR clear: the edge only pends PR0";
    EXPECT_EQ(read(kExti + 0x14), 1u);
    EXPECT_NE(diagnostics().find("asleep in WFE"), std::string::npos) << diagnostics();
}

// SEV sets the event register where it runs, wherever the code lies, and
// not where its IT block skips it: the WFE after it then goes on (r0 set
// and the core in the branch to itself after it) or sleeps for good.
TEST_P(Sleep, SevSetsTheEventInRamCodeAndNotWhereItsItBlockSkipsIt) {
    constexpr std::uint32_t kRamCode = 0x20004000, kFlashCode = 0x0800F000;
    constexpr std::uint16_t kSev = 0xBF40, kWfe = 0xBF20, kItEq = 0xBF08, kMovsR0 = 0x2001, kSelf = 0xE7FE;
    constexpr std::uint16_t kMovsR1Zero = 0x2100, kCmpR1Zero = 0x2900, kCmpR1One = 0x2901;
    struct Case {
        const char* what;
        std::uint32_t at;
        std::vector<std::uint16_t> code;
        bool woken;
    };
    const Case cases[] = {
        {"SEV in RAM", kRamCode, {kSev, kWfe, kMovsR0, kSelf}, true},
        {"SEVEQ run in RAM", kRamCode, {kMovsR1Zero, kCmpR1Zero, kItEq, kSev, kWfe, kMovsR0, kSelf}, true},
        {"SEVEQ skipped in RAM", kRamCode, {kMovsR1Zero, kCmpR1One, kItEq, kSev, kWfe, kMovsR0, kSelf}, false},
        {"SEVEQ run in flash", kFlashCode, {kMovsR1Zero, kCmpR1Zero, kItEq, kSev, kWfe, kMovsR0, kSelf}, true},
        {"SEVEQ skipped in flash", kFlashCode, {kMovsR1Zero, kCmpR1One, kItEq, kSev, kWfe, kMovsR0, kSelf}, false},
        {"SEV.W in flash", kFlashCode, {0xF3AF, 0x8004, kWfe, kMovsR0, kSelf}, true},
    };
    for (const Case& c : cases) {
        start({});
        Cpu& cpu = board().cpu();
        std::vector<std::uint8_t> bytes;
        for (const std::uint16_t hw : c.code) bytes.insert(bytes.end(), {std::uint8_t(hw), std::uint8_t(hw >> 8)});
        cpu.write_memory(c.at, bytes);
        cpu.exceptions().take_event();  // the event register clear
        cpu.set_reg(Reg::R0, 0);
        cpu.set_reg(Reg::PC, c.at);
        board().run_for(20000);
        const std::uint32_t wfe = c.at + static_cast<std::uint32_t>(bytes.size()) - 6;
        EXPECT_EQ(cpu.reg(Reg::R0), c.woken ? 1u : 0u) << c.what;
        EXPECT_EQ(cpu.reg(Reg::PC), c.woken ? wfe + 4 : wfe + 2) << c.what;
        // Said once for each WFE that sleeps for good, naming its address.
        char past_wfe[16];
        std::snprintf(past_wfe, sizeof past_wfe, "0x%x", static_cast<unsigned>(wfe + 2));
        const std::string said = diagnostics();
        const std::size_t asleep = said.find(past_wfe);
        EXPECT_EQ(asleep != std::string::npos, !c.woken) << c.what << said;
        if (asleep != std::string::npos) {
            EXPECT_NE(said.rfind("asleep in WFE", asleep), std::string::npos) << c.what << said;
        }
    }
}

TEST_P(Sleep, SleepOnExitSleepsAtTheReturnToThreadMode) {
    write(kIser, 0x3);
    write(kScr, kSleepOnExit);
    Cpu& cpu = board().cpu();
    cpu.set_reg(Reg::R0, 0);
    cpu.set_reg(Reg::LR, sym("main") | 1u);
    cpu.set_reg(Reg::PC, sym("pend_then_mark_asleep") & ~1u);
    board().run_for(2000);
    // WWDG's handler ran; back in Thread mode the core sleeps before the marker.
    EXPECT_EQ(read(sym("irq_log_count")), 2u);
    EXPECT_EQ(cpu.reg(Reg::PC), sym("mark_here") & ~1u);
    EXPECT_EQ(read(sym("marker")), 0u);
    // Each wake runs a handler and sleeps again; cleared, the next return goes on.
    write(kIspr, 0x2);
    board().run_for(2000);
    EXPECT_EQ(read(sym("irq_log_count")), 4u);
    EXPECT_EQ(read(sym("marker")), 0u);
    write(kScr, 0);
    write(kIspr, 0x2);
    board().run_for(2000);
    EXPECT_EQ(read(sym("irq_log_count")), 6u);
    EXPECT_EQ(read(sym("marker")), 1u);
    (void)kIcsr;
}

}  // namespace

TW_INSTANTIATE_BUILDS(Sleep);

}  // namespace tw::test
