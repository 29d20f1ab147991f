// The clock tree at register level: each oscillator's ready flag at its
// start-up time and its fall after it is switched off, the PLL locking only
// on a ready input, the switch waiting for its source, the manual's refused
// writes, the CIR flags, and the rates each prescaler combination gives.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "chip/stm32f103c8.h"
#include "periph/rcc.h"

namespace tw {
namespace {

// Drives the clock controller as firmware would: it writes registers, moves the scheduler's time
// and reads flags, switch status and computed rates back. Most timing checks look one cycle before
// an expected instant and again at it, so a delay that is off by one fails. Order matters
// throughout: the PLL is configured before it is turned on, a source must be ready before the
// switch takes it, and the system must leave a source before that source can stop. The fixture's
// log receives the model's reports, which several tests search for their text.
constexpr std::uint32_t kHsiOn = 1u << 0, kHsiRdy = 1u << 1, kHseOn = 1u << 16, kHseRdy = 1u << 17, kHseByp = 1u << 18,
                        kPllOn = 1u << 24, kPllRdy = 1u << 25;
constexpr std::uint32_t kPllSrcHse = 1u << 16, kPllXtpre = 1u << 17;
// The field holds the factor less two, so x9 is stored as 7 and x16 as 14. The factor must be at
// least 2, since the subtraction is unsigned and would wrap.
constexpr std::uint32_t pllmul(unsigned factor) {
    return (factor - 2) << 18;
}
// The same codes come back in the status field two bits higher, where sws() reads them: 0 is the
// HSI, 1 the HSE, 2 the PLL.
constexpr std::uint32_t kSwHse = 1, kSwPll = 2;

// Gives each test a fresh controller on the board's crystals. Member order matters: the
// diagnostics are built on the log, and the controller on the diagnostics and the scheduler, so
// each must be declared after what it uses.
class RccTest : public ::testing::Test {
protected:
    RccTest() : diag_(log_), rcc_(diag_, 0x40021000, time_, 8'000'000, kTickwellBoard.hse, kTickwellBoard.lse) {
        // Stamps each change with the scheduler's time at the moment of the call, so a test can
        // tell when the rates changed and not just that they did.
        rcc_.clocks_changed().connect([this](const ClockRates& r) { changes_.push_back({time_.now(), r}); });
    }
    std::uint32_t cr() { return rcc_.read(Rcc::CR); }
    std::uint32_t sws() { return sws(rcc_); }
    // Static and taking the controller as a parameter, so that a test that builds its own Rcc can
    // use it too.
    static std::uint32_t sws(Rcc& rcc) { return (rcc.read(Rcc::CFGR) >> 2) & 3u; }
    // Runs to `t` and says whether `mask` of `offset` is set then.
    bool set_at(Cycles t, std::uint32_t offset, std::uint32_t mask) {
        // Moves the shared clock for good, so successive calls in a test must ask for times in
        // ascending order.
        time_.advance_to(t);
        return (rcc_.read(offset) & mask) != 0;
    }

    std::ostringstream log_;
    Diagnostics diag_;
    Scheduler time_;
    Rcc rcc_;
    struct Change {
        Cycles at;
        ClockRates rates;
    };
    std::vector<Change> changes_;
};

TEST_F(RccTest, EachOscillatorIsReadyAfterItsStartUpAndStopsAfterItsOwnCycles) {
    struct Case {
        const char* name;
        std::uint32_t on_offset, on_bit, ready_bit;
        Cycles startup, stop;
    };
    // The LSE's stop time is six periods of 32768 Hz in scheduler cycles; adding 32767 before the
    // division rounds it up to a whole cycle.
    const Case cases[] = {
        {"HSE, the board's 8 MHz crystal", Rcc::CR, kHseOn, kHseRdy, milliseconds(2), 6},
        {"LSI", Rcc::CSR, 1u << 0, 1u << 1, microseconds(85), microseconds(75)},  // 3 cycles of 40 kHz
        {"LSE, the board's watch crystal", Rcc::BDCR, 1u << 0, 1u << 1, seconds(1), (6 * kCoreHz + 32767) / 32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Cycles on = time_.now();
        // For the HSE this also writes HSION as 0, which does nothing here because the HSI clocks
        // the system and cannot be stopped.
        rcc_.write(c.on_offset, c.on_bit);
        EXPECT_FALSE(set_at(on + c.startup - 1, c.on_offset, c.ready_bit));
        EXPECT_TRUE(set_at(on + c.startup, c.on_offset, c.ready_bit));
        const Cycles off = time_.now();
        rcc_.write(c.on_offset, 0);
        EXPECT_TRUE(set_at(off + c.stop - 1, c.on_offset, c.ready_bit));
        EXPECT_FALSE(set_at(off + c.stop, c.on_offset, c.ready_bit));
        // Off again before it was ready: it never becomes ready.
        rcc_.write(c.on_offset, c.on_bit);
        // Switched off halfway through its start-up; the check then waits a full start-up more,
        // well past the instant at which it would have become ready.
        time_.advance(c.startup / 2);
        rcc_.write(c.on_offset, 0);
        EXPECT_FALSE(set_at(time_.now() + c.startup, c.on_offset, c.ready_bit));
    }
}

TEST_F(RccTest, ThePllLocksItsLockTimeAfterItsInputIsReadyAndRefusesConfigurationWhileOn) {
    rcc_.write(Rcc::CFGR, kPllSrcHse | pllmul(9));
    rcc_.write(Rcc::CR, kHsiOn | kPllOn);  // on, its input still off
    time_.advance(milliseconds(5));
    EXPECT_EQ(cr() & kPllRdy, 0u) << "no lock without its input";
    rcc_.write(Rcc::CR, kHsiOn | kPllOn | kHseOn);
    // The lock time counts from here, not from the earlier write of PLLON: 2 ms of crystal
    // start-up come first, then kPllLock.
    const Cycles hse_ready = time_.now() + milliseconds(2);
    EXPECT_FALSE(set_at(hse_ready + Rcc::kPllLock - 1, Rcc::CR, kPllRdy));
    EXPECT_TRUE(set_at(hse_ready + Rcc::kPllLock, Rcc::CR, kPllRdy));
    // PLLSRC, PLLXTPRE and PLLMUL are written only while it is off; the
    // rest of CFGR takes the same write.
    rcc_.write(Rcc::CFGR, kPllXtpre | pllmul(4) | (4u << 8));
    EXPECT_EQ(rcc_.read(Rcc::CFGR), kPllSrcHse | pllmul(9) | (4u << 8));
    EXPECT_EQ(rcc_.clocks().pll, 72'000'000u);
    rcc_.write(Rcc::CR, kHsiOn | kHseOn);
    EXPECT_EQ(cr() & kPllRdy, 0u) << "unlocked at once";
    // The PLL settings refused above are accepted now that the PLL is off.
    rcc_.write(Rcc::CFGR, kPllXtpre | pllmul(4));
    EXPECT_EQ(rcc_.read(Rcc::CFGR), kPllXtpre | pllmul(4));
    EXPECT_EQ(rcc_.clocks().pll, 16'000'000u) << "HSI/2 x4: PLLXTPRE divides only the HSE";
}

TEST_F(RccTest, TheSwitchWaitsForItsSourceAndTheRatesChangeAtThatInstant) {
    rcc_.write(Rcc::CFGR, kSwHse);
    EXPECT_EQ(sws(), 0u) << "the HSE is off: the HSI stays";
    EXPECT_EQ(rcc_.clocks().source, SysClockSource::Hsi);
    // Drops whatever was recorded during set-up, so the single entry expected below can only come
    // from the switch to the HSE.
    changes_.clear();
    rcc_.write(Rcc::CR, kHsiOn | kHseOn);
    const Cycles ready = time_.now() + milliseconds(2);
    time_.advance_to(ready - 1);
    EXPECT_EQ(sws(), 0u);
    // Jumps 100 cycles past the ready instant in one step; the recorded time must still be the
    // instant itself, which shows that the switch is not put off until the next register access.
    time_.advance_to(ready + 100);
    EXPECT_EQ(sws(), 1u);
    ASSERT_EQ(changes_.size(), 1u);
    EXPECT_EQ(changes_[0].at, ready);
    EXPECT_EQ(changes_[0].rates.source, SysClockSource::Hse);
    // SW 0b11 is not allowed: the system clock stays.
    rcc_.write(Rcc::CFGR, 3);
    EXPECT_EQ(sws(), 1u);
    EXPECT_NE(log_.str().find("RCC: CFGR.SW = 0b11 is not allowed"), std::string::npos) << log_.str();
}

TEST_F(RccTest, AnOscillatorInUseCannotBeStopped) {
    // The HSI clocks the system from reset.
    rcc_.write(Rcc::CR, 0);
    EXPECT_EQ(cr() & (kHsiOn | kHsiRdy), kHsiOn | kHsiRdy);
    // The system on the PLL from the HSE: neither stops, and the HSI may.
    rcc_.write(Rcc::CFGR, kPllSrcHse | pllmul(2));
    rcc_.write(Rcc::CR, kHsiOn | kHseOn | kPllOn);
    // Long enough for the crystal's 2 ms start-up followed by the PLL's lock.
    time_.advance(milliseconds(3));
    rcc_.write(Rcc::CFGR, kPllSrcHse | pllmul(2) | kSwPll);
    ASSERT_EQ(sws(), 2u);
    // Asks for all three to stop at once. Only the HSI obeys: the PLL clocks the system and the
    // HSE feeds the PLL.
    rcc_.write(Rcc::CR, 0);
    time_.advance(microseconds(10));
    EXPECT_EQ(cr(), kHseOn | kHseRdy | kPllOn | kPllRdy);
    EXPECT_EQ(rcc_.clocks().sysclk, 16'000'000u);
    // Back on the HSI: the HSI is on again and ready after its start-up;
    // the PLL may stop now.
    rcc_.write(Rcc::CR, kHsiOn | kHseOn | kPllOn);
    rcc_.write(Rcc::CFGR, kPllSrcHse | pllmul(2));
    EXPECT_EQ(sws(), 2u) << "the HSI is not ready yet";
    time_.advance(Rcc::kHsiStartup);
    EXPECT_EQ(sws(), 0u);
    rcc_.write(Rcc::CR, kHsiOn);
    // HSERDY is left out of the mask because the HSE's ready flag falls a few cycles after HSEON
    // is cleared, whereas the PLL's falls at once.
    EXPECT_EQ(cr() & (kPllOn | kPllRdy | kHseOn), 0u);
}

TEST_F(RccTest, BypassWithTheBoardsCrystalGivesNoClock) {
    rcc_.write(Rcc::CR, kHsiOn | kHseByp);
    // HSEBYP was set by the write before, while the HSE was still off. The wait that follows is
    // five times the crystal's normal start-up, so a missing ready flag is not just a late one.
    rcc_.write(Rcc::CR, kHsiOn | kHseByp | kHseOn);
    time_.advance(milliseconds(10));
    EXPECT_EQ(cr() & kHseRdy, 0u);
    EXPECT_NE(log_.str().find("RCC: HSE bypass with the board's crystal"), std::string::npos) << log_.str();
    // HSEBYP is written only while the HSE is off.
    rcc_.write(Rcc::CR, kHsiOn | kHseOn);
    EXPECT_EQ(cr() & kHseByp, kHseByp);
}

TEST_F(RccTest, CirFlagsAreSetOnlyWhileEnabledAndClearedByTheirClearBits) {
    rcc_.write(Rcc::CIR, 1u << 11);  // HSERDYIE
    rcc_.write(Rcc::CSR, 1);         // LSI: its flag is not enabled
    rcc_.write(Rcc::CR, kHsiOn | kHseOn);
    time_.advance(milliseconds(3));
    // The LSI became ready too, after 85 us, but with its enable clear it leaves no flag; only
    // HSERDYF, bit 3, appears beside the enable.
    EXPECT_EQ(rcc_.read(Rcc::CIR), (1u << 11) | (1u << 3));
    // The enable is written again with each clear bit, since a plain clear would also turn the
    // enable off.
    rcc_.write(Rcc::CIR, (1u << 11) | (1u << 16));  // LSIRDYC: not the one set
    EXPECT_EQ(rcc_.read(Rcc::CIR), (1u << 11) | (1u << 3));
    rcc_.write(Rcc::CIR, (1u << 11) | (1u << 19));  // HSERDYC
    EXPECT_EQ(rcc_.read(Rcc::CIR), 1u << 11);
}

TEST_F(RccTest, AReadyFlagWithItsEnableRaisesTheInterruptLineAtItsInstant) {
    struct Case {
        const char* name;
        unsigned flag;  // CIR bit: LSIRDYF 0 .. PLLRDYF 4; its enable 8 up, its clear 16 up
        std::uint32_t offset, on;
        Cycles ready;
    };
    const Case cases[] = {
        {"LSI", 0, Rcc::CSR, 1u << 0, microseconds(85)},
        {"LSE", 1, Rcc::BDCR, 1u << 0, seconds(1)},
        {"HSE", 3, Rcc::CR, kHsiOn | kHseOn, milliseconds(2)},
        {"PLL on HSI/2, its input ready", 4, Rcc::CR, kHsiOn | kPllOn, microseconds(200)},
    };
    // The line follows flag AND enable as a level, so the loop can drop it by clearing either one
    // and raise it again by restoring the enable while the flag is still set.
    InterruptLine& line = *rcc_.interrupt_line(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rcc_.chip_reset(ResetCause::Pin);
        // The LSE is controlled from BDCR, in the backup domain, which a chip reset leaves alone;
        // both resets are needed for a case to start with its oscillator off.
        rcc_.backup_domain_reset();
        // For the HSE, flag bit 3 gives enable bit 11 and clear bit 19.
        const std::uint32_t flag = 1u << c.flag, enable = flag << 8, clear = flag << 16;
        rcc_.write(Rcc::CIR, enable);
        const Cycles on = time_.now() + 5;
        time_.advance_to(on);
        rcc_.write(c.offset, c.on);
        time_.advance_to(on + c.ready - 1);
        EXPECT_FALSE(line.level());
        EXPECT_EQ(rcc_.read(Rcc::CIR), enable);
        time_.advance_to(on + c.ready);
        EXPECT_TRUE(line.level());
        EXPECT_EQ(rcc_.read(Rcc::CIR), enable | flag);
        rcc_.write(Rcc::CIR, 0);
        EXPECT_FALSE(line.level()) << "the enable cleared";
        EXPECT_EQ(rcc_.read(Rcc::CIR), flag);
        rcc_.write(Rcc::CIR, enable);
        EXPECT_TRUE(line.level());
        rcc_.write(Rcc::CIR, enable | clear);
        EXPECT_FALSE(line.level()) << "the flag cleared";
        EXPECT_EQ(rcc_.read(Rcc::CIR), enable);
    }
    // Ready interrupts never reach the security system's separate line.
    EXPECT_FALSE(rcc_.css_interrupt().level());
}

TEST_F(RccTest, AnHseFailureWithTheSecuritySystemOnSetsCssfAndFallsBackToTheHsi) {
    constexpr std::uint32_t kCssOn = 1u << 19, kCssf = 1u << 7, kCssc = 1u << 23;
    struct Case {
        const char* name;
        bool css;
        std::uint32_t cfgr;  // SW and the PLL: SYSCLK on the HSE, the PLL on it, or the HSI
        Cycles fail;         // after HSEON
        // These differ when the system runs on the HSI: the failure is detected, but there is
        // nothing to fall back from.
        bool detected, falls_back;
        std::uint32_t cr_after;  // HSION, HSEON, PLLON, CSSON, the ready bits
        std::uint32_t sws_after;
    };
    const Case cases[] = {
        {"SYSCLK on the HSE", true, kSwHse, milliseconds(3), true, true, kHsiOn | kHsiRdy | kCssOn, 0},
        {"SYSCLK on the PLL on the HSE", true, kSwPll | kPllSrcHse | pllmul(9), milliseconds(3), true, true,
         kHsiOn | kHsiRdy | kCssOn, 0},
        {"SYSCLK on the HSI, the HSE running", true, 0, milliseconds(3), true, false, kHsiOn | kHsiRdy | kCssOn, 0},
        {"before the HSE was ready: no detector yet", true, kSwHse, milliseconds(1), false, false,
         kHsiOn | kHsiRdy | kHseOn | kCssOn, 0},
        {"CSSON clear: the chip would stop", false, kSwHse, milliseconds(3), false, false, kHsiOn | kHsiRdy | kHseOn,
         kSwHse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed crystal stays dead even through a reset, so each case needs a controller of its
        // own; the scheduler and the log are still the fixture's.
        Rcc rcc(diag_, 0x40021000, time_, 8'000'000, kTickwellBoard.hse, kTickwellBoard.lse);
        std::vector<Cycles> rate_changes;
        rcc.clocks_changed().connect([&](const ClockRates&) { rate_changes.push_back(time_.now()); });
        const bool pll = (c.cfgr & 3u) == kSwPll;
        // The PLL fields go in first, while the PLL is off, with SW held at 0; the full value with
        // the switch request follows once the sources are turned on.
        rcc.write(Rcc::CFGR, c.cfgr & ~3u);
        const Cycles on = time_.now();
        rcc.write(Rcc::CR, kHsiOn | kHseOn | (pll ? kPllOn : 0) | (c.css ? kCssOn : 0));
        rcc.write(Rcc::CFGR, c.cfgr);
        time_.advance_to(on + c.fail);
        const std::uint32_t sysclk_before = rcc.clocks().sysclk;
        // Forgets the changes made on the way up, leaving only what the failure itself causes.
        rate_changes.clear();
        rcc.fail_hse();
        EXPECT_EQ((rcc.read(Rcc::CIR) & kCssf) != 0, c.detected);
        EXPECT_EQ(rcc.css_interrupt().level(), c.detected);
        EXPECT_EQ(rcc.read(Rcc::CR), c.cr_after);
        EXPECT_EQ(sws(rcc), c.sws_after);
        if (c.falls_back) {
            // With the system directly on the HSE the rate is 8 MHz before and after, so this line
            // alone would not show the switch; the recorded change does.
            EXPECT_EQ(rcc.clocks().sysclk, 8'000'000u);
            EXPECT_EQ(rate_changes, std::vector<Cycles>{time_.now()}) << "at the failure's instant";
        } else if (c.fail >= milliseconds(2)) {
            EXPECT_EQ(rcc.clocks().sysclk, sysclk_before);
        }
        // The crystal stays dead: HSEON again, through a reset, never ready.
        rcc.chip_reset(ResetCause::Pin);
        rcc.write(Rcc::CR, kHsiOn | kHseOn);
        time_.advance(milliseconds(10));
        EXPECT_EQ(rcc.read(Rcc::CR), kHsiOn | kHsiRdy | kHseOn);
        EXPECT_FALSE(rcc.css_interrupt().level()) << "a reset clears CSSF";
    }
    EXPECT_NE(log_.str().find("the HSE failed while it clocked the system with CSSON clear"), std::string::npos);
    // CSSC clears CSSF and ends the NMI's request.
    rcc_.write(Rcc::CR, kHsiOn | kHseOn | kCssOn);
    time_.advance(milliseconds(3));
    rcc_.fail_hse();
    EXPECT_TRUE(rcc_.css_interrupt().level());
    rcc_.write(Rcc::CIR, kCssc);
    EXPECT_FALSE(rcc_.css_interrupt().level());
    EXPECT_EQ(rcc_.read(Rcc::CIR), 0u);
}

TEST_F(RccTest, ThePrescalersGiveEachBusItsRate) {
    struct Case {
        const char* name;
        std::uint32_t cfgr;  // PLL configured, then switched to
        std::uint32_t sysclk, hclk, pclk1, pclk2, timers_apb1, timers_apb2, adc;
    };
    // Row two worked through: HSI/2 is 4 MHz, x16 gives 64, AHB /2 gives 32, APB1 /4 gives 8 and
    // APB2 /16 gives 2. Timers run at twice their bus clock when its prescaler is not 1, so 16 and
    // 4; the ADC divides APB2 by 2, giving 1. The AHB codes skip /32: 11 is /16 and 12 is /64.
    const Case cases[] = {
        {"72 MHz: HSE x9, APB1 /2, ADC /6", kPllSrcHse | pllmul(9) | (4u << 8) | (2u << 14), 72'000'000, 72'000'000,
         36'000'000, 72'000'000, 72'000'000, 72'000'000, 12'000'000},
        {"HSI/2 x16, AHB /2, APB1 /4, APB2 /16, ADC /2", pllmul(16) | (8u << 4) | (5u << 8) | (7u << 11), 64'000'000,
         32'000'000, 8'000'000, 2'000'000, 16'000'000, 4'000'000, 1'000'000},
        {"HSE/2 x2, AHB /16, APB2 /2, ADC /8",
         kPllSrcHse | kPllXtpre | pllmul(2) | (11u << 4) | (4u << 11) | (3u << 14), 8'000'000, 500'000, 500'000,
         250'000, 500'000, 500'000, 31'250},
        {"PLLMUL 0b1111 is x16 too, AHB /64", kPllSrcHse | (15u << 18) | (12u << 4), 128'000'000, 2'000'000, 2'000'000,
         2'000'000, 2'000'000, 2'000'000, 1'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rcc_.write(Rcc::CFGR, 0);
        time_.advance(microseconds(10));
        rcc_.write(Rcc::CR, kHsiOn | kHseOn);
        // Only the PLL's fields are written here, while it is off and will take them; the
        // prescalers arrive together with the switch below.
        rcc_.write(Rcc::CFGR, c.cfgr & (kPllSrcHse | kPllXtpre | (15u << 18)));
        rcc_.write(Rcc::CR, kHsiOn | kHseOn | kPllOn);
        time_.advance(milliseconds(3));
        rcc_.write(Rcc::CFGR, c.cfgr | kSwPll);
        const ClockRates& r = rcc_.clocks();
        EXPECT_EQ(r.source, SysClockSource::Pll);
        EXPECT_EQ(r.sysclk, c.sysclk);
        EXPECT_EQ(r.hclk, c.hclk);
        EXPECT_EQ(r.pclk1, c.pclk1);
        EXPECT_EQ(r.pclk2, c.pclk2);
        EXPECT_EQ(r.timers_apb1, c.timers_apb1);
        EXPECT_EQ(r.timers_apb2, c.timers_apb2);
        EXPECT_EQ(r.adc, c.adc);
        rcc_.write(Rcc::CFGR, c.cfgr);  // back to the HSI, so that the PLL may stop
        // PLLON can be cleared only because the write before moved the system to the HSI, which
        // was kept on and ready all along. The next case then finds the PLL open to configuration.
        rcc_.write(Rcc::CR, kHsiOn);
    }
    // The fourth case's 128 MHz is reported but still applied, as its expected rates show.
    EXPECT_NE(log_.str().find("RCC: SYSCLK at 128 MHz is above the chip's 72 MHz"), std::string::npos) << log_.str();
}

TEST_F(RccTest, AResetStopsWhatWasStartingAndGoesBackToTheHsi) {
    rcc_.write(Rcc::CR, kHsiOn | kHseOn);
    rcc_.write(Rcc::CFGR, kSwHse);
    time_.advance(milliseconds(1));
    // Comes halfway through the crystal's start-up with a switch to it pending; neither may take
    // effect during the 5 ms that follow.
    rcc_.chip_reset(ResetCause::Pin);
    time_.advance(milliseconds(5));
    // HSION, HSIRDY and bit 7, which belongs to the reset value and which the CR write at the
    // start of this test had cleared.
    EXPECT_EQ(cr(), 0x83u);
    EXPECT_EQ(sws(), 0u);
    EXPECT_EQ(rcc_.clocks().sysclk, 8'000'000u);
}

}  // namespace
}  // namespace tw
