#include "time/scheduler.h"

#include <algorithm>
#include <iterator>

namespace tw {

Scheduler::EventId Scheduler::at_fine(Fine when, Callback callback) {
    if (when < now_) when = now_;
    const EventId id = next_id_++;
    const Key key{when, id};
    // Most events go at or near the end: search from there.
    auto it = queue_.end();
    while (it != queue_.begin() && key < std::prev(it)->key) --it;
    queue_.insert(it, Event{key, std::move(callback)});
    if (when < head_) head_ = when;
    return id;
}

std::vector<Scheduler::Event>::const_iterator Scheduler::find(EventId id) const {
    return std::find_if(queue_.begin(), queue_.end(), [id](const Event& e) { return e.key.id == id; });
}

void Scheduler::cancel(EventId id) {
    const auto it = find(id);
    if (it == queue_.end()) return;
    queue_.erase(it);
    update_head();
}

bool Scheduler::pending(EventId id) const {
    return find(id) != queue_.end();
}

Fine Scheduler::due_fine(EventId id) const {
    const auto it = find(id);
    return it == queue_.end() ? kNever : it->key.when;
}

void Scheduler::set_core_period(Fine period) {
    if (period == core_period_ || period == 0) return;
    core_base_ = core_cycles();
    core_base_time_ = now_;
    core_period_ = period;
    for (const auto& listener : core_listeners_) listener();
}

void Scheduler::fire_to(Fine target) {
    if (target < now_) target = now_;
    const Fine outer = target_;  // of an advance this one is made in
    target_ = target;
    // An event may schedule further events, even ones due before the
    // target, or move the target: take both afresh each round.
    while (!queue_.empty() && queue_.front().key.when <= target_) {
        Event event = std::move(queue_.front());
        queue_.erase(queue_.begin());
        update_head();
        if (event.key.when > now_) now_ = event.key.when;
        event.callback();
    }
    update_head();
    if (target_ > now_) now_ = target_;
    target_ = outer;
}

}  // namespace tw
