// The event queue that the models share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "time/clock_count.h"
#include "time/scheduler.h"

namespace tw {
namespace {

// The callbacks from log write down their name and the time read when they fire, not when they
// were scheduled, so one string shows both order and moment. The name is captured by value because
// the callback outlives the call that made it.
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

// A cancelled id can still be asked about: it is not pending and its due time is kNever. The same
// kNever from next_due means an empty queue.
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

// The event at 100 adds others at 100, 150 and 600 while advance_to(200) is running. The first two
// fall within the limit and fire in the same call, merged in time order with the one at 120.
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

// Time 10 is raised to the current 1000. advance_to(500) then fires the event without setting the
// clock back.
TEST_F(SchedulerTest, TimeNeverMovesBack) {
    time.advance_to(1000);
    const auto id = time.at(10, log("late"));  // in the past: due now
    EXPECT_EQ(time.due(id), 1000u);
    time.advance_to(500);
    EXPECT_EQ(time.now(), 1000u);
    EXPECT_EQ(fired, (std::vector<std::string>{"late@1000"}));
}

// Many events in any order, some cancelled, some cancelling others as they
// fire: they fire by due time, ties in scheduling order, each once.
TEST_F(SchedulerTest, ManyEventsFireInOrderWhateverOrderTheyCameIn) {
    std::vector<std::pair<Cycles, int>> expected;  // (due, scheduling order) of those that fire
    std::vector<Scheduler::EventId> ids;
    std::vector<int> order;
    std::uint32_t seed = 12345;
    // The comma steps the seed first and then yields 15 of its upper bits. The fixed seed makes
    // each run the same.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (int i = 0; i < 300; ++i) {
        const Cycles when = next() % 97;  // many ties
        ids.push_back(time.at(when, [&order, i] { order.push_back(i); }));
        expected.push_back({when, i});
    }
    // Every seventh cancelled now; the event of each fifth cancels the one after it.
    std::vector<bool> gone(300, false);
    for (int i = 0; i < 300; i += 7) {
        time.cancel(ids[static_cast<std::size_t>(i)]);
        gone[static_cast<std::size_t>(i)] = true;
    }
    for (int i = 5; i + 1 < 300; i += 5) {
        if (gone[static_cast<std::size_t>(i)]) continue;
        // Must be read before the cancel below, after which due would return kNever.
        const Cycles when = time.due(ids[static_cast<std::size_t>(i)]);
        const Scheduler::EventId victim = ids[static_cast<std::size_t>(i + 1)];
        time.cancel(ids[static_cast<std::size_t>(i)]);
        ids[static_cast<std::size_t>(i)] = time.at(when, [this, &order, i, victim] {
            order.push_back(i);
            time.cancel(victim);
        });
        // 1000 + i sorts after every original number (0 to 299) on the same cycle and keeps the
        // replacements in their own order. The old entry is marked -1 so that the replay skips it.
        expected.push_back({when, 1000 + i});  // now scheduled after all the others
        expected[static_cast<std::size_t>(i)].second = -1;
    }
    std::stable_sort(expected.begin(), expected.end());
    time.advance_to(200);
    std::vector<int> want;
    std::vector<bool> cancelled = gone;
    // Replays the sorted list by hand. A cancel counts only if the victim comes later: when 5 and
    // 6 are due on the same cycle, 6 goes first, as 5 was scheduled again and ranks 1005.
    for (const auto& [when, n] : expected) {
        if (n < 0) continue;
        const int i = n >= 1000 ? n - 1000 : n;
        if (cancelled[static_cast<std::size_t>(i)]) continue;
        want.push_back(i);
        if (n >= 1000) cancelled[static_cast<std::size_t>(i + 1)] = true;
    }
    EXPECT_EQ(order, want);
    EXPECT_EQ(time.next_due(), kNever);
}

// Eight cycles make a microsecond, so 90 of them are 720.
TEST(SchedulerUnits, EightMillionCyclesASecond) {
    EXPECT_EQ(seconds(2), 16'000'000u);
    EXPECT_EQ(milliseconds(5), 40'000u);
    EXPECT_EQ(microseconds(90), 720u);
}

// Board time in fine steps under the 8 MHz cycles most models count in:
// an event between two cycles is due at the next one (advancing there fires
// it) and is seen in the cycle it falls in; the core's cycles count on
// across a change of its clock; an event may move the target of the
// advance that fires it.
TEST_F(SchedulerTest, FineStepsBetweenCyclesAndTheCoreClock) {
    const Fine between = 10 * kFinePerCycle + kFinePerCycle / 3;
    time.at_fine(between, [this] { fired.push_back("a@" + std::to_string(time.now_fine())); });
    EXPECT_EQ(time.next_due(), 11u);
    time.advance_to(10);
    EXPECT_TRUE(fired.empty());
    time.advance_to(time.next_due());
    EXPECT_EQ(fired, (std::vector<std::string>{"a@" + std::to_string(between)}));
    EXPECT_EQ(time.now(), 11u);

    // 110 core cycles at 8 MHz, then the core at 72 MHz: 9 a cycle.
    time.advance_to(110);
    EXPECT_EQ(time.core_cycles(), 110u);
    time.set_core_period(fine_period(72'000'000));
    time.advance_core(900);
    EXPECT_EQ(time.now(), 210u);
    EXPECT_EQ(time.core_cycles(), 1010u);
    EXPECT_EQ(time.core_cycle_time(1019), to_fine(211));

    // An event half-way moves the advance's target on.
    time.at(300, [this] { time.retarget(to_fine(500)); });
    time.at(450, log("b"));
    time.advance_to(400);
    EXPECT_EQ(time.now(), 500u);
    EXPECT_EQ(fired.back(), "b@450");
}

// A clock's cycles in board time across changes of its rate: the cycle
// under way at a change ends at its old length, the next ones take the new.
TEST(ClockCountTest, TheCycleUnderWayKeepsItsLengthAndTheRestTakeTheNew) {
    ClockCount clock(100);
    EXPECT_EQ(clock.cycle_at(250), 2u);
    EXPECT_EQ(clock.cycle_from(250), 3u);
    EXPECT_EQ(clock.cycle_from(300), 3u);
    EXPECT_EQ(clock.time_of(3), 300u);

    EXPECT_FALSE(clock.set_period(250, 100)) << "the same rate changes nothing";
    EXPECT_TRUE(clock.set_period(250, 40));  // cycle 2 ends at 300, cycle 3 on last 40
    EXPECT_EQ(clock.cycle_at(299), 2u);
    EXPECT_EQ(clock.time_of(2), 200u);
    EXPECT_EQ(clock.time_of(3), 300u);
    EXPECT_EQ(clock.time_of(5), 380u);
    EXPECT_EQ(clock.cycle_at(379), 4u);
    EXPECT_EQ(clock.cycle_from(341), 5u);

    // Changed again before the new length began: it begins at 300 still.
    EXPECT_TRUE(clock.set_period(260, 10));
    EXPECT_EQ(clock.time_of(2), 200u);
    EXPECT_EQ(clock.time_of(4), 310u);

    // On an edge the cycle beginning there is the first at the new rate.
    EXPECT_TRUE(clock.set_period(310, 1000));
    EXPECT_EQ(clock.time_of(4), 310u);
    EXPECT_EQ(clock.time_of(5), 1310u);
    EXPECT_EQ(clock.cycle_at(1309), 4u);

    // No drift: a million changes there and back on edges add up exactly.
    ClockCount fast(kFinePerCycle);
    for (int n = 0; n < 1'000'000; ++n) {
        const Fine now = fast.time_of(static_cast<std::uint64_t>(3 * n));
        fast.set_period(now, n % 2 ? kFinePerCycle : fine_period(72'000'000));
    }
    EXPECT_EQ(fast.time_of(3'000'000), 500'000 * 3 * (kFinePerCycle + fine_period(72'000'000)));
}

}  // namespace
}  // namespace tw
