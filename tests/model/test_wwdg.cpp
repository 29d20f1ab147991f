// The window watchdog's counter and resets: counting on PCLK1/4096/2^WDGTB
// while its clock is on, EWIF at 0x40, the reset when T6 falls or at a
// reload above the window once WDGA is set, WDGA and EWI cleared only by a
// reset.
#include <gtest/gtest.h>

#include <sstream>

#include "periph/wwdg.h"

namespace tw {
namespace {

class WwdgTest : public ::testing::Test {
protected:
    WwdgTest() : diag_(log_), wwdg_(0x40002C00, time_, diag_) {
        wwdg_.on_reset([this] { resets_.push_back(time_.now()); });
        wwdg_.reset();
        wwdg_.set_clocked(true);
    }
    static Cycles count(unsigned wdgtb) { return Wwdg::kPrescaler << wdgtb; }

    std::ostringstream log_;
    Diagnostics diag_;
    Scheduler time_;
    Wwdg wwdg_;
    std::vector<Cycles> resets_;
};

TEST_F(WwdgTest, TheResetComesWhenT6FallsTSixBitsPlusOneCountsAfterTheWrite) {
    struct Case {
        std::uint32_t t, wdgtb;
    };
    for (const Case c : {Case{0x7F, 0}, Case{0x41, 0}, Case{0x41, 3}, Case{0x7F, 3}, Case{0x55, 1}}) {
        SCOPED_TRACE(::testing::Message() << "T " << std::hex << c.t << " WDGTB " << c.wdgtb);
        wwdg_.reset();
        resets_.clear();
        time_.advance(1234);  // off any count edge
        wwdg_.write(Wwdg::CFR, 0x7F | c.wdgtb << 7);
        const Cycles start = time_.now();
        wwdg_.write(Wwdg::CR, Wwdg::kCrWdga | c.t);
        const Cycles due = start + (Cycles{c.t & 0x3F} + 1) * count(c.wdgtb);
        EXPECT_EQ(wwdg_.reset_due(), due);
        if ((c.t & 0x3F) >= 2) {
            time_.advance_to(start + count(c.wdgtb) - 1);
            EXPECT_EQ(wwdg_.read(Wwdg::CR), Wwdg::kCrWdga | c.t) << "a count less one cycle";
            time_.advance(1);
            EXPECT_EQ(wwdg_.read(Wwdg::CR), Wwdg::kCrWdga | (c.t - 1));
        }
        // EWIF at the step to 0x40, one count before the reset.
        time_.advance_to(due - count(c.wdgtb) - 1);
        EXPECT_EQ(wwdg_.read(Wwdg::SR), 0u);
        time_.advance(1);
        EXPECT_EQ(wwdg_.read(Wwdg::SR), Wwdg::kSrEwif);
        time_.advance_to(due - 1);
        EXPECT_TRUE(resets_.empty());
        time_.advance(1);
        EXPECT_EQ(resets_, std::vector<Cycles>{due});
    }
}

TEST_F(WwdgTest, AReloadAboveTheWindowOrWithT6ClearResetsAtOnceOnceActive) {
    struct Case {
        const char* what;
        bool active;
        std::uint32_t counts_before, written;
        bool resets;
    };
    // W = 0x50 at WDGTB 0, the counter loaded with 0x7F first.
    const Case cases[] = {
        {"above the window, not active", false, 1, 0x7F, false},
        {"above the window, active", true, 0x2E, 0xFF, true},  // counter 0x51
        {"at the window", true, 0x2F, 0xFF, false},            // counter 0x50
        {"below the window", true, 0x3E, 0xFF, false},         // counter 0x41
        {"enabling with T6 clear", false, 0, 0xBF, true},
        {"T6 written 0 while active", true, 0x30, 0x3F, true},
        {"T6 written 0 before WDGA", false, 0, 0x3F, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wwdg_.reset();
        resets_.clear();
        wwdg_.write(Wwdg::CFR, 0x50);
        wwdg_.write(Wwdg::CR, c.active ? 0xFF : 0x7F);
        time_.advance(c.counts_before * count(0));
        const Cycles at = time_.now();
        wwdg_.write(Wwdg::CR, c.written);
        EXPECT_EQ(resets_, c.resets ? std::vector<Cycles>{at} : std::vector<Cycles>{});
    }
}

TEST_F(WwdgTest, WdgaAndEwiAreClearedOnlyByAResetAndTheCounterRunsFreeWhileClocked) {
    wwdg_.write(Wwdg::CFR, Wwdg::kCfrEwi | 0x7F);
    wwdg_.write(Wwdg::CFR, 0x7F);
    EXPECT_EQ(wwdg_.read(Wwdg::CFR), Wwdg::kCfrEwi | 0x7F) << "EWI kept";
    InterruptLine& line = *wwdg_.interrupt_line(0);
    EXPECT_FALSE(line.level());
    // Not active: the counter wraps from 0 to 0x7F, EWIF set at each step to
    // 0x40 once cleared, and no reset.
    time_.advance(0x3F * count(0));
    EXPECT_EQ(wwdg_.read(Wwdg::CR), 0x40u);
    EXPECT_EQ(wwdg_.read(Wwdg::SR), Wwdg::kSrEwif);
    EXPECT_TRUE(line.level()) << "EWIF with EWI: the early wakeup interrupt";
    wwdg_.write(Wwdg::SR, 1);
    EXPECT_EQ(wwdg_.read(Wwdg::SR), Wwdg::kSrEwif) << "1 written leaves it";
    wwdg_.write(Wwdg::SR, 0);
    EXPECT_FALSE(line.level());
    time_.advance(0x41 * count(0));
    EXPECT_EQ(wwdg_.read(Wwdg::CR), 0x7Fu) << "wrapped";
    EXPECT_EQ(wwdg_.read(Wwdg::SR), 0u);
    time_.advance(0x3F * count(0));
    EXPECT_EQ(wwdg_.read(Wwdg::SR), Wwdg::kSrEwif);
    EXPECT_EQ(wwdg_.reset_due(), kNever);
    EXPECT_TRUE(resets_.empty());
    // The clock off: the counter and its prescaler stand, nothing is due; on
    // again, both go on.
    wwdg_.write(Wwdg::CR, Wwdg::kCrWdga | 0x7F);
    time_.advance(10 * count(0) + 7);
    wwdg_.set_clocked(false);
    time_.advance(seconds(1));
    EXPECT_EQ(wwdg_.read(Wwdg::CR), Wwdg::kCrWdga | 0x75);
    EXPECT_EQ(wwdg_.reset_due(), kNever);
    wwdg_.set_clocked(true);
    EXPECT_EQ(wwdg_.reset_due(), time_.now() + 0x36 * count(0) - 7);
    // WDGA stays through a 0 written; only a reset clears it.
    wwdg_.write(Wwdg::CR, 0x7F);
    EXPECT_EQ(wwdg_.read(Wwdg::CR), Wwdg::kCrWdga | 0x7F);
    EXPECT_TRUE(line.level());
    wwdg_.reset();
    EXPECT_FALSE(line.level());
    EXPECT_EQ(wwdg_.read(Wwdg::CR), 0x7Fu);
    EXPECT_EQ(wwdg_.read(Wwdg::CFR), 0x7Fu);
    EXPECT_EQ(wwdg_.reset_due(), kNever);
}

TEST_F(WwdgTest, ANewPrescalerCountsOnFromTheCountsMade) {
    wwdg_.write(Wwdg::CR, Wwdg::kCrWdga | 0x7F);
    time_.advance(10 * count(0) + 5);
    const Cycles changed = time_.now();
    wwdg_.write(Wwdg::CFR, 0x7F | 2u << 7);
    EXPECT_EQ(wwdg_.read(Wwdg::CR), Wwdg::kCrWdga | 0x75);
    EXPECT_EQ(wwdg_.reset_due(), changed + (0x75 - 0x3F) * count(2));
}

// On PCLK1 at 36 MHz the counts are 4096 of its cycles; a change of the
// clock mid-count leaves the cycles counted at the old rate and counts the
// rest at the new one, from that instant.
TEST_F(WwdgTest, TheResetComesOnPclk1AsItIsAtEachInstant) {
    const Fine pclk36 = fine_period(36'000'000);
    Fine reset_at = 0;
    wwdg_.on_reset([&] { reset_at = time_.now_fine(); });
    const auto run_to_reset = [&] {
        while (reset_at == 0 && time_.next_due_fine() != kNever) time_.advance_to_fine(time_.next_due_fine());
    };

    wwdg_.set_bus_clock(pclk36);
    time_.advance(1000);
    Fine start = time_.now_fine();
    wwdg_.write(Wwdg::CR, Wwdg::kCrWdga | 0x7F);
    run_to_reset();
    EXPECT_EQ(reset_at, start + 64 * count(0) * pclk36) << "64 counts of 4096 cycles of 36 MHz: 7.28 ms";

    reset_at = 0;
    wwdg_.reset();
    wwdg_.set_bus_clock(kFinePerCycle);
    start = time_.now_fine();
    wwdg_.write(Wwdg::CR, Wwdg::kCrWdga | 0x7F);
    time_.advance(10 * count(0) + 5);
    wwdg_.set_bus_clock(pclk36);
    EXPECT_EQ(wwdg_.read(Wwdg::CR), Wwdg::kCrWdga | 0x75);
    run_to_reset();
    EXPECT_EQ(reset_at, start + (10 * count(0) + 5) * kFinePerCycle + (54 * count(0) - 5) * pclk36);
}

}  // namespace
}  // namespace tw
