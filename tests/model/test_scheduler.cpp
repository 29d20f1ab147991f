// The event queue that the models share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "time/scheduler.h"

namespace tw {
namespace {

class SchedulerTest : public ::testing::Test {
protected:
    Scheduler::Callback log(std::string name) {
        return [this, name] { fired.push_back(name + "@" + std::to_string(time.now())); };
    }
    Scheduler time;
    std::vector<std::string> fired;
};

TEST_F(SchedulerTest, FiresInTimeOrderWithTiesInSchedulingOrder) {
    time.at(300, log("c"));
    time.at(100, log("a"));
    time.at(300, log("d"));
    time.at(200, log("b"));
    time.advance_to(250);
    EXPECT_EQ(fired, (std::vector<std::string>{"a@100", "b@200"}));
    EXPECT_EQ(time.now(), 250u);
    time.advance(50);
    EXPECT_EQ(fired, (std::vector<std::string>{"a@100", "b@200", "c@300", "d@300"}));
}

TEST_F(SchedulerTest, CancelledEventNeverFires) {
    const auto keep = time.at(10, log("keep"));
    const auto drop = time.at(5, log("drop"));
    time.cancel(drop);
    EXPECT_FALSE(time.pending(drop));
    EXPECT_EQ(time.due(drop), kNever);
    EXPECT_EQ(time.next_due(), 10u);
    time.advance(100);
    time.cancel(keep);  // already fired: nothing happens
    EXPECT_EQ(fired, (std::vector<std::string>{"keep@10"}));
    EXPECT_EQ(time.next_due(), kNever);
}

TEST_F(SchedulerTest, EventsScheduleEventsThatFireInTheSameAdvance) {
    time.at(100, [this] {
        time.after(0, log("now"));
        time.after(50, log("later"));
        time.after(500, log("beyond"));
    });
    time.at(120, log("other"));
    time.advance_to(200);
    EXPECT_EQ(fired, (std::vector<std::string>{"now@100", "other@120", "later@150"}));
    EXPECT_EQ(time.next_due(), 600u);
}

TEST_F(SchedulerTest, TimeNeverMovesBack) {
    time.advance_to(1000);
    const auto id = time.at(10, log("late"));  // in the past: due now
    EXPECT_EQ(time.due(id), 1000u);
    time.advance_to(500);
    EXPECT_EQ(time.now(), 1000u);
    EXPECT_EQ(fired, (std::vector<std::string>{"late@1000"}));
}

TEST(SchedulerUnits, EightMillionCyclesASecond) {
    EXPECT_EQ(seconds(2), 16'000'000u);
    EXPECT_EQ(milliseconds(5), 40'000u);
    EXPECT_EQ(microseconds(90), 720u);
}

}  // namespace
}  // namespace tw
