// Pacing of board time to the wall clock: a paced run keeps its pace for
// weeks of board time, with no overflow on the way.
#include <gtest/gtest.h>

#include <chrono>

#include "time/wall_pacer.h"

namespace tw {
namespace {

using std::chrono::nanoseconds;

constexpr Cycles kWeek = 7ull * 24 * 3600;  // seconds

__extension__ using Wide = unsigned __int128;

// The exact wall offset, floored to whole nanoseconds, in 128-bit arithmetic.
nanoseconds reference(Cycles elapsed, Cycles hz) {
    const Wide ns = static_cast<Wide>(elapsed) * 1'000'000'000u / hz;
    return nanoseconds(static_cast<nanoseconds::rep>(ns));
}

TEST(WallPacer, DeadlinesStayExactForBoardTimesWeeksApart) {
    struct Case {
        Cycles hz, start, elapsed;
    };
    const Case cases[] = {
        {kCoreHz, 0, 0},
        {kCoreHz, 0, 1},
        {kCoreHz, 0, kCoreHz - 1},
        {kCoreHz, 0, 2305 * kCoreHz},           // below where a plain product overflowed
        {kCoreHz, 0, 2306 * kCoreHz + 3},       // just past it
        {kCoreHz, 12345, kWeek * kCoreHz + 7},  // a week in, from a start that is not 0
        {kCoreHz, 0, 5 * kWeek * kCoreHz},
        {kCoreHz, 0, 52 * kWeek * kCoreHz + kCoreHz / 3},
        {3'000'000, 99, 3 * kWeek * 3'000'000 + 2},  // a clock that does not divide a second evenly
        {72'000'000, 0, 4 * kWeek * 72'000'000 + 71'999'999},
    };
    const auto wall_start = WallPacer::Clock::time_point{} + std::chrono::hours(1);
    for (const auto& c : cases) {
        const WallPacer pacer(c.start, wall_start, c.hz);
        EXPECT_EQ(pacer.offset(c.start + c.elapsed), reference(c.elapsed, c.hz))
            << c.elapsed << " cycles at " << c.hz << " Hz";
        EXPECT_EQ(pacer.deadline(c.start + c.elapsed) - wall_start, reference(c.elapsed, c.hz));
    }
}

TEST(WallPacer, OneBoardSecondIsOneWallSecondAtEveryPointOfALongRun) {
    const WallPacer pacer(0, WallPacer::Clock::time_point{});
    for (const Cycles at : {Cycles{0}, 2305 * kCoreHz, 2306 * kCoreHz, kWeek * kCoreHz, 8 * kWeek * kCoreHz}) {
        EXPECT_EQ(pacer.offset(at + kCoreHz) - pacer.offset(at), std::chrono::seconds(1)) << at;
        EXPECT_EQ(pacer.offset(at + 1) - pacer.offset(at), nanoseconds(125)) << at;  // one 8 MHz cycle
    }
}

TEST(WallPacer, ABoardTimeBeforeTheStartIsDueAtTheStart) {
    const auto wall_start = WallPacer::Clock::now();
    const WallPacer pacer(1000, wall_start);
    EXPECT_EQ(pacer.deadline(10), wall_start);
    EXPECT_EQ(pacer.deadline(1000), wall_start);
}

}  // namespace
}  // namespace tw
