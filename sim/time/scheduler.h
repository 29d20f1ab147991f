// Virtual board time and the queue of peripheral events.
//
// Time counts CPU cycles of the 8 MHz core. Peripherals schedule their own
// events (a frame finished shifting out, a bus byte clocked through) and the
// board advances time as the CPU executes; events fire in time order, each
// one seeing now() equal to its own due time.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace tw {

using Cycles = std::uint64_t;

inline constexpr Cycles kCoreHz = 8'000'000;
inline constexpr Cycles kNever = std::numeric_limits<Cycles>::max();

constexpr Cycles microseconds(Cycles us) {
    return us * (kCoreHz / 1'000'000);
}
constexpr Cycles milliseconds(Cycles ms) {
    return ms * (kCoreHz / 1'000);
}
constexpr Cycles seconds(Cycles s) {
    return s * kCoreHz;
}

class Scheduler {
public:
    using Callback = std::function<void()>;

    // Handle of a scheduled event; 0 is never a live event.
    using EventId = std::uint64_t;

    Cycles now() const { return now_; }

    EventId at(Cycles when, Callback callback);
    EventId after(Cycles delay, Callback callback) { return at(now_ + delay, std::move(callback)); }

    // Cancelling an event that already fired or was never scheduled does nothing.
    void cancel(EventId id);
    bool pending(EventId id) const;
    // Due time of a pending event, kNever otherwise.
    Cycles due(EventId id) const;

    // Earliest pending event, kNever when the queue is empty.
    Cycles next_due() const { return head_; }

    // Moves time forward to `target`, firing every event due on the way.
    // Time never moves back: a target in the past only fires what is due now.
    // Inline for the common case of nothing due (the core calls it per block).
    void advance_to(Cycles target) {
        if (target < now_) target = now_;
        if (target < head_) {
            now_ = target;
            return;
        }
        fire_to(target);
    }
    void advance(Cycles delta) { advance_to(now_ + delta); }
    // advance_to where no event is due by `target` (true); else nothing moves.
    bool advance_quietly(Cycles target) {
        if (target < now_) return true;
        if (target >= head_) return false;
        now_ = target;
        return true;
    }

private:
    struct Key {
        Cycles when;
        EventId id;  // ties fire in scheduling order
        auto operator<=>(const Key&) const = default;
    };

    struct Event {
        Key key;
        Callback callback;
    };

    void fire_to(Cycles target);
    std::vector<Event>::const_iterator find(EventId id) const;
    void update_head() { head_ = queue_.empty() ? kNever : queue_.front().key.when; }

    Cycles now_ = 0;
    Cycles head_ = kNever;  // the queue's earliest due time, kept with the queue
    EventId next_id_ = 1;
    // Pending events in firing order. The models keep a handful pending at a
    // time: a sorted array costs no allocation per event, as a tree would.
    std::vector<Event> queue_;
};

}  // namespace tw
