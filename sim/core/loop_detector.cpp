#include "core/loop_detector.h"

#include <algorithm>

namespace tw {

std::optional<LoopDetector::Round> LoopDetector::on_block(std::uint32_t address, std::uint32_t size, std::uint64_t now,
                                                          std::uint64_t instructions) {
    const std::uint32_t previous = previous_;
    previous_ = address;
    if (head_ && address == *head_) {
        last_round_ = blocks_;
        blocks_.assign(1, {address, size});
        const LoopRoundCost cost{now - round_now_, instructions - round_instructions_};
        round_now_ = now;
        round_instructions_ = instructions;
        if (never_.count(address)) return std::nullopt;
        if (auto it = backoff_.find(address); it != backoff_.end() && it->second.wait > 0) {
            --it->second.wait;
            return std::nullopt;
        }
        return Round{address, cost};
    }
    if (address <= previous || !head_ || blocks_.size() >= kMaxBlocks) {
        // A backward branch: a new head. (Also the very first block, and
        // a round too long to be worth a try.)
        head_ = address;
        round_now_ = now;
        round_instructions_ = instructions;
        blocks_.assign(1, {address, size});
        last_round_.clear();
        return std::nullopt;
    }
    blocks_.push_back({address, size});
    return std::nullopt;
}

bool LoopDetector::same_path(const LoopSkip& skip) const {
    std::size_t step = 0;
    for (const Block& b : last_round_) {
        if (step == skip.round.size() || skip.round[step].pc != b.address) return false;
        std::uint32_t covered = 0;
        while (covered < b.size && step < skip.round.size() && skip.round[step].pc == b.address + covered)
            covered += skip.round[step++].size;
        if (covered != b.size) return false;
    }
    return !last_round_.empty() && step == skip.round.size();
}

void LoopDetector::tried(std::uint32_t head, const LoopSkip& skip) {
    if (skip.rounds > 0) {
        // Applied: the next round starts after the skipped ones.
        round_now_ += skip.cycles;
        round_instructions_ += skip.instructions;
        backoff_.erase(head);
    } else if (skip.never) {
        never_.insert(head);
    } else {
        Backoff& b = backoff_[head];
        b.penalty = std::min(b.penalty ? 2 * b.penalty : 1u, 1024u);
        b.wait = b.penalty;
    }
}

void LoopDetector::forget() {
    never_.clear();
    backoff_.clear();
    head_.reset();
    blocks_.clear();
    last_round_.clear();
}

}  // namespace tw
