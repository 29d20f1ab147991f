// The core's system control space: the SCB and NVIC registers as the
// architecture manual and the F103's programming manual give them, read and
// written by the firmware's own loads and stores; the fault status a fault
// handler reads; VTOR; a reset asked for through AIRCR.
#include "image_fixture.h"

namespace tw::test {
namespace {

constexpr std::uint32_t kIctr = 0xE000E004, kIser = 0xE000E100, kIcer = 0xE000E180, kIspr = 0xE000E200,
                        kIcpr = 0xE000E280, kIabr = 0xE000E300, kIpr = 0xE000E400, kStir = 0xE000EF00;
constexpr std::uint32_t kCpuid = 0xE000ED00, kIcsr = 0xE000ED04, kVtor = 0xE000ED08, kAircr = 0xE000ED0C,
                        kScr = 0xE000ED10, kCcr = 0xE000ED14, kShpr1 = 0xE000ED18, kShpr2 = 0xE000ED1C,
                        kShpr3 = 0xE000ED20, kShcsr = 0xE000ED24, kCfsr = 0xE000ED28, kHfsr = 0xE000ED2C,
                        kMmfar = 0xE000ED34, kBfar = 0xE000ED38, kAfsr = 0xE000ED3C;

class SystemControl : public ImageTest {
protected:
    void SetUp() override {
        boot({}, "system-control");
        ASSERT_EQ(board().run_until("main", milliseconds(100)).reason, StopReason::Breakpoint);
    }
    // A load and a store of the firmware's own: ldr r0, [r0] and str r1, [r0].
    std::uint32_t load(std::uint32_t address) { return call("fault_load", {address}); }
    void store(std::uint32_t address, std::uint32_t value) { call("fault_store", {address, value}); }
    struct Record {
        std::uint32_t count, exception, cfsr, hfsr, mmfar, bfar, stacked_pc, exc_return;
    };
    Record record() {
        const std::uint32_t at = sym("fault_record");
        return {read32(at),      read32(at + 4),  read32(at + 8),  read32(at + 12),
                read32(at + 16), read32(at + 20), read32(at + 24), read32(at + 28)};
    }
};

TEST_P(SystemControl, RegistersReadTheirResetValues) {
    struct Case {
        const char* name;
        std::uint32_t address, value;
    };
    const Case cases[] = {
        {"ICTR: 64 lines", kIctr, 1},
        {"CPUID: Cortex-M3 r1p1", kCpuid, 0x411FC231},
        {"ICSR: RETTOBASE", kIcsr, 1u << 11},
        {"VTOR", kVtor, 0},
        {"AIRCR: VECTKEYSTAT", kAircr, 0xFA050000},
        {"SCR", kScr, 0},
        {"CCR: STKALIGN", kCcr, 0x200},
        {"SHPR1", kShpr1, 0},
        {"SHPR2", kShpr2, 0},
        {"SHPR3", kShpr3, 0},
        {"SHCSR", kShcsr, 0},
        {"CFSR", kCfsr, 0},
        {"HFSR", kHfsr, 0},
        {"MMFAR", kMmfar, 0},
        {"BFAR", kBfar, 0},
        {"AFSR", kAfsr, 0},
        {"ISER0", kIser, 0},
        {"ISPR1", kIspr + 4, 0},
        {"IABR0", kIabr, 0},
        {"IPR10", kIpr + 40, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(load(c.address), c.value) << c.name;
    EXPECT_EQ(record().count, 0u) << "no access faulted";
    EXPECT_EQ(diagnostics(), "");
}

TEST_P(SystemControl, WritesChangeTheImplementedBitsOnly) {
    struct Case {
        const char* name;
        std::uint32_t address, written;
        std::uint32_t read_at, read;
    };
    const Case cases[] = {
        {"VTOR: bits 29:9", kVtor, 0xFFFFFFFF, kVtor, 0x3FFFFE00},
        {"VTOR in RAM", kVtor, 0x20001234, kVtor, 0x20001200},
        {"AIRCR without its key", kAircr, 0x00000300, kAircr, 0xFA050000},
        {"AIRCR PRIGROUP", kAircr, 0x05FA0500, kAircr, 0xFA050500},
        {"SHPR1: MemManage, BusFault, UsageFault", kShpr1, 0xFFFFFFFF, kShpr1, 0x00F0F0F0},
        {"SHPR2: SVCall", kShpr2, 0xFFFFFFFF, kShpr2, 0xF0000000},
        {"SHPR3: DebugMonitor, PendSV, SysTick", kShpr3, 0xFFFFFFFF, kShpr3, 0xF0F000F0},
        {"IPR0: 4 bits a line", kIpr, 0x12345678, kIpr, 0x10305070},
        {"IPR10: lines 40-42", kIpr + 40, 0xFFFFFFFF, kIpr + 40, 0x00F0F0F0},
        {"ISER0", kIser, 0x80000005, kIser, 0x80000005},
        {"ICER0 reads the enables", kIser, 0x80000005, kIcer, 0x80000005},
        {"ISER1: lines 32-42", kIser + 4, 0xFFFFFFFF, kIser + 4, 0x7FF},
        {"ISPR1", kIspr + 4, 0xFFFFFFFF, kIspr + 4, 0x7FF},
        {"ICPR1 reads the pending bits", kIspr + 4, 0x00000400, kIcpr + 4, 0x400},
        {"STIR pends line 35", kStir, 35, kIspr + 4, 1u << 3},
        {"SHCSR enables", kShcsr, 0x00070000, kShcsr, 0x00070000},
        {"CCR", kCcr, 0x00000001, kCcr, 0x00000001},
        {"CFSR: its bits clear by writing 1", kCfsr, 0xFFFFFFFF, kCfsr, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        store(c.address, c.written);
        EXPECT_EQ(load(c.read_at), c.read) << c.name;
    }
}

TEST_P(SystemControl, TheNvicClearsWhatItsClearRegistersName) {
    store(kIser, 0x0000000F);
    store(kIcer, 0x00000005);
    EXPECT_EQ(load(kIser), 0xAu);
    store(kIspr, 0x00000F00);
    store(kIcpr, 0x00000300);
    EXPECT_EQ(load(kIspr), 0xC00u);
    // ICSR: VECTPENDING names the pending line that is enabled (lines 10
    // and 11 are pending, neither enabled), ISRPENDING any pending line;
    // RETTOBASE stands in Thread mode, where nothing is active.
    EXPECT_EQ(load(kIcsr), 1u << 22 | 1u << 11);
    // Enabled and pending, line 11 would be taken at once: FAULTMASK holds
    // it off while the registers are looked at (PendSV's routine below
    // sets and clears PRIMASK only).
    board().cpu().set_reg(Reg::FAULTMASK, 1);
    store(kIser, 1u << 11);
    EXPECT_EQ(load(kIcsr), 1u << 22 | (16u + 11) << 12 | 1u << 11);
    // ICSR's PENDSVSET, as read between setting and clearing it; of equal
    // priorities the lower number is the one pending first.
    EXPECT_EQ(call("pendsv_pending_icsr") & (1u << 28 | 0x3FFu << 12), 1u << 28 | 14u << 12);
    EXPECT_EQ(load(kIcsr) & (1u << 28), 0u);
    store(kIcpr, 1u << 11);
    board().cpu().set_reg(Reg::FAULTMASK, 0);
}

TEST_P(SystemControl, AFaultHandlerReadsWhatFaultedInTheFaultStatusRegisters) {
    struct Case {
        const char* what;
        const char* routine;
        std::vector<std::uint32_t> args;
        std::uint32_t cfsr, hfsr, bfar;
        bool stacked_pc_is_target = false;
    };
    using namespace fault_bits;
    const Case cases[] = {
        {"undefined instruction", "fault_undefined", {}, kUndefinstr, kForced, 0},
        {"load where nothing answers", "fault_load", {0x60000000}, kPreciserr | kBfarvalid, kForced, 0x60000000},
        {"store to flash", "fault_store", {0x08000000, 1}, kPreciserr | kBfarvalid, kForced, 0x08000000},
        {"branch where nothing answers", "fault_branch", {0x60000001}, kIbuserr, kForced, 0, true},
        {"branch into the peripherals (execute never)", "fault_branch", {0x40000001}, kIaccviol, kForced, 0, true},
        {"branch to an EXC_RETURN value in Thread mode", "fault_branch", {0xFFFFFFF9}, kIaccviol, kForced, 0, true},
        {"branch to an even address", "fault_branch", {0x20001000}, kInvstate, kForced, 0, true},
        {"breakpoint without a debugger", "fault_breakpoint", {}, 0, kDebugevt, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        call(c.routine, c.args);
        const Record r = record();
        ASSERT_EQ(r.count, 1u) << c.what;
        EXPECT_EQ(r.exception, 3u) << c.what;
        EXPECT_EQ(r.cfsr, c.cfsr) << c.what;
        EXPECT_EQ(r.hfsr, c.hfsr) << c.what;
        if (c.cfsr & kBfarvalid) {
            EXPECT_EQ(r.bfar, c.bfar) << c.what;
        }
        const std::uint32_t pc = c.stacked_pc_is_target ? c.args[0] & ~1u : sym(c.routine) & ~1u;
        EXPECT_EQ(r.stacked_pc, pc) << c.what;
        EXPECT_EQ(load(kCfsr), 0u) << c.what << ": the handler cleared it";
        EXPECT_EQ(load(kHfsr), 0u) << c.what;
    }
}

TEST_P(SystemControl, AnEnabledFaultHandlerTakesItsFaultInsteadOfHardFault) {
    struct Case {
        const char* what;
        const char* routine;
        std::vector<std::uint32_t> args;
        std::uint32_t enables;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
        unsigned exception;
    };
    const Case cases[] = {
        {"UsageFault", "fault_undefined", {}, 4, 6},
        {"BusFault", "fault_load", {0x60000000}, 2, 5},
        {"MemManage", "fault_branch", {0x40000001}, 1, 4},
        {"BusFault disabled, the others enabled", "fault_load", {0x60000000}, 5, 3},
    };
    for (const Case& c : cases) {
        SetUp();
        EXPECT_EQ(call("enable_fault_handlers", {c.enables}), c.enables << 16) << c.what;
        call(c.routine, c.args);
        const Record r = record();
        ASSERT_EQ(r.count, 1u) << c.what;
        EXPECT_EQ(r.exception, c.exception) << c.what;
        EXPECT_EQ(r.hfsr, c.exception == 3 ? fault_bits::kForced : 0u) << c.what;
        EXPECT_EQ(r.exc_return, 0xFFFFFFF9u) << c.what;
    }
}

TEST_P(SystemControl, VectorsAreFetchedThroughVtor) {
    const std::uint32_t vtor = call("svc_through_ram_table");
    EXPECT_EQ(vtor, sym("ram_vectors"));
    EXPECT_EQ(read32(sym("svc_in_ram")), 1u) << "the SVC taken through the table in RAM";
    EXPECT_EQ(read32(sym("svc_in_flash")), 1u) << "and the one through the table at 0x08000000";
}

// RCC_CSR's reset flags: PORRSTF and PINRSTF from power-up; each later reset
// adds its own flag to those kept (an internal one PINRSTF too), RMVF clears
// them, and only a power-up starts afresh.
TEST_P(SystemControl, ResetFlagsTellEachResetsCauseAndSurviveAllButPowerUp) {
    constexpr std::uint32_t kRccCsr = 0x40021024, kRmvf = 1u << 24, kPin = 1u << 26, kPor = 1u << 27, kSoft = 1u << 28;
    EXPECT_EQ(load(kRccCsr), kPor | kPin) << "at power-up";
    store(kRccCsr, kRmvf);
    EXPECT_EQ(load(kRccCsr), 0u);
    // SYSRESETREQ.
    board().cpu().set_reg(Reg::PC, sym("request_system_reset") & ~1u);
    ASSERT_EQ(board().run_until("main", milliseconds(100)).reason, StopReason::Breakpoint);
    EXPECT_EQ(load(kRccCsr), kSoft | kPin) << "the reset circuit pulls NRST low for an internal reset";
    // NRST, as --fault reset:at=T pulls it: the software flag stays.
    store(kRccCsr, 1);  // LSION: a system reset clears it, not the flags
    EXPECT_EQ(load(kRccCsr), kSoft | kPin | 1u) << "LSIRDY follows after the LSI's start-up";
    board().schedule_reset(board().time().now() + milliseconds(1));
    board().run_for(milliseconds(2));
    EXPECT_EQ(board().rcc().peek(0x24), kSoft | kPin);
    store(kRccCsr, kRmvf);
    board().schedule_reset(board().time().now() + milliseconds(1));
    board().run_for(milliseconds(2));
    EXPECT_EQ(board().rcc().peek(0x24), kPin);
    // A power-up (the image loaded afresh) clears what was kept.
    board().load(image_path(GetParam(), "system-control"));
    EXPECT_EQ(board().rcc().peek(0x24), kPor | kPin);
}

TEST_P(SystemControl, SysResetReqResetsTheChip) {
    EXPECT_EQ(call("set_priority_group", {3}), 0xFA050300u);
    board().cpu().set_reg(Reg::PC, sym("request_system_reset") & ~1u);
    const Cycles asked = board().time().now();
    const RunResult r = board().run_until("main", milliseconds(100));
    ASSERT_EQ(r.reason, StopReason::Breakpoint) << r.detail;
    EXPECT_EQ(read32(sym("marker_in_bss")), 0u) << "the reset routine ran again";
    EXPECT_EQ(load(kAircr), 0xFA050000u) << "PRIGROUP back to its reset value";
    // The reset routine and the C library's start-up: well under 10 ms.
    EXPECT_LT(board().time().now() - asked, milliseconds(10));
}

TW_INSTANTIATE_BUILDS(SystemControl);

}  // namespace
}  // namespace tw::test
