#include "time/scheduler.h"

namespace tw {

Scheduler::EventId Scheduler::at(Cycles when, Callback callback) {
    if (when < now_) when = now_;
    const EventId id = next_id_++;
    queue_.emplace(Key{when, id}, std::move(callback));
    due_by_id_.emplace(id, when);
    if (when < head_) head_ = when;
    return id;
}

void Scheduler::cancel(EventId id) {
    const auto it = due_by_id_.find(id);
    if (it == due_by_id_.end()) return;
    queue_.erase(Key{it->second, id});
    due_by_id_.erase(it);
    update_head();
}

bool Scheduler::pending(EventId id) const { return due_by_id_.contains(id); }

Cycles Scheduler::due(EventId id) const {
    const auto it = due_by_id_.find(id);
    return it == due_by_id_.end() ? kNever : it->second;
}

void Scheduler::fire_to(Cycles target) {
    if (target < now_) target = now_;
    // An event may schedule further events, even ones due before `target`:
    // take the queue's head afresh each round.
    while (!queue_.empty() && queue_.begin()->first.when <= target) {
        auto node = queue_.extract(queue_.begin());
        due_by_id_.erase(node.key().id);
        update_head();
        if (node.key().when > now_) now_ = node.key().when;
        node.mapped()();
    }
    update_head();
    if (target > now_) now_ = target;
}

}  // namespace tw
