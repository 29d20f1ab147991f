// Pacing of board time to the wall clock for --realtime runs.
//
// The wall deadline of a board time is computed from whole board seconds
// and the cycles left over, so that no intermediate product overflows: a
// run paced for weeks (or centuries) keeps its pace to the nanosecond.
#pragma once

#include <chrono>

#include "time/scheduler.h"

namespace tw {

class WallPacer {
public:
    using Clock = std::chrono::steady_clock;

    WallPacer(Cycles board_start, Clock::time_point wall_start, Cycles hz = kCoreHz)
        : board_start_(board_start), wall_start_(wall_start), hz_(hz) {}

    // Wall time elapsed when `board_now` has been reached on a paced run.
    std::chrono::nanoseconds offset(Cycles board_now) const;
    // The wall time at which `board_now` is due.
    Clock::time_point deadline(Cycles board_now) const { return wall_start_ + offset(board_now); }
    // Sleeps until `board_now` is due (returns at once if it is past).
    void wait_for(Cycles board_now) const;

private:
    Cycles board_start_;
    Clock::time_point wall_start_;
    Cycles hz_;
};

}  // namespace tw
