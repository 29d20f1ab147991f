// A start-up that raises the system clock to 72 MHz by the reference
// manual's method, run on the board: each ready flag seen at its start-up
// time, the same instructions in a ninth of the board time once the PLL
// clocks the core, the console's bits at the 36 MHz APB1's rate on the VCD,
// and SysTick counting the 72 MHz core clock.
#include <algorithm>
#include <sstream>

#include "board/faults.h"
#include "board/waveforms.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

constexpr std::uint32_t kRccCr = 0x40021000, kRccCfgr = 0x40021004;
constexpr std::uint32_t kHseOn = 1u << 16, kHseRdy = 1u << 17, kPllOn = 1u << 24, kPllRdy = 1u << 25;

class Clock72 : public ImageTest {};

// When the firmware first wrote `set` into a register, and when it first
// read `ready` there after that.
struct Seen {
    Cycles written = kNever, ready = kNever;
};

TEST_P(Clock72, EachReadyFlagComesAtItsStartUpTimeAndTheCoreRunsNineTimesFaster) {
    boot({}, "clock72");
    Seen hse, pll, sws;
    const int observer = board().mmio().add_observer([&](const RegisterAccess& a) {
        const auto note = [&](Seen& s, std::uint32_t address, std::uint32_t set, std::uint32_t ready) {
            if (a.address != address) return;
            if (a.write && (a.value & set) && s.written == kNever) s.written = a.time;
            if (!a.write && (a.value & ready) == ready && s.written != kNever && s.ready == kNever) s.ready = a.time;
        };
        note(hse, kRccCr, kHseOn, kHseRdy);
        note(pll, kRccCr, kPllOn, kPllRdy);
        note(sws, kRccCfgr, 2u, 2u << 2);  // SW then SWS: the PLL
    });
    // The spin loop at the reset clock, for comparison.
    const Fine before_8 = board().time().now_fine();
    board().call("clock72_spin", {1000});
    const Fine at_8mhz = board().time().now_fine() - before_8;
    ASSERT_EQ(board().run_until("clock72_running", milliseconds(10)).reason, StopReason::Breakpoint);
    board().mmio().remove_observer(observer);

    // Each flag within a poll loop's round (a few cycles of 8 MHz) of its
    // start-up: the crystal's 2 ms, the PLL's 200 us lock; SWS at once.
    EXPECT_GE(hse.ready - hse.written, milliseconds(2));
    EXPECT_LE(hse.ready - hse.written, milliseconds(2) + 12);
    EXPECT_GE(pll.ready - pll.written, microseconds(200));
    EXPECT_LE(pll.ready - pll.written, microseconds(200) + 12);
    EXPECT_LE(sws.ready - sws.written, 4u);
    const ClockRates& rates = board().rcc().clocks();
    EXPECT_EQ(rates.sysclk, 72'000'000u);
    EXPECT_EQ(rates.hclk, 72'000'000u);
    EXPECT_EQ(rates.pclk1, 36'000'000u);
    EXPECT_EQ(rates.pclk2, 72'000'000u);

    // The same instructions, the same core cycles but for the flash's two
    // wait states at each of the 1000 rounds' entries (the loop's line read
    // after the taken branch), each cycle a ninth of the time.
    const Fine before_72 = board().time().now_fine();
    const std::uint64_t cycles_before = board().time().core_cycles();
    board().call("clock72_spin", {1000});
    const Fine at_72mhz = board().time().now_fine() - before_72;
    EXPECT_EQ(at_72mhz * 9, at_8mhz + 2000 * kFinePerCycle);
    EXPECT_EQ(board().time().core_cycles() - cycles_before, at_8mhz / kFinePerCycle + 2000);
    EXPECT_EQ(at_72mhz % fine_period(72'000'000), 0u) << "whole cycles of 72 MHz";
    EXPECT_EQ(diagnostics(), "");
}

// SW written while its source is not ready: the core's clock changes at the
// first core cycle that begins after the PLL locks, in the middle of a loop
// the fast-forward would otherwise skip across it; the same with it off.
TEST_P(Clock72, ASwitchWaitingForItsSourceTakesEffectAtTheFirstCoreCycleAfterIt) {
    constexpr std::uint32_t kFlashAcr = 0x40022000, kSysTick = 0xE000E010;
    constexpr std::uint32_t kPllSrcHse = 1u << 16, kPllMul9 = 7u << 18, kApb1Div2 = 4u << 8, kSwPll = 2u;
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast-forward on" : "fast-forward off");
        BoardConfig config;
        config.fast_forward = fast;
        boot(config, "clock72");
        board().mmio().write(kFlashAcr, 4, 0x12);
        Fine start = board().time().now_fine();
        board().call("clock72_spin", {20000});
        const Fine cycles = (board().time().now_fine() - start) / kFinePerCycle;
        ASSERT_GT(cycles, 40000u) << "long enough to span the start-ups";

        board().mmio().write(kRccCfgr, 4, kPllSrcHse | kPllMul9 | kApb1Div2 | kSwPll);
        board().mmio().write(kRccCr, 4, 0x83 | kHseOn | kPllOn);
        const Fine locked = board().time().now_fine() + to_fine(milliseconds(2) + microseconds(200));
        // SysTick on HCLK/8 from here: it counts the core's cycles.
        board().mmio().write(kSysTick + 4, 4, 0xFFFFFF);
        board().mmio().write(kSysTick + 8, 4, 0);
        board().mmio().write(kSysTick, 4, 1);
        const std::uint64_t core_before = board().time().core_cycles();
        start = board().time().now_fine();
        board().call("clock72_spin", {20000});
        const Fine slow_cycles = (locked - start + kFinePerCycle - 1) / kFinePerCycle;
        EXPECT_EQ(board().time().now_fine() - start,
                  slow_cycles * kFinePerCycle + (cycles - slow_cycles) * fine_period(72'000'000));
        EXPECT_EQ(board().rcc().clocks().hclk, 72'000'000u);
        const std::uint64_t counted = board().time().core_cycles() - core_before;
        EXPECT_EQ(counted, cycles);
        const std::uint32_t systick = board().mmio().peek(kSysTick + 8, 4);
        EXPECT_LE(0xFFFFFFu - systick, counted / 8 + 1);
        EXPECT_GE(0xFFFFFFu - systick + 1, counted / 8);
    }
}

// The HSE failing under a core at 72 MHz on the PLL: with CSSON the clock
// security system takes over (CSSF, the NMI taken at once, the HSE and the
// PLL off, SYSCLK on the HSI); without it nothing is taken.
TEST_P(Clock72, AnHseFailureWithCssonTakesTheNmiAndTheSystemClockFallsBackToTheHsi) {
    constexpr std::uint32_t kCssOn = 1u << 19, kRccCir = 0x40021008, kCssf = 1u << 7;
    std::optional<Cycles> entered;  // after the failure, fast-forward on
    for (const bool css : {true, false}) {
        for (const bool fast : {true, false}) {
            SCOPED_TRACE(std::string(css ? "CSSON" : "CSSON clear") + (fast ? ", fast-forward on" : ", off"));
            BoardConfig config;
            config.fast_forward = fast;
            boot(config, "clock72");
            ASSERT_EQ(board().run_until("clock72_running", milliseconds(10)).reason, StopReason::Breakpoint);
            if (css) board().mmio().write(kRccCr, 4, board().mmio().peek(kRccCr, 4) | kCssOn);
            ScriptedFault fail;
            fail.kind = FaultKind::HseFail;
            fail.from = board().time().now() + microseconds(1500) + 3;
            board().faults().add(fail);
            const RunResult r = board().run_until("NMI_Handler", milliseconds(5));
            if (!css) {
                EXPECT_EQ(r.reason, StopReason::TimeReached);
                EXPECT_EQ(board().rcc().clocks().sysclk, 72'000'000u) << "the chip would stop; the model runs on";
                EXPECT_NE(diagnostics().find("CSSON clear"), std::string::npos);
                continue;
            }
            ASSERT_EQ(r.reason, StopReason::Breakpoint);
            EXPECT_EQ(board().cpu().exceptions().current(), 2u) << "in the NMI";
            // The entry's 12 cycles at the HSI's 8 MHz, after the instruction under way at 72 MHz
            // (with its flash wait states at LATENCY 2).
            EXPECT_GE(board().time().now(), fail.from + 12);
            EXPECT_LE(board().time().now(), fail.from + 14);
            if (fast)
                entered = board().time().now() - fail.from;
            else
                EXPECT_EQ(board().time().now() - fail.from, entered) << "the same with fast-forward on and off";
            EXPECT_EQ(board().rcc().clocks().sysclk, 8'000'000u);
            EXPECT_EQ(board().mmio().peek(kRccCfgr, 4) & 0xFu, 0u) << "SW and SWS: the HSI";
            EXPECT_EQ(board().mmio().peek(kRccCr, 4) & (kHseOn | kHseRdy | kPllOn | kPllRdy), 0u);
            EXPECT_EQ(board().mmio().peek(kRccCir, 4) & kCssf, kCssf);
        }
    }
}

// The transitions of a VCD's `signal`, in ns.
std::vector<std::pair<std::uint64_t, bool>> edges_of(const std::string& vcd, const std::string& signal) {
    std::istringstream in(vcd);
    std::string id, line;
    std::uint64_t now = 0;
    std::vector<std::pair<std::uint64_t, bool>> edges;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.size() >= 5 && w[0] == "$var" && w[4] == signal) id = w[3];
        if (line.starts_with("#")) now = std::stoull(line.substr(1));
        if (!id.empty() && line.size() == id.size() + 1 && line.substr(1) == id && (line[0] == '0' || line[0] == '1'))
            edges.push_back({now, line[0] == '1'});
    }
    return edges;
}

TEST_P(Clock72, TheConsoleRunsAtTheBaudRateOfItsBusClockAndSysTickAtTheCores) {
    boot({}, "clock72");
    std::ostringstream vcd_text;
    VcdWriter vcd(vcd_text);
    BoardWaveforms waveforms(board(), vcd);
    ASSERT_EQ(board().run_for(milliseconds(330)).reason, StopReason::TimeReached);
    ASSERT_TRUE(vcd.finish(board().time().now()));
    EXPECT_EQ(board().console_text(), "72 MHz\ntick 1\ntick 2\ntick 3\n");

    // '7' (0x37) first: the start bit and bits 0-2 (1 1 1) make the first
    // two edges, and the line rises for the stop bit after bits 6 and 7
    // (0 0): 9 bits of 313 cycles of 36 MHz, 78.25 us, from the start edge.
    // A bit's edges fall within a cycle of the 8 MHz clock the VCD counts in.
    auto edges = edges_of(vcd_text.str(), "usart2_tx");
    while (!edges.empty() && edges.front().second) edges.erase(edges.begin());  // the idle level at power-up
    ASSERT_GE(edges.size(), 6u);
    const std::uint64_t start = edges[0].first;
    EXPECT_FALSE(edges[0].second);
    EXPECT_TRUE(edges[1].second);
    EXPECT_NEAR(static_cast<double>(edges[1].first - start), 8694.4, 125.0) << "one bit: 313 / 36 MHz";
    std::uint64_t stop_edge = 0;
    for (const auto& [when, high] : edges)
        if (high && when - start < 80'000) stop_edge = when;
    EXPECT_EQ(stop_edge - start, 78'250u);

    // SysTick on HCLK with LOAD 7199999: each line 100 ms after the one
    // before, to the 8 MHz cycle the console's times count in (the poll's
    // phase moves a line by a few 72 MHz cycles), with no drift.
    std::vector<Cycles> ends;
    for (const ConsoleByte& b : board().console_bytes())
        if (b.byte == '\n') ends.push_back(b.time);
    ASSERT_EQ(ends.size(), 4u);
    for (std::size_t n = 2; n < ends.size(); ++n) {
        EXPECT_GE(ends[n] - ends[n - 1] + 1, milliseconds(100)) << n;
        EXPECT_LE(ends[n] - ends[n - 1], milliseconds(100) + 1) << n;
    }
    EXPECT_GE(ends[3] - ends[1] + 1, milliseconds(200));
    EXPECT_LE(ends[3] - ends[1], milliseconds(200) + 1);
}

// A loop over four lines of the flash timed in CYCCNT at each LATENCY with
// the prefetch buffer on and off (at 8 MHz, where the buffer may be
// switched), with fast-forward on and off: the cycles of a round. Without
// waits a round is 10 cycles (seven ADD.W, SUBS, the BNE taken); with the
// buffer the first line costs LATENCY after the branch and each next one
// 1 + LATENCY less the two cycles run in the line before; without it each
// of the eight words costs LATENCY.
TEST_P(Clock72, TheFlashWaitStatesCostALoopWhatItsFetchesNeed) {
    constexpr std::uint32_t kFlashAcr = 0x40022000, kPrftbe = 1u << 4;
    struct Case {
        std::uint32_t latency;
        bool prefetch;
        std::uint32_t per_round;
    };
    constexpr Case kCases[] = {{0, true, 10},  {0, false, 10}, {1, true, 11},
                               {1, false, 18}, {2, true, 15},  {2, false, 26}};
    for (const bool fast : {true, false}) {
        BoardConfig config;
        config.fast_forward = fast;
        boot(config, "clock72");
        for (const Case& c : kCases) {
            SCOPED_TRACE(::testing::Message() << "LATENCY " << c.latency << (c.prefetch ? ", prefetch on" : ", off")
                                              << (fast ? ", fast-forward on" : ", fast-forward off"));
            board().mmio().write(kFlashAcr, 4, c.latency | (c.prefetch ? kPrftbe : 0));
            const std::uint32_t short_run = board().call("clock72_wide", {1000});
            const std::uint32_t long_run = board().call("clock72_wide", {3000});
            EXPECT_EQ(long_run - short_run, 2000 * c.per_round);
        }
    }
    EXPECT_EQ(diagnostics(), "");
}

// The times of a signal's edges to one level.
std::vector<std::uint64_t> times_to(const std::vector<std::pair<std::uint64_t, bool>>& edges, bool level) {
    std::vector<std::uint64_t> times;
    for (const auto& [when, high] : edges)
        if (high == level) times.push_back(when);
    return times;
}

// TIM2 on twice the 36 MHz APB1 (72 MHz, PSC 71: a 1 MHz count) and I2C1
// on the 36 MHz APB1 (FREQ 36 and CCR 180: 100 kHz), as the VCD draws them:
// on the 8 MHz reset clock they would run 9 and 4.5 times slow, and FREQ 36
// would be said to be wrong.
TEST_P(Clock72, TheTimerAndTheBusCountOnTheirBusClocks) {
    boot({}, "clock72");
    std::ostringstream vcd_text;
    VcdWriter vcd(vcd_text);
    BoardWaveforms waveforms(board(), vcd, {"TIM2"});
    ASSERT_EQ(board().run_for(milliseconds(20)).reason, StopReason::TimeReached);
    ASSERT_TRUE(vcd.finish(board().time().now()));
    EXPECT_EQ(diagnostics(), "");

    // PWM mode 1 at ARR 999, CCR1 250: high 250 us of each 1 ms (the first
    // rise comes with the CEN write, between two cycles of the timer clock).
    const auto pwm = edges_of(vcd_text.str(), BoardWaveforms::channel_signal("TIM2", 0));
    const auto rises = times_to(pwm, true), falls = times_to(pwm, false);
    ASSERT_GE(rises.size(), 10u);
    for (std::size_t n = 2; n < rises.size(); ++n) {
        EXPECT_EQ(rises[n] - rises[n - 1], 1'000'000u) << n;
        const auto fall = std::upper_bound(falls.begin(), falls.end(), rises[n - 1]);
        ASSERT_NE(fall, falls.end());
        EXPECT_EQ(*fall - rises[n - 1], 250'000u) << n;
    }

    // SCL: the START's fall, then the address byte's nine bits, each 10 us
    // with 5 us high (the first counted from the DR write, the ninth held
    // low until ADDR is cleared).
    const auto scl = edges_of(vcd_text.str(), BoardWaveforms::kScl);
    const auto scl_falls = times_to(scl, false), scl_rises = times_to(scl, true);
    ASSERT_GE(scl_falls.size(), 10u);
    for (std::size_t n = 1; n < 10; ++n) {
        if (n > 1) EXPECT_EQ(scl_falls[n] - scl_falls[n - 1], 10'000u) << "bit " << n;
        const auto rise = std::upper_bound(scl_rises.begin(), scl_rises.end(), scl_falls[n - 1]);
        ASSERT_NE(rise, scl_rises.end());
        EXPECT_EQ(scl_falls[n] - *rise, 5'000u) << "bit " << n;
    }
}

TW_INSTANTIATE_BUILDS(Clock72);

}  // namespace
}  // namespace tw::test
