// The run loop itself, as the command line and the GDB server use it: slices
// up to the end, a stuck core ending the run unless a reset is to come, a
// party holding the board still, and a stop asked for between slices.
#include "board/run_loop.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

// Holds the board for its first `holds` turns, and counts what it is asked.
class Holder : public RunLoop::Party {
public:
    explicit Holder(Board& board, int holds) : board_(board), holds_left_(holds) {}
    void serve() override { ++served_; }
    bool holds() const override { return holds_left_ > 0; }
    void wait(std::chrono::milliseconds) override {
        held_at_.push_back(board_.time().now());
        --holds_left_;
    }
    int served_ = 0;
    std::vector<Cycles> held_at_;

private:
    Board& board_;
    int holds_left_;
};

TEST(RunLoop, RunsToTheEndWhileAPartyThatHeldTheBoardSawTimeStandStill) {
    Board board;
    board.load(image_path("release"));
    RunControl control(board);
    RunLoop loop(control, {seconds(2) + 5, false, {}});
    Holder holder(board, 3);
    loop.add(holder);
    const RunLoop::Outcome o = loop.run();
    EXPECT_EQ(o.end, RunLoop::End::TimeUp);
    // The end, to the instruction that crosses it.
    EXPECT_GE(board.time().now(), seconds(2) + 5);
    EXPECT_LT(board.time().now(), seconds(2) + 5 + 16);
    EXPECT_EQ(holder.held_at_, (std::vector<Cycles>{0, 0, 0}));
    EXPECT_GE(holder.served_, 3 + 3) << "served while held and between slices";
    EXPECT_NE(board.console_text().find("RTC time is: 0:0:1"), std::string::npos) << board.console_text();
}

TEST(RunLoop, AStuckCoreEndsTheRunUnlessAResetIsToCome) {
    struct Case {
        std::vector<Cycles> resets;
        StopReason reason;
    };
    for (const Case& c : {Case{{}, StopReason::Parked}, Case{{milliseconds(300)}, StopReason::Parked}}) {
        Board board;
        board.load(image_path("release", "main-returns"));
        for (const Cycles at : c.resets) board.schedule_reset(at);
        RunControl control(board);
        RunLoop loop(control, {seconds(100), false, {}});
        const RunLoop::Outcome o = loop.run();
        ASSERT_EQ(o.end, RunLoop::End::Stuck);
        EXPECT_EQ(o.stuck.reason, c.reason) << o.stuck.detail;
        // It ends within the slice it parked in, past the last reset.
        const Cycles last = c.resets.empty() ? 0 : c.resets.back();
        EXPECT_GT(board.time().now(), last);
        EXPECT_LE(board.time().now(), last + RunLoop::kFastSlice + milliseconds(1));
        EXPECT_EQ(board.next_reset(), kNever) << "every reset made";
    }
}

TEST(RunLoop, AStopAskedForEndsTheRunBetweenTwoSlices) {
    Board board;
    board.load(image_path("release"));
    RunControl control(board);
    int asked = 0;
    RunLoop loop(control, {seconds(100), false, [&asked] { return ++asked > 2; }});
    EXPECT_EQ(loop.run().end, RunLoop::End::Stopped);
    EXPECT_GE(board.time().now(), 2 * RunLoop::kFastSlice);
    EXPECT_LT(board.time().now(), 2 * RunLoop::kFastSlice + 16) << "two slices ran, and no more";
}

}  // namespace
}  // namespace tw::test
