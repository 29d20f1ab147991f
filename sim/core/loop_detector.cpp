#include "core/loop_detector.h"

#include <algorithm>
#include <utility>

namespace tw {

LoopDetector::Head& LoopDetector::state(std::uint32_t head) {
    const bool current = has_head_ && head == head_address_;
    if (current && current_) return *current_;
    Recent& r = recent_[(head >> 1) % recent_.size()];
    if (!r.head || r.address != head) r = {head, &heads_[head]};  // the map's nodes stay put
    if (current) current_ = r.head;
    return *r.head;
}

std::optional<LoopDetector::Round> LoopDetector::arrive(std::uint32_t address, std::uint32_t size, std::uint64_t now,
                                                        std::uint64_t instructions, const void* entry, int adjust) {
    if (idle_) wake();
    under_way_ ^= 1u;
    blocks().size = 0;
    blocks().push_back({address, size});
    const LoopRoundCost cost{now - round_now_, instructions - round_instructions_};
    round_now_ = now;
    round_instructions_ = instructions;
    // The round measured began with the head entered as now; else its
    // cost is not that of the rounds to come.
    const bool same_entry = entry == head_entry_ && adjust == head_adjust_;
    head_entry_ = entry;
    head_adjust_ = adjust;
    Head& h = state(address);
    if (h.never) {
        idle_ = true;
        idle_route_ = nullptr;
        return std::nullopt;
    }
    if (!h.given_up.empty()) {
        const Blocks& route = last_round();
        const auto it = std::find(h.given_up.begin(), h.given_up.end(), route);
        if (it != h.given_up.end()) {
            idle_ = true;
            idle_route_ = &*it;
            idle_at_ = 1;
            return std::nullopt;
        }
    }
    if (wait_a_round_) {
        wait_a_round_ = false;
        return std::nullopt;
    }
    if (h.wait > 0) {
        --h.wait;
        return std::nullopt;
    }
    if (!same_entry) return std::nullopt;
    return Round{address, cost};
}

void LoopDetector::new_head(std::uint32_t address, std::uint32_t size, std::uint64_t now, std::uint64_t instructions,
                            const void* entry, int adjust) {
    head_address_ = address;
    has_head_ = true;
    headless_ = false;
    idle_ = false;
    idle_route_ = nullptr;
    head_entry_ = entry;
    head_adjust_ = adjust;
    current_ = nullptr;
    transient_ = 0;
    wait_a_round_ = false;
    round_now_ = now;
    round_instructions_ = instructions;
    blocks().size = 0;
    blocks().push_back({address, size});
    rounds_[under_way_ ^ 1u].size = 0;
    // A head met before that is given up on, whole or on a route: idle from
    // here, on the route it was given up on first (should the round keep
    // to another, its blocks so far are those of that route's start).
    const Head& h = state(address);
    if (h.never || !h.given_up.empty()) {
        idle_ = true;
        idle_route_ = h.never ? nullptr : &h.given_up.front();
        idle_at_ = 1;
    }
}

void LoopDetector::wake() {
    Blocks& b = blocks();
    b.size = 0;
    for (std::size_t i = 0; i < idle_at_; ++i) b.push_back(idle_route_->items[i]);
    idle_ = false;
    idle_route_ = nullptr;
}

std::uint16_t LoopDetector::registers(const Round& round, const LoopMemory& memory) {
    return loop_registers(round.head, memory, last_round().view(), &paths_);
}

LoopSkip& LoopDetector::skip(const Round& round, const LoopState& start, const LoopMemory& memory,
                             std::uint64_t budget_cycles, bool look_ahead) {
    LoopSkip& s = answer_;
    skip_loop(s, round.head, start, memory, round.cost, budget_cycles, last_round().view(), &paths_, look_ahead);
    if (s.rounds > 0 && !same_path(s)) {
        clear_skip(s, start);
        s.reason = "the round ran another path than the one analysed";
    }
    return s;
}

bool LoopDetector::resume(const Round& round, const LoopState& start, const LoopMemory& memory, std::uint64_t rounds) {
    if (!resume_loop(further_, answer_, rounds, round.head, start, memory, round.cost, last_round().view(), paths_) ||
        !same_path(further_))
        return false;
    std::swap(answer_, further_);
    return true;
}

bool LoopDetector::same_path(const LoopSkip& skip) const {
    std::size_t step = 0;
    for (const LoopBlock& b : last_round().view()) {
        if (step == skip.round.size() || skip.round[step].pc != b.address) return false;
        std::uint32_t covered = 0;
        while (covered < b.size && step < skip.round.size() && skip.round[step].pc == b.address + covered)
            covered += skip.round[step++].size;
        if (covered != b.size) return false;
    }
    return last_round().size != 0 && step == skip.round.size();
}

void LoopDetector::tried(std::uint32_t head, const LoopSkip& skip, bool event_passed) {
    Head& h = state(head);
    if (skip.rounds > 0) {
        // Applied: the next round starts after the skipped ones.
        round_now_ += skip.cycles;
        round_instructions_ += skip.instructions;
        h.penalty = h.wait = 0;
        transient_ = 0;
        // Cut short by an event still to come: the next round is the one
        // it may change (most often the flag waited for comes, and the
        // loop leaves), so the try waits for the round after it.
        wait_a_round_ = skip.budget_spent && !event_passed && has_head_ && head_address_ == head;
        h.refusals = 0;
    } else if (skip.never) {
        h.never = true;
    } else if (skip.transient && ++transient_ < 2) {
        // The loop's last round or an event within this one: the next
        // round may be tried at once. A second such refusal in a row means
        // the round did not leave after all (it changes path every round).
    } else {
        if (!skip.transient && !skip.for_now) hold_against_route(h);
        h.penalty = std::min(h.penalty ? 2 * h.penalty : 1u, 1024u);
        h.wait = h.penalty;
    }
}

void LoopDetector::hold_against_route(Head& h) {
    const Blocks& route = last_round();
    if (h.refusals > 0 && h.refused == route) {
        ++h.refusals;
    } else {
        h.refused = route;
        h.refusals = 1;
    }
    if (h.refusals < kRefusalsPerRoute) return;
    h.refusals = 0;
    if (h.given_up.size() == kRoutesGivenUp) {
        h.never = true;  // a head of many routes, none of them skippable
        return;
    }
    h.given_up.push_back(route);
}

void LoopDetector::after_unseen() {
    unseen_ = false;
    headless_ = true;
    has_head_ = false;
    has_call_ = false;
    idle_ = false;
    idle_route_ = nullptr;
}

void LoopDetector::forget() {
    unseen_ = false;
    quiet_ = false;
    headless_ = false;
    heads_.clear();
    recent_.fill({});
    current_ = nullptr;
    transient_ = 0;
    wait_a_round_ = false;
    paths_.clear();
    has_head_ = false;
    has_call_ = false;
    idle_ = false;
    idle_route_ = nullptr;
    rounds_[0].size = rounds_[1].size = 0;
}

}  // namespace tw
