#include "time/scheduler.h"

#include <algorithm>
#include <iterator>

namespace tw {

Scheduler::EventId Scheduler::at(Cycles when, Callback callback) {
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

Cycles Scheduler::due(EventId id) const {
    const auto it = find(id);
    return it == queue_.end() ? kNever : it->key.when;
}

void Scheduler::fire_to(Cycles target) {
    if (target < now_) target = now_;
    // An event may schedule further events, even ones due before `target`:
    // take the queue's head afresh each round.
    while (!queue_.empty() && queue_.front().key.when <= target) {
        Event event = std::move(queue_.front());
        queue_.erase(queue_.begin());
        update_head();
        if (event.key.when > now_) now_ = event.key.when;
        event.callback();
    }
    update_head();
    if (target > now_) now_ = target;
}

}  // namespace tw
