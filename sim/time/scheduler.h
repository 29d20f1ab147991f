// Virtual board time and the queue of peripheral events.
//
// Board time counts in fine steps, kFinePerCycle of them to a cycle of the
// 8 MHz reset clock: 20.16 GHz, so that a cycle of every clock the tree
// gives from SYSCLK = 8 MHz x n/2 (n up to 16, but for 11 and 13) and its
// prescalers is a whole number of steps, and a board-day adds up with no
// drift. Most of the emulator thinks in `Cycles` of the 8 MHz clock: now()
// is the cycle under way, and a time in cycles is its first step. The core
// charges its own cycles at the rate the clock tree gives (core_period()).
//
// Peripherals schedule their own events (a frame finished shifting out, a
// bus byte clocked through) and the board advances time as the CPU
// executes; events fire in time order, each one seeing now equal to its own
// due time.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace tw {

using Cycles = std::uint64_t;  // cycles of the 8 MHz reset clock
using Fine = std::uint64_t;    // fine steps of board time

inline constexpr Cycles kCoreHz = 8'000'000;
inline constexpr Cycles kNever = std::numeric_limits<Cycles>::max();
inline constexpr Fine kFinePerCycle = 2520;
inline constexpr Fine kFineHz = kCoreHz * kFinePerCycle;

constexpr Cycles microseconds(Cycles us) {
    return us * (kCoreHz / 1'000'000);
}
constexpr Cycles milliseconds(Cycles ms) {
    return ms * (kCoreHz / 1'000);
}
constexpr Cycles seconds(Cycles s) {
    return s * kCoreHz;
}
// A time in cycles as fine steps (kNever stays never).
constexpr Fine to_fine(Cycles c) {
    return c >= kNever / kFinePerCycle ? kNever : c * kFinePerCycle;
}
// The cycle a fine time falls in, and the first cycle that starts at or after it.
constexpr Cycles cycle_of(Fine f) {
    return f / kFinePerCycle;
}
constexpr Cycles cycle_after(Fine f) {
    return f == kNever ? kNever : (f + kFinePerCycle - 1) / kFinePerCycle;
}
// One period of a clock of `hz`, in fine steps, rounded to the nearest.
constexpr Fine fine_period(std::uint64_t hz) {
    return hz ? (kFineHz + hz / 2) / hz : kNever;
}

class Scheduler {
public:
    using Callback = std::function<void()>;

    // Handle of a scheduled event; 0 is never a live event.
    using EventId = std::uint64_t;

    Cycles now() const { return cycle_of(now_); }
    Fine now_fine() const { return now_; }

    EventId at(Cycles when, Callback callback) { return at_fine(to_fine(when), std::move(callback)); }
    EventId after(Cycles delay, Callback callback) { return at_fine(now_ + to_fine(delay), std::move(callback)); }
    EventId at_fine(Fine when, Callback callback);

    // Cancelling an event that already fired or was never scheduled does nothing.
    void cancel(EventId id);
    bool pending(EventId id) const;
    // Due time of a pending event (the first cycle starting at or after
    // it), kNever otherwise.
    Cycles due(EventId id) const { return cycle_after(due_fine(id)); }
    Fine due_fine(EventId id) const;

    // Earliest pending event, kNever when the queue is empty: advancing to
    // next_due() fires it.
    Cycles next_due() const { return cycle_after(head_); }
    Fine next_due_fine() const { return head_; }

    // Moves time forward to `target`, firing every event due on the way.
    // Time never moves back: a target in the past only fires what is due now.
    // Inline for the common case of nothing due (the core calls it per block).
    void advance_to(Cycles target) { advance_to_fine(to_fine(target)); }
    void advance(Cycles delta) { advance_to_fine(now_ + to_fine(delta)); }
    void advance_to_fine(Fine target) {
        if (target < now_) target = now_;
        if (target < head_) {
            now_ = target;
            return;
        }
        fire_to(target);
    }
    // advance_to where no event is due by `target` (true); else nothing moves.
    bool advance_quietly(Fine target) {
        if (target < now_) return true;
        if (target >= head_) return false;
        now_ = target;
        return true;
    }
    // Moves time on by `count` cycles of the core.
    void advance_core(std::uint64_t count) { advance_to_fine(now_ + count * core_period_); }
    // While events fire on the way to a target, one of them may move it
    // (the core's clock changed under the cycles it was charging).
    void retarget(Fine target) { target_ = target; }

    // The core's clock: one of its cycles in fine steps (the reset clock's
    // from power-up), and the core cycles counted since power-up, each clock
    // change counted from the time it took effect.
    Fine core_period() const { return core_period_; }
    std::uint64_t core_cycles() const { return core_base_ + (now_ - core_base_time_) / core_period_; }
    // Where core cycle `count` begins, under the clock as it is.
    Fine core_cycle_time(std::uint64_t count) const { return core_base_time_ + (count - core_base_) * core_period_; }
    // The clock changes now; those listening hear it after the change.
    void set_core_period(Fine period);
    void on_core_clock(std::function<void()> listener) { core_listeners_.push_back(std::move(listener)); }

private:
    struct Key {
        Fine when;
        EventId id;  // ties fire in scheduling order
        auto operator<=>(const Key&) const = default;
    };

    struct Event {
        Key key;
        Callback callback;
    };

    void fire_to(Fine target);
    std::vector<Event>::const_iterator find(EventId id) const;
    void update_head() { head_ = queue_.empty() ? kNever : queue_.front().key.when; }

    Fine now_ = 0;
    Fine head_ = kNever;  // the queue's earliest due time, kept with the queue
    Fine target_ = 0;     // of the advance under way
    EventId next_id_ = 1;
    Fine core_period_ = kFinePerCycle;
    std::uint64_t core_base_ = 0;
    Fine core_base_time_ = 0;
    std::vector<std::function<void()>> core_listeners_;
    // Pending events in firing order. The models keep a handful pending at a
    // time: a sorted array costs no allocation per event, as a tree would.
    std::vector<Event> queue_;
};

}  // namespace tw
