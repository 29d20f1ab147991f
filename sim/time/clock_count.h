// The cycles of one clock (a bus clock, a timer clock) counted in board
// time: cycle n begins at time_of(n), a period after cycle n - 1 began.
//
// A model that counts on a clock keeps its instants as cycle numbers and
// asks this for the board time of each; when the clock's rate changes, the
// cycle under way at that instant keeps its old length and every cycle
// after it takes the new one, so an event asked for at cycle n is then due
// at the new time_of(n) and nothing drifts across any number of changes.
#pragma once

#include <cstdint>

#include "time/scheduler.h"

namespace tw {

class ClockCount {
public:
    explicit ClockCount(Fine period = kFinePerCycle) : period_(period) {}

    Fine period() const { return period_; }

    // The cycle under way at `t` (the last that began at or before it). For
    // a `t` before the last change, only the cycle under way at that change
    // is told (the one that began before it).
    std::uint64_t cycle_at(Fine t) const {
        if (t < base_time_) return base_cycle_ - 1;
        return base_cycle_ + (t - base_time_) / period_;
    }
    // The first cycle that begins at or after `t`.
    std::uint64_t cycle_from(Fine t) const {
        if (t <= base_time_) return base_cycle_;
        return base_cycle_ + (t - base_time_ + period_ - 1) / period_;
    }
    // Where cycle `n` begins (n from the one under way at the last change on).
    Fine time_of(std::uint64_t n) const {
        if (n < base_cycle_) return base_time_ - (base_cycle_ - n) * previous_period_;
        return base_time_ + (n - base_cycle_) * period_;
    }

    // The clock runs at `period` from `now` on: the cycle under way ends at
    // its old length (where one begins right now, it is the first of the
    // new length). True when the rate changed.
    bool set_period(Fine now, Fine period) {
        if (period == period_ || period == 0) return false;
        // Changed again before the new length began: it begins there still.
        if (now > base_time_) {
            const std::uint64_t under_way = cycle_at(now);
            const bool on_edge = time_of(under_way) == now;
            const Fine next = on_edge ? now : time_of(under_way + 1);
            base_cycle_ = on_edge ? under_way : under_way + 1;
            base_time_ = next;
            previous_period_ = period_;
        }
        period_ = period;
        return true;
    }

private:
    Fine period_;
    Fine previous_period_ = kFinePerCycle;
    std::uint64_t base_cycle_ = 0;  // a cycle that begins at base_time_ ...
    Fine base_time_ = 0;            // ... from which on every one lasts period_
};

}  // namespace tw
