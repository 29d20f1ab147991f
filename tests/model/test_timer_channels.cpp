// The general-purpose timer's channels against board time: the output
// compare modes as the level each drives onto its pin (edges told at their
// instants, events only there), and input capture from pin edges at chosen
// board times (the count latched exactly, the prescaler, the overcapture).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "periph/timer.h"

namespace tw {
namespace {

using T = Timer;

constexpr std::uint32_t kCms1 = 1u << 5, kCms3 = 3u << 5;
constexpr std::uint32_t kOcFrozen = 0, kOcActive = 1, kOcInactive = 2, kOcToggle = 3, kOcForceLow = 4, kOcForceHigh = 5,
                        kOcPwm1 = 6, kOcPwm2 = 7;
constexpr std::uint32_t kOcPreload = 1u << 3;
constexpr std::uint32_t kCc1e = 1u << 0, kCc1p = 1u << 1, kCc2e = 1u << 4, kCc2p = 1u << 5;

struct Edge {
    Cycles when;
    bool driving, high;
};

class TimerChannels : public ::testing::Test {
protected:
    TimerChannels() : diag_(log_), tim_("TIM2", 0x40000000, time_, diag_) {
        tim_.output_changed().connect([this](unsigned channel, bool driving, bool high, Cycles when) {
            if (channel == 0) edges_.push_back({when, driving, high});
        });
        tim_.set_output_routed(0, true);
    }

    // CH1 in output mode `ocm` (with the CCMR1 bits `extra`), CCER `ccer`,
    // PSC, ARR and CCR1 loaded by UG (whose UIF is cleared), then CEN with
    // the CR1 bits `cr1` at t0.
    void start_output(std::uint32_t ocm, std::uint32_t ccer, std::uint32_t psc, std::uint32_t arr, std::uint32_t ccr,
                      std::uint32_t cr1 = 0, std::uint32_t extra = 0) {
        tim_.write(T::CCMR1, (ocm << 4) | extra);
        tim_.write(T::PSC, psc);
        tim_.write(T::ARR, arr);
        tim_.write(T::CCR1, ccr);
        tim_.write(T::CR1, cr1);
        tim_.write(T::EGR, T::kEgrUg);
        tim_.write(T::SR, 0);
        tim_.write(T::CCER, ccer);
        t0_ = time_.now();
        tim_.write(T::CR1, cr1 | T::kCr1Cen);
    }
    void at(Cycles since_start) { time_.advance_to(t0_ + since_start); }
    // Runs event by event up to `limit` after t0.
    void run_events(Cycles limit) {
        while (time_.next_due() != kNever && time_.next_due() <= t0_ + limit) time_.advance_to(time_.next_due());
        at(limit);
    }
    // The level driven on CH1 at `since_start`, from the edges told.
    bool level_at(Cycles since_start) const {
        bool high = false;
        for (const Edge& e : edges_)
            if (e.when <= t0_ + since_start) high = e.driving && e.high;
        return high;
    }

    std::ostringstream log_;
    Diagnostics diag_;
    Scheduler time_;
    Timer tim_;
    Cycles t0_ = 0;
    std::vector<Edge> edges_;
};

// The steady waveform of each periodic mode: period, time high, and where
// in the period it rises (from t0, the counter starting at CEN). PSC 1:
// two board cycles a count; ARR 9, CCR1 3 unless the case says otherwise.
TEST_F(TimerChannels, PeriodicModesDriveTheirWaveformWithEventsOnlyAtTheEdges) {
    struct Case {
        const char* name;
        std::uint32_t ocm, ccer, cr1, ccr;
        Cycles period, high, rise;
    };
    const Case cases[] = {
        {"PWM1 up: high below CCR1", kOcPwm1, kCc1e, 0, 3, 20, 6, 0},
        {"PWM2 up: high from CCR1", kOcPwm2, kCc1e, 0, 3, 20, 14, 6},
        {"PWM1 up, active low", kOcPwm1, kCc1e | kCc1p, 0, 3, 20, 14, 6},
        {"PWM2 up, active low", kOcPwm2, kCc1e | kCc1p, 0, 3, 20, 6, 0},
        {"PWM1 up, CCR1 at ARR", kOcPwm1, kCc1e, 0, 9, 20, 18, 0},
        // Counting down from 9: high once the counter is at or below CCR1.
        {"PWM1 down", kOcPwm1, kCc1e, T::kCr1Dir, 3, 20, 8, 12},
        {"PWM2 down", kOcPwm2, kCc1e, T::kCr1Dir, 3, 20, 12, 0},
        // Center-aligned, 0 to 9 and back (18 counts): high through 3, 2,
        // 1 down and 0, 1, 2 up, centred on the bottom.
        {"PWM1 center", kOcPwm1, kCc1e, kCms1, 3, 36, 12, 30},
        {"PWM2 center", kOcPwm2, kCc1e, kCms3, 3, 36, 24, 6},
        // Toggle: one change at each arrival at CCR1.
        {"toggle up", kOcToggle, kCc1e, 0, 3, 40, 20, 6},
        {"toggle down", kOcToggle, kCc1e, T::kCr1Dir, 3, 40, 20, 12},
        {"toggle center", kOcToggle, kCc1e, kCms3, 3, 36, 24, 6},
        {"toggle center at the top", kOcToggle, kCc1e, kCms1, 9, 72, 36, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tim_.reset();
        edges_.clear();
        start_output(c.ocm, c.ccer, 1, 9, c.ccr, c.cr1);
        run_events(6 * c.period);
        // Flags set and left: from here every event is an edge.
        for (int i = 0; i < 8; ++i) {
            const std::size_t before = edges_.size();
            ASSERT_NE(time_.next_due(), kNever);
            time_.advance_to(time_.next_due());
            ASSERT_EQ(edges_.size(), before + 1) << "an event that changes no output, at " << time_.now() - t0_;
        }
        for (Cycles t = 2 * c.period; t < 6 * c.period; ++t) {
            const Cycles phase = (t - c.rise) % c.period;
            ASSERT_EQ(level_at(t), phase < c.high) << "at " << t;
        }
    }
}

TEST_F(TimerChannels, AConstantOutputSchedulesNothing) {
    struct Case {
        const char* name;
        std::uint32_t ocm, ccer, ccr;
        bool high;
    };
    for (const Case c : {Case{"PWM1, CCR1 0", kOcPwm1, kCc1e, 0, false},
                         {"PWM1, CCR1 above ARR", kOcPwm1, kCc1e, 10, true},
                         {"PWM2, CCR1 above ARR, active low", kOcPwm2, kCc1e | kCc1p, 10, true},
                         {"forced active", kOcForceHigh, kCc1e, 3, true},
                         {"forced inactive, active low", kOcForceLow, kCc1e | kCc1p, 3, true},
                         {"PWM1 disabled", kOcPwm1, 0, 3, false}}) {
        SCOPED_TRACE(c.name);
        tim_.reset();
        edges_.clear();
        start_output(c.ocm, c.ccer, 0, 9, c.ccr);
        run_events(25);  // UIF and CC1IF set, then nothing is due
        EXPECT_EQ(time_.next_due(), kNever);
        EXPECT_EQ(level_at(25), c.high);
        EXPECT_EQ(!edges_.empty() && edges_.back().driving, (c.ccer & kCc1e) != 0);
        for (const Edge& e : edges_) EXPECT_LE(e.when, t0_) << "an edge after the start";
    }
}

TEST_F(TimerChannels, MatchModesSetClearOnceAndFrozenHolds) {
    // Active on match: low until the counter reaches CCR1 (3 counts of 1 cycle).
    start_output(kOcActive, kCc1e, 0, 9, 3);
    EXPECT_FALSE(level_at(0));
    run_events(100);
    ASSERT_EQ(edges_.size(), 2u) << "the start, then the match";
    EXPECT_EQ(edges_[1].when, t0_ + 3);
    EXPECT_TRUE(edges_[1].high);
    EXPECT_EQ(time_.next_due(), kNever) << "set for good";
    // Inactive on match from a forced high: low at the next match (CNT 0 at 100).
    tim_.write(T::CCMR1, kOcForceHigh << 4);
    tim_.write(T::CCMR1, kOcInactive << 4);
    EXPECT_TRUE(level_at(100));
    run_events(200);
    EXPECT_EQ(edges_.back().when, t0_ + 103);
    EXPECT_FALSE(edges_.back().high);
    // Frozen keeps the level a forced mode left, whatever the counter does.
    tim_.write(T::CCMR1, kOcForceHigh << 4);
    tim_.write(T::CCMR1, kOcFrozen << 4);
    const std::size_t frozen = edges_.size();
    run_events(400);
    EXPECT_EQ(edges_.size(), frozen);
    EXPECT_TRUE(level_at(400));
    // CCxE off lets go of the pin; a channel no pin carries is not told.
    tim_.write(T::CCER, 0);
    EXPECT_FALSE(edges_.back().driving);
    tim_.write(T::CCER, kCc1e);
    tim_.set_output_routed(0, false);
    EXPECT_FALSE(edges_.back().driving);
    const std::size_t unrouted = edges_.size();
    tim_.write(T::CCMR1, kOcPwm1 << 4);
    run_events(500);
    EXPECT_EQ(edges_.size(), unrouted);
    EXPECT_EQ(time_.next_due(), kNever);
}

TEST_F(TimerChannels, ACompareValueWrittenMidPeriodActsAtOnceOrAtTheUpdateWithPreload) {
    struct Case {
        std::uint32_t extra;
        Cycles rise, fall;  // the next edges after CCR1 goes from 3 to 7 at CNT 5
    };
    for (const Case c : {Case{0, 5, 7}, Case{kOcPreload, 10, 17}}) {
        tim_.reset();
        edges_.clear();
        start_output(kOcPwm1, kCc1e, 0, 9, 3, 0, c.extra);
        at(5);
        tim_.write(T::CCR1, 7);
        run_events(20);
        std::size_t next = 0;
        while (next < edges_.size() && edges_[next].when < t0_ + 5) ++next;
        ASSERT_GE(edges_.size(), next + 2);
        const Edge& rise = edges_[next];
        const Edge& fall = edges_[next + 1];
        EXPECT_EQ(rise.when - t0_, c.rise) << c.extra;
        EXPECT_TRUE(rise.high);
        EXPECT_EQ(fall.when - t0_, c.fall) << c.extra;
        EXPECT_FALSE(fall.high);
    }
}

TEST_F(TimerChannels, ToggleCountsTheMatchesOfSkippedPeriods) {
    // Flags set and no pin: periods are skipped in closed form; then the
    // pin shows the level an instruction-by-instruction run would give.
    start_output(kOcToggle, kCc1e, 0, 9, 3);
    tim_.set_output_routed(0, false);
    at(1'000'000'015);  // matches at 3, 13, ... 1e9 + 13: 100,000,002 of them
    tim_.set_output_routed(0, true);
    EXPECT_TRUE(edges_.back().driving);
    EXPECT_FALSE(edges_.back().high) << "an even number of toggles";
    at(1'000'000'023);
    tim_.set_output_routed(0, false);
    tim_.set_output_routed(0, true);
    EXPECT_TRUE(edges_.back().high) << "one more";
}

// --- input capture -----------------------------------------------------

struct PinEdge {
    Cycles when;
    unsigned pin;
    bool high;
};

class TimerCapture : public TimerChannels {
protected:
    // Starts at a multiple of 4096 board cycles, where the filters' sampling
    // clocks all tick.
    void start_input(std::uint32_t ccmr1, std::uint32_t ccer, std::uint32_t psc = 0, std::uint32_t cr2 = 0,
                     std::uint32_t cr1 = 0) {
        time_.advance_to((time_.now() / 4096 + 1) * 4096);
        tim_.write(T::CCMR1, ccmr1);
        tim_.write(T::CR2, cr2);
        tim_.write(T::PSC, psc);
        tim_.write(T::EGR, T::kEgrUg);
        tim_.write(T::SR, 0);
        tim_.write(T::CCER, ccer);
        t0_ = time_.now();
        tim_.write(T::CR1, cr1 | T::kCr1Cen);
    }
    void drive(const std::vector<PinEdge>& edges) {
        for (const PinEdge& e : edges) {
            at(e.when);
            tim_.set_pin_input(e.pin, e.high);
        }
    }
};

TEST_F(TimerCapture, EdgesAtChosenTimesLatchTheExactCount) {
    constexpr std::uint32_t kIc1Ti1 = 1, kIc2Ti1 = 2u << 8, kIc2Ti2 = 1u << 8;
    const std::uint32_t cc1 = T::cc_flag(0), cc2 = T::cc_flag(1), of1 = T::overcapture_flag(0);
    struct Case {
        const char* name;
        std::uint32_t ccmr1, ccer;
        std::vector<PinEdge> edges;
        std::uint32_t ccr1, ccr2, sr;
        std::uint32_t psc = 0, cr1 = 0, cr2 = 0;
    };
    const std::vector<PinEdge> rise_fall = {{100, 0, true}, {150, 0, false}};
    const std::vector<PinEdge> pulses = {{10, 0, true}, {20, 0, false}, {30, 0, true}, {40, 0, false}};
    const Case cases[] = {
        {"rising on TI1", kIc1Ti1, kCc1e, rise_fall, 100, 0, cc1},
        {"falling on TI1", kIc1Ti1, kCc1e | kCc1p, rise_fall, 150, 0, cc1},
        {"prescaled counter: the count at the edge", kIc1Ti1, kCc1e, {{103, 0, true}}, 12, 0, cc1, 7},
        {"off: no capture", kIc1Ti1, 0, rise_fall, 0, 0, 0},
        {"IC2 from TI1 beside IC1", kIc1Ti1 | kIc2Ti1, kCc1e | kCc2e | kCc2p, rise_fall, 100, 150, cc1 | cc2},
        {"IC2 from its own pin, TI1's edges not", kIc2Ti2, kCc2e, {{100, 0, true}, {140, 1, true}}, 0, 140, cc2},
        // ICPSC 01: every second edge; 11: every eighth.
        {"every second edge", kIc1Ti1 | (1u << 2), kCc1e, pulses, 30, 0, cc1},
        {"every eighth edge: not yet", kIc1Ti1 | (3u << 2), kCc1e, pulses, 0, 0, 0},
        // TI1S: TI1 is the XOR of the CH1, CH2 and CH3 pins.
        {"TI1 from CH2's pin by the XOR",
         kIc1Ti1,
         kCc1e,
         {{100, 1, true}, {200, 2, true}},
         100,
         0,
         cc1,
         0,
         0,
         T::kCr2Ti1s},
        // A second capture before CCR1 was read: the overcapture flag.
        {"overcapture", kIc1Ti1, kCc1e, {{100, 0, true}, {150, 0, false}, {300, 0, true}}, 300, 0, cc1 | of1},
        // IC1F 3: 8 samples at the timer clock after the edge, the capture
        // on the eighth; a level held for fewer never gets through, one
        // that changes at the eighth's very instant does.
        {"filtered: 8 samples", kIc1Ti1 | (3u << 4), kCc1e, {{100, 0, true}}, 108, 0, cc1},
        {"filtered: a glitch of 7 clocks, then 8",
         kIc1Ti1 | (3u << 4),
         kCc1e,
         {{100, 0, true}, {107, 0, false}, {200, 0, true}, {208, 0, false}},
         208,
         0,
         cc1},
        // IC1F 15 with CKD /4: 8 samples at fDTS/32, one each 128 clocks,
        // the first at 128 for an edge at 100.
        {"filtered at fDTS/32, CKD /4", kIc1Ti1 | (15u << 4), kCc1e, {{100, 0, true}}, 1024, 0, cc1, 0, 2u << 8},
        // IC2 takes TI1 through IC1F's filter, while channel 1 is an input.
        {"IC2 from TI1 through IC1's filter", kIc1Ti1 | (1u << 4) | kIc2Ti1, kCc2e, {{100, 0, true}}, 0, 102, cc2},
        {"IC2 from TI1, channel 1 an output", (6u << 4) | kIc2Ti1, kCc2e, {{100, 0, true}}, 0, 100, cc2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tim_.reset();
        for (unsigned pin = 0; pin < 4; ++pin) tim_.set_pin_input(pin, false);
        start_input(c.ccmr1, c.ccer, c.psc, c.cr2, c.cr1);
        drive(c.edges);
        at(2000);
        EXPECT_EQ(tim_.peek(T::SR), c.sr);
        EXPECT_EQ(tim_.peek(T::CCR1), c.ccr1);
        EXPECT_EQ(tim_.peek(T::CCR2), c.ccr2);
    }
}

// Edges while no channel is an input change only the level each input
// stands at; a channel made an input afterwards starts from that level: with
// the pin left high, the first falling edge captures (through the filter
// too), a rising one does not.
TEST_F(TimerCapture, AnInputMadeAfterEdgesStartsFromTheLevelTheyLeft) {
    constexpr std::uint32_t kIc1Ti1 = 1;
    struct Case {
        const char* name;
        std::uint32_t ccmr1, ccer;
        std::uint32_t ccr1, sr;
    };
    const Case cases[] = {
        {"falling edge captured", kIc1Ti1, kCc1e | kCc1p, 200, T::cc_flag(0)},
        {"falling edge through 8 samples", kIc1Ti1 | (3u << 4), kCc1e | kCc1p, 208, T::cc_flag(0)},
        {"rising: none after the pin went low", kIc1Ti1, kCc1e, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tim_.reset();
        for (unsigned pin = 0; pin < 4; ++pin) tim_.set_pin_input(pin, false);
        start_input(0, 0);
        drive({{50, 0, true}, {60, 0, false}, {70, 0, true}});
        at(150);
        tim_.write(T::CCMR1, c.ccmr1);
        tim_.write(T::CCER, c.ccer);
        drive({{200, 0, false}});
        at(2000);
        EXPECT_EQ(tim_.peek(T::SR) & T::cc_flag(0), c.sr);
        EXPECT_EQ(tim_.peek(T::CCR1), c.ccr1);
    }
}

TEST_F(TimerCapture, ReadingTheCaptureClearsItsFlagNotTheOvercaptureAndCcrIsReadOnly) {
    start_input(1, kCc1e);
    drive({{100, 0, true}, {150, 0, false}, {300, 0, true}});
    tim_.write(T::CCR1, 7);
    EXPECT_EQ(tim_.repeat_read(T::CCR1), std::nullopt) << "with CC1IF set a read has an effect";
    EXPECT_EQ(tim_.read(T::CCR1), 300u) << "read-only while an input";
    EXPECT_EQ(tim_.peek(T::SR), T::overcapture_flag(0)) << "CC1IF cleared by the read";
    EXPECT_EQ(tim_.repeat_read(T::CCR1), std::optional<std::uint32_t>(300u)) << "read again: the same, no effect";
    drive({{400, 0, false}, {500, 0, true}});
    EXPECT_EQ(tim_.peek(T::SR), T::cc_flag(0) | T::overcapture_flag(0));
    tim_.write(T::SR, ~T::overcapture_flag(0));
    EXPECT_EQ(tim_.read(T::CCR1), 500u);
    EXPECT_EQ(tim_.peek(T::SR), 0u);
    // CCxG captures too, and flags an overcapture when CC1IF is still set.
    at(600);
    tim_.write(T::EGR, T::cc_flag(0));
    at(610);
    tim_.write(T::EGR, T::cc_flag(0));
    EXPECT_EQ(tim_.peek(T::CCR1), 610u);
    EXPECT_EQ(tim_.peek(T::SR), T::cc_flag(0) | T::overcapture_flag(0));
}

TEST_F(TimerCapture, ACaptureRaisesTheInterruptLineAndReadingCcrDropsIt) {
    constexpr std::uint32_t kCc1ie = 1u << 1;
    const InterruptLine& line = *tim_.interrupt_line(0);
    start_input(1, kCc1e);
    tim_.write(T::DIER, kCc1ie);
    drive({{100, 0, true}});
    EXPECT_TRUE(line.level());
    EXPECT_EQ(tim_.read(T::CCR1), 100u);
    EXPECT_FALSE(line.level()) << "CC1IF cleared by the read";
    drive({{200, 0, false}, {300, 0, true}, {400, 0, false}, {500, 0, true}});
    EXPECT_TRUE(line.level());
    tim_.write(T::SR, ~T::cc_flag(0));
    EXPECT_FALSE(line.level()) << "CC1OF alone raises nothing";
}

TEST_F(TimerCapture, TrcAndOcxceAreReportedOnceAsNotModelledTheFilterNot) {
    tim_.write(T::CCMR1, 1u | (3u << 4) | (3u << 8));  // IC1F 3; CC2S 11: TRC
    tim_.write(T::CCMR1, 3u << 8);
    tim_.write(T::CCMR1, 0x80u);              // OC1CE on an output
    tim_.write(T::CCMR1, 0x80u | (1u << 8));  // OC2CE's bit, IC2F's on an input: modelled
    const std::string log = log_.str();
    EXPECT_NE(log.find("TIM2: CCMR1.CC2S = 0x3 is not modelled"), std::string::npos) << log;
    EXPECT_NE(log.find("TIM2: CCMR1.OC1CE = 0x1 is not modelled"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << "each once, nothing else: " << log;
}

}  // namespace
}  // namespace tw
