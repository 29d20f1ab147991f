// The general-purpose timers' counter, preload, update and compare flags,
// driven as firmware drives them, against board time (one timer clock per
// 8 MHz board cycle).
#include <gtest/gtest.h>

#include <sstream>

#include "periph/timer.h"

namespace tw {
namespace {

using T = Timer;

class TimerTest : public ::testing::Test {
protected:
    TimerTest() : diag_(log_), tim_("TIM2", 0x40000000, time_, diag_) {}

    // PSC and ARR loaded by UG (which flags UIF: cleared), then CEN with
    // the extra CR1 bits, at t0.
    void start(std::uint32_t psc, std::uint32_t arr, std::uint32_t cr1 = 0) {
        tim_.write(T::PSC, psc);
        tim_.write(T::ARR, arr);
        tim_.write(T::CR1, cr1 & ~T::kCr1Cen);
        tim_.write(T::EGR, T::kEgrUg);
        tim_.write(T::SR, 0);
        t0_ = time_.now();
        tim_.write(T::CR1, cr1 | T::kCr1Cen);
    }
    void at(Cycles since_start) { time_.advance_to(t0_ + since_start); }
    std::uint32_t cnt() { return tim_.read(T::CNT); }
    bool uif() { return tim_.read(T::SR) & T::kSrUif; }
    bool ccif(unsigned n) { return tim_.read(T::SR) & T::cc_flag(n); }
    void clear_sr() { tim_.write(T::SR, 0); }
    // The board time, from t0, at which the SR bits in `mask` are first
    // all set, looking no further than `limit`; checked at every cycle
    // against the scheduler too: the flag sets where an event is due.
    Cycles when_set(std::uint32_t mask, Cycles limit) {
        while (time_.now() - t0_ <= limit) {
            if ((tim_.peek(T::SR) & mask) == mask) return time_.now() - t0_;
            const Cycles next = time_.next_due();
            if (next == kNever || next > t0_ + limit) break;
            time_.advance_to(next);
        }
        return kNever;
    }

    std::ostringstream log_;
    Diagnostics diag_;
    Scheduler time_;
    Timer tim_;
    Cycles t0_ = 0;
};

TEST_F(TimerTest, UpdateRateIsPscPlusOneTimesArrPlusOneTimerClocks) {
    struct Case {
        std::uint32_t psc, arr;
        Cycles period;
    };
    for (const Case c : {Case{7999, 999, 8'000'000} /* one second at 8 MHz */,
                         {0, 9, 10},
                         {3, 4, 20},
                         {1, 0xFFFF, 131072},
                         {0xFFFF, 0xFFFF, 65536ull * 65536ull}}) {
        tim_.reset();
        start(c.psc, c.arr);
        EXPECT_EQ(time_.next_due(), t0_ + c.period) << c.psc << "/" << c.arr << ": the update is scheduled";
        at(c.period - 1);
        EXPECT_FALSE(uif()) << c.psc << "/" << c.arr;
        EXPECT_EQ(cnt(), c.arr) << c.psc << "/" << c.arr;
        at(c.period);
        EXPECT_TRUE(uif()) << c.psc << "/" << c.arr;
        EXPECT_EQ(cnt(), 0u);
        clear_sr();
        at(c.period + c.period / 2);
        EXPECT_EQ(cnt(), (c.period / 2) / (c.psc + 1)) << c.psc << "/" << c.arr;
        EXPECT_EQ(when_set(T::kSrUif, 3 * c.period), 2 * c.period) << c.psc << "/" << c.arr;
    }
}

TEST_F(TimerTest, WithEveryFlagSetNothingIsScheduledAndTheCounterStaysExact) {
    start(0, 6);
    tim_.write(T::CCR1, 7);  // beyond ARR: never matched
    tim_.write(T::CCR2, 7);
    tim_.write(T::CCR3, 7);
    tim_.write(T::CCR4, 7);
    at(7);
    EXPECT_TRUE(uif());
    EXPECT_EQ(time_.next_due(), kNever) << "no flag left to set";
    EXPECT_EQ(tim_.repeat_read(T::SR), tim_.peek(T::SR)) << "SR holds until the next event";
    EXPECT_EQ(tim_.repeat_read(T::CNT), std::nullopt) << "CNT moves with every tick";
    const Cycles far = 1'000'000'007;
    at(far);
    EXPECT_EQ(cnt(), far % 7);
    clear_sr();
    EXPECT_EQ(time_.next_due(), t0_ + (far / 7 + 1) * 7) << "clearing UIF asks for the next update";
}

TEST_F(TimerTest, ArrIsUsedAtOnceWithoutPreloadAndAtTheUpdateWithIt) {
    struct Case {
        std::uint32_t cr1;
        std::uint32_t new_arr;
        Cycles first, second;  // the two following updates, from t0
    };
    for (const Case c : {Case{0, 59, 60, 120},
                         {T::kCr1Arpe, 59, 100, 160},
                         // Below the counter: it runs on to the 16-bit wrap, which is no update.
                         {0, 29, 65536 + 30, 65536 + 60}}) {
        tim_.reset();
        start(0, 99, c.cr1);
        at(50);
        tim_.write(T::ARR, c.new_arr);
        EXPECT_EQ(when_set(T::kSrUif, c.first), c.first) << c.cr1 << " " << c.new_arr;
        clear_sr();
        EXPECT_EQ(when_set(T::kSrUif, c.second), c.second) << c.cr1 << " " << c.new_arr;
    }
}

TEST_F(TimerTest, PscIsAlwaysPreloadedAndUgLoadsIt) {
    start(0, 9);
    at(5);
    tim_.write(T::PSC, 1);
    EXPECT_EQ(when_set(T::kSrUif, 10), 10u) << "the old prescaler until the update";
    clear_sr();
    EXPECT_EQ(when_set(T::kSrUif, 30), 30u) << "the new one after it";
    // UG mid-count: counter and prescaler cleared, PSC taken at once.
    at(35);  // CNT 2, the prescaler half-way
    ASSERT_EQ(cnt(), 2u);
    tim_.write(T::PSC, 3);
    tim_.write(T::EGR, T::kEgrUg);
    EXPECT_EQ(cnt(), 0u);
    EXPECT_TRUE(uif()) << "UG is an update event";
    clear_sr();
    at(35 + 3);
    EXPECT_EQ(cnt(), 0u);
    at(35 + 4);
    EXPECT_EQ(cnt(), 1u);
    EXPECT_EQ(when_set(T::kSrUif, 35 + 40), 35u + 40);
}

TEST_F(TimerTest, UrsKeepsUgOutOfUifAndUdisStopsTheUpdate) {
    // URS: UG loads the shadows but flags nothing; the overflow still flags.
    start(0, 9, T::kCr1Urs);
    tim_.write(T::PSC, 1);
    tim_.write(T::EGR, T::kEgrUg);
    EXPECT_FALSE(uif());
    EXPECT_EQ(when_set(T::kSrUif, 20), 20u) << "PSC was loaded by UG";

    // UDIS: no update at the overflow: no UIF and PSC stays in its preload.
    tim_.reset();
    start(0, 9, T::kCr1Udis);
    tim_.write(T::PSC, 4);
    at(25);
    EXPECT_FALSE(uif());
    EXPECT_EQ(cnt(), 5u) << "still counting at the old prescaler";
    tim_.write(T::EGR, T::kEgrUg);  // with UDIS: the counter only
    EXPECT_EQ(cnt(), 0u);
    EXPECT_FALSE(uif());
    at(26);
    EXPECT_EQ(cnt(), 1u) << "PSC not loaded";
    tim_.write(T::CR1, T::kCr1Cen);  // UDIS cleared: the next overflow is an update
    EXPECT_EQ(when_set(T::kSrUif, 35), 35u);
    clear_sr();
    EXPECT_EQ(when_set(T::kSrUif, 85), 85u) << "and it loaded PSC 4";
}

TEST_F(TimerTest, DownCountingUnderflowsOntoArr) {
    start(0, 9, T::kCr1Dir);
    EXPECT_EQ(cnt(), 9u) << "UG loads ARR into a down-counter";
    at(3);
    EXPECT_EQ(cnt(), 6u);
    at(9);
    EXPECT_EQ(cnt(), 0u);
    EXPECT_FALSE(uif());
    at(10);
    EXPECT_TRUE(uif());
    EXPECT_EQ(cnt(), 9u);
    // A preloaded ARR is what the underflow reloads.
    tim_.write(T::CR1, T::kCr1Dir | T::kCr1Arpe | T::kCr1Cen);
    tim_.write(T::ARR, 4);
    clear_sr();
    EXPECT_EQ(when_set(T::kSrUif, 20), 20u);
    EXPECT_EQ(cnt(), 4u);
}

TEST_F(TimerTest, CenterAlignedCountsUpAndDownWithAnUpdateAtEachEnd) {
    start(0, 4, 1u << 5);  // CMS = 1
    const std::uint32_t expected[] = {0, 1, 2, 3, 4, 3, 2, 1, 0, 1, 2};
    for (Cycles t = 0; t < std::size(expected); ++t) {
        at(t);
        EXPECT_EQ(cnt(), expected[t]) << "t0+" << t;
        const bool down = tim_.read(T::CR1) & T::kCr1Dir;
        EXPECT_EQ(down, t >= 4 && t < 8) << "DIR reads the direction at t0+" << t;
        EXPECT_EQ(uif(), t == 4 || t == 8) << "overflow at ARR, underflow at 0: t0+" << t;
        clear_sr();
    }
    tim_.write(T::CR1, (1u << 5) | T::kCr1Cen | T::kCr1Dir);
    EXPECT_FALSE(tim_.read(T::CR1) & T::kCr1Dir) << "DIR is read-only while center-aligned";
    EXPECT_EQ(tim_.repeat_read(T::CR1), std::nullopt) << "and it moves";
}

TEST_F(TimerTest, OnePulseModeClearsCenAtTheUpdate) {
    start(0, 9, T::kCr1Opm);
    EXPECT_EQ(when_set(T::kSrUif, 10), 10u);
    EXPECT_FALSE(tim_.read(T::CR1) & T::kCr1Cen);
    EXPECT_EQ(time_.next_due(), kNever);
    at(1000);
    EXPECT_EQ(cnt(), 0u) << "stopped";
    clear_sr();
    tim_.write(T::CR1, T::kCr1Opm | T::kCr1Cen);  // the next pulse
    EXPECT_EQ(when_set(T::kSrUif, 1010), 1010u);
}

TEST_F(TimerTest, CntWrittenMidCountCountsOnFromThere) {
    start(1, 99);
    at(21);  // CNT 10, half-way through a step
    ASSERT_EQ(cnt(), 10u);
    tim_.write(T::CNT, 90);
    at(22);
    EXPECT_EQ(cnt(), 91u) << "the prescaler keeps its phase";
    EXPECT_EQ(when_set(T::kSrUif, 42), 40u) << "ten steps from 90, the first at t0+22";
}

TEST_F(TimerTest, CompareFlagsAtEachMatchWithCcrPreloadTakenAtTheUpdate) {
    struct Case {
        bool preload;
        Cycles next_match;  // after CCR1 went from 30 to 50 at t0+40
    };
    for (const Case c : {Case{false, 50}, Case{true, 150}}) {
        tim_.reset();
        // Channel 1 PWM mode 1, channel 2 PWM mode 2, each with preload if asked.
        const std::uint32_t pe = c.preload ? 1u << 3 : 0;
        tim_.write(T::CCMR1, (6u << 4) | pe | (7u << 12) | (pe << 8));
        tim_.write(T::CCER, 0x11);
        tim_.write(T::CCR1, 30);
        tim_.write(T::CCR2, 70);
        start(0, 99);
        tim_.write(T::SR, 0);  // UG flagged nothing but UIF
        EXPECT_EQ(when_set(T::cc_flag(0), 100), 30u);
        EXPECT_FALSE(ccif(1));
        EXPECT_EQ(when_set(T::cc_flag(1), 100), 70u);
        clear_sr();
        at(130);
        EXPECT_TRUE(ccif(0)) << "again a period later";
        clear_sr();
        at(140);
        tim_.write(T::CCR1, 50);
        EXPECT_EQ(when_set(T::cc_flag(0), 300), 100 + c.next_match) << "preload " << c.preload;
        // A match with the flag still set: the overcapture flag is input capture's.
        at(400);
        EXPECT_EQ(tim_.read(T::SR) & (0xFu << 9), 0u);
    }
}

TEST_F(TimerTest, CenterAlignedModesFlagComparesInTheirDirection) {
    struct Case {
        std::uint32_t cms;
        Cycles match;  // CCR1 = 3, ARR = 10: passed up at t0+3, down at t0+17
    };
    for (const Case c : {Case{1, 17}, Case{2, 3}, Case{3, 3}}) {
        tim_.reset();
        tim_.write(T::CCR1, 3);
        start(0, 10, c.cms << 5);
        tim_.write(T::SR, 0);
        EXPECT_EQ(when_set(T::cc_flag(0), 40), c.match) << "CMS " << c.cms;
    }
}

TEST_F(TimerTest, EgrCcxgFlagsAChannelAndSrBitsClearOnlyByWritingZero) {
    tim_.write(T::EGR, T::cc_flag(2));
    EXPECT_EQ(tim_.read(T::SR), T::cc_flag(2));
    EXPECT_EQ(tim_.read(T::EGR), 0u) << "write-only";
    tim_.write(T::SR, 0xFFFF);
    EXPECT_EQ(tim_.read(T::SR), T::cc_flag(2)) << "writing 1 leaves it";
    tim_.write(T::SR, ~T::cc_flag(2));
    EXPECT_EQ(tim_.read(T::SR), 0u);
}

TEST_F(TimerTest, ACounterStoppedOrBlockedByArrZeroDoesNotMove) {
    tim_.write(T::ARR, 9);
    time_.advance_to(500);
    EXPECT_EQ(tim_.read(T::CNT), 0u) << "CEN clear";
    start(0, 0);
    at(100);
    EXPECT_EQ(cnt(), 0u) << "blocked while ARR is 0";
    EXPECT_FALSE(uif());
    EXPECT_EQ(time_.next_due(), kNever);
}

// A new timer clock takes effect at its instant: the ticks counted so far
// stay, the tick under way keeps its length, the rest come at the new rate.
TEST_F(TimerTest, AClockChangeMidCountTakesEffectAtItsInstant) {
    const Fine f72 = fine_period(72'000'000), f36 = fine_period(36'000'000);
    start(9, 99);  // 1000 ticks a period
    const Fine t0 = to_fine(t0_);
    time_.advance_to_fine(t0 + 400 * kFinePerCycle);
    tim_.set_clock(f72);
    EXPECT_EQ(time_.next_due_fine(), t0 + 400 * kFinePerCycle + 600 * f72);
    time_.advance_to_fine(t0 + 400 * kFinePerCycle + 300 * f72);
    EXPECT_EQ(cnt(), 70u);
    time_.advance_to_fine(time_.next_due_fine());
    EXPECT_TRUE(uif());
    const Fine update = time_.now_fine();
    EXPECT_EQ(update, t0 + 400 * kFinePerCycle + 600 * f72);
    clear_sr();
    // Half-way through a tick: that tick ends at 72 MHz, the next at 36.
    time_.advance_to_fine(update + 100 * f72 + f72 / 2);
    tim_.set_clock(f36);
    EXPECT_EQ(cnt(), 10u);
    EXPECT_EQ(time_.next_due_fine(), update + 101 * f72 + 899 * f36);
}

}  // namespace
}  // namespace tw
