// Spots loops in the stream of block starts the core reports, and says when
// a fast-forward (core/loop_skip.h) is worth trying there.
//
// A loop head is the target of a backward branch (to a block before, or
// into the block that branched). Once the core has come back to it with
// nothing else taking its place, one whole round has run: the state is then
// at the start of a round that follows a completed one (what
// skip_loop asks for), and the round's cost in cycles and instructions is
// the difference of the counters between the two arrivals. Refusals are not
// retried every round: a refusal of the code itself lasts until the code
// changes, any other makes the detector wait 1, 2, 4 ... up to 1024 rounds,
// except one that says the loop ends in this round or an event is due
// within it (the next such refusal in a row at the same head waits too). A
// skip that the budget cut short before an event makes the next round wait
// (while the core stays in the loop): the event most often ends the loop in
// that round.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/loop_skip.h"

namespace tw {

class LoopDetector {
public:
    struct Round {
        std::uint32_t head;
        LoopRoundCost cost;  // of the round that just ended
    };

    // Each block start as the core runs it (`size` in bytes), with the board
    // time and the instruction count once the block's own cost is counted.
    // Returns the head when a round of a loop has just ended and a skip may
    // be tried from the state the core is in now.
    std::optional<Round> on_block(std::uint32_t address, std::uint32_t size, std::uint64_t now,
                                  std::uint64_t instructions);

    // skip_loop for the round just offered, with that round's blocks for the
    // way its branches go and the paths decoded before; nothing skipped
    // unless the path analysed is the one the round ran.
    // The registers (bit n: rn) that skip() reads of its start for this
    // round's path: the others may be left 0 there, and come back unchanged.
    std::uint16_t registers(const Round& round, const LoopMemory& memory);

    // The answer lives in the detector until the next try.
    LoopSkip& skip(const Round& round, const LoopState& start, const LoopMemory& memory, std::uint64_t budget_cycles);

    // Whether the round that just ended ran the very instructions of the
    // skip's path, so its cost is the cost of each skipped round.
    bool same_path(const LoopSkip& skip) const;

    // What came of the try at `head`; a skip passed here has been applied
    // (time and instruction count moved on by its cycles and instructions).
    // `event_passed`: the event that cut the skip short fell inside its last
    // round (which made no access after it), so the next round sees it.
    void tried(std::uint32_t head, const LoopSkip& skip, bool event_passed = false);

    // The code changed: refusals for good and decoded paths are void.
    void forget();

private:
    struct Head {
        unsigned penalty = 0;  // rounds waited after the last refusal; doubles with each
        unsigned wait = 0;     // rounds still to wait
        bool never = false;
    };
    static constexpr std::size_t kMaxBlocks = 16;  // a longer round is no loop worth a try

    Head& state(std::uint32_t head);

    std::optional<std::uint32_t> head_;
    Head* current_ = nullptr;    // the state of head_, once one of its rounds has ended
    unsigned transient_ = 0;     // refusals in a row at head_ that said the loop ends or an event is due
    bool wait_a_round_ = false;  // the next round of head_ follows a skip an event cut short
    std::uint64_t round_now_ = 0, round_instructions_ = 0;
    std::uint32_t previous_ = 0, previous_end_ = 0;  // the block before: start, end
    // The round under way and the one before it, swapped at each arrival
    // (kept in place: this runs at every block).
    struct Blocks {
        std::array<LoopBlock, kMaxBlocks> items{};
        std::size_t size = 0;
        void push_back(const LoopBlock& b) { items[size++] = b; }
        std::span<const LoopBlock> view() const { return {items.data(), size}; }
    };
    std::array<Blocks, 2> rounds_{};
    unsigned under_way_ = 0;  // index into rounds_; the other is the last round
    Blocks& blocks() { return rounds_[under_way_]; }
    const Blocks& last_round() const { return rounds_[under_way_ ^ 1u]; }
    std::unordered_map<std::uint32_t, Head> heads_;
    LoopPathCache paths_;
    LoopSkip answer_;  // its lists keep their room from try to try
};

// Inline: it runs at every block the core enters.
inline std::optional<LoopDetector::Round> LoopDetector::on_block(std::uint32_t address, std::uint32_t size,
                                                                 std::uint64_t now, std::uint64_t instructions) {
    const std::uint32_t previous = previous_, previous_end = previous_end_;
    previous_ = address;
    previous_end_ = address + size;
    if (head_ && address == *head_) {
        under_way_ ^= 1u;
        blocks().size = 0;
        blocks().push_back({address, size});
        const LoopRoundCost cost{now - round_now_, instructions - round_instructions_};
        round_now_ = now;
        round_instructions_ = instructions;
        Head& h = state(address);
        if (h.never) return std::nullopt;
        if (wait_a_round_) {
            wait_a_round_ = false;
            return std::nullopt;
        }
        if (h.wait > 0) {
            --h.wait;
            return std::nullopt;
        }
        return Round{address, cost};
    }
    if (address <= previous || address < previous_end || !head_ || blocks().size >= kMaxBlocks) {
        // A backward branch (to the block before or into it, where its
        // last instruction branched from): a new head. (Also the very
        // first block, and a round too long to be worth a try.)
        head_ = address;
        current_ = nullptr;
        transient_ = 0;
        wait_a_round_ = false;
        round_now_ = now;
        round_instructions_ = instructions;
        blocks().size = 0;
        blocks().push_back({address, size});
        rounds_[under_way_ ^ 1u].size = 0;
        return std::nullopt;
    }
    blocks().push_back({address, size});
    return std::nullopt;
}

}  // namespace tw
