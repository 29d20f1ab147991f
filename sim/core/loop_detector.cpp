#include "core/loop_detector.h"

#include <algorithm>

namespace tw {

LoopDetector::Head& LoopDetector::state(std::uint32_t head) {
    if (head_ && head == *head_) {
        if (!current_) current_ = &heads_[head];
        return *current_;
    }
    return heads_[head];
}

std::uint16_t LoopDetector::registers(const Round& round, const LoopMemory& memory) {
    return loop_registers(round.head, memory, last_round().view(), &paths_);
}

LoopSkip& LoopDetector::skip(const Round& round, const LoopState& start, const LoopMemory& memory,
                             std::uint64_t budget_cycles) {
    LoopSkip& s = answer_;
    skip_loop(s, round.head, start, memory, round.cost, budget_cycles, last_round().view(), &paths_);
    if (s.rounds > 0 && !same_path(s)) {
        clear_skip(s, start);
        s.reason = "the round ran another path than the one analysed";
    }
    return s;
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
        wait_a_round_ = skip.budget_spent && !event_passed && head_ && *head_ == head;
    } else if (skip.never) {
        h.never = true;
    } else if (skip.transient && ++transient_ < 2) {
        // The loop's last round or an event within this one: the next
        // round may be tried at once. A second such refusal in a row means
        // the round did not leave after all (it changes path every round).
    } else {
        h.penalty = std::min(h.penalty ? 2 * h.penalty : 1u, 1024u);
        h.wait = h.penalty;
    }
}

void LoopDetector::forget() {
    heads_.clear();
    current_ = nullptr;
    transient_ = 0;
    wait_a_round_ = false;
    paths_.clear();
    head_.reset();
    rounds_[0].size = rounds_[1].size = 0;
}

}  // namespace tw
