// TIM2's update flag polled by an image, and its update interrupt taken by
// another: one console line a second of board time, the update exact to the
// timer clock whatever the poll's phase.
#include <string>

#include "image_fixture.h"

namespace tw::test {
namespace {

class TimerTick : public ImageTest {};

TEST_P(TimerTick, ALineEachSecondOfBoardTime) {
    boot({}, "timer-tick");
    const RunResult r = board().run_for(seconds(5) + milliseconds(10));
    ASSERT_EQ(r.reason, StopReason::TimeReached) << r.detail;
    std::string text;
    std::vector<Cycles> line_ends;
    for (const ConsoleByte& b : board().console_bytes()) {
        text += static_cast<char>(b.byte);
        if (b.byte == '\n') line_ends.push_back(b.time);
    }
    EXPECT_EQ(text, "tick 1\ntick 2\ntick 3\ntick 4\ntick 5\n");
    ASSERT_EQ(line_ends.size(), 5u);
    // Each line ends the same short while after its second: the update
    // is never late by a poll, nor does it drift.
    const Cycles first = line_ends[0] - seconds(1);
    EXPECT_LT(first, milliseconds(1)) << "start-up and one line at 115200 baud";
    for (std::size_t n = 0; n < line_ends.size(); ++n) {
        const Cycles after_second = line_ends[n] - seconds(n + 1);
        EXPECT_GE(after_second + 8, first) << "line " << n + 1;
        EXPECT_LE(after_second, first + 8) << "line " << n + 1 << ": within a poll of the first";
    }
    EXPECT_EQ(diagnostics(), "");
}

class TimerIrq : public ImageTest {};

TEST_P(TimerIrq, TheHandlerCountsEachUpdateAtItsTime) {
    boot({}, "timer-irq");
    const RunResult r = board().run_for(seconds(3) + microseconds(1500));
    ASSERT_EQ(r.reason, StopReason::TimeReached) << r.detail;
    EXPECT_EQ(board().console_text(), "irq tick 1\nirq tick 2\nirq tick 3\n");
    // One update a millisecond from the timer's start (well within the
    // first half millisecond), none lost or doubled.
    EXPECT_EQ(read32(sym("tim2_updates")), 3001u);
    std::vector<Cycles> line_ends;
    for (const ConsoleByte& b : board().console_bytes())
        if (b.byte == '\n') line_ends.push_back(b.time);
    ASSERT_EQ(line_ends.size(), 3u);
    for (std::size_t i = 0; i + 1 < line_ends.size(); ++i) {
        EXPECT_GE(line_ends[i + 1] - line_ends[i] + 16, seconds(1)) << "line " << i + 2;
        EXPECT_LE(line_ends[i + 1] - line_ends[i], seconds(1) + 16) << "line " << i + 2;
    }
    EXPECT_EQ(diagnostics(), "");
}

TW_INSTANTIATE_BUILDS(TimerTick);
TW_INSTANTIATE_BUILDS(TimerIrq);

}  // namespace
}  // namespace tw::test
