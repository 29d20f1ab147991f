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
// within it (the next such refusal in a row at the same head waits too).
// A route (a head and the blocks of its round) refused a few times in a row
// for what the state of a peripheral or the debugger does not explain is
// tried no more until the code changes; while the core keeps to a route or
// a head given up on, only whether it keeps to it is followed. A
// skip that the budget cut short before an event makes the next round wait
// (while the core stays in the loop): the event most often ends the loop in
// that round. A head whose round of itself alone is given up on can go
// unseen (take_quiet): the core then tells only that a block went by
// (unseen), no round spanning it is offered, and the next backward branch
// makes a head, so that such a loop costs the core one store a round.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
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
    // `entry` and `adjust` tell how the core entered the block (its costed
    // block and the cycles its entry adjusts): a round measured from a head
    // entered otherwise than the last time is not offered.
    [[gnu::always_inline]] std::optional<Round> on_block(std::uint32_t address, std::uint32_t size, std::uint64_t now,
                                                         std::uint64_t instructions, const void* entry = nullptr,
                                                         int adjust = 0);

    // skip_loop for the round just offered, with that round's blocks for the
    // way its branches go and the paths decoded before; nothing skipped
    // unless the path analysed is the one the round ran.
    // The registers (bit n: rn) that skip() reads of its start for this
    // round's path: the others may be left 0 there, and come back unchanged.
    std::uint16_t registers(const Round& round, const LoopMemory& memory);

    // The answer lives in the detector until the next try. `look_ahead`:
    // see skip_loop (for a caller that may resume it).
    LoopSkip& skip(const Round& round, const LoopState& start, const LoopMemory& memory, std::uint64_t budget_cycles,
                   bool look_ahead = false);

    // The answer of skip() carried on to `rounds` (resumable_rounds) past
    // the events its rounds let fire, from the same start (resume_loop):
    // false (an analyser fault) leaves it as it was.
    bool resume(const Round& round, const LoopState& start, const LoopMemory& memory, std::uint64_t rounds);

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

    // A block ran that the detector is not told of: the round under way is
    // not one to try, and what comes next starts afresh. (One store: what
    // the core pays for a block take_quiet gave up on.)
    void unseen() { unseen_ = true; }
    // Whether the block just told is a head whose round of itself alone is
    // given up on (once: the answer is taken). The caller may tell the
    // detector of that block no more, only unseen() in its place: its
    // rounds would be no more than followed.
    bool take_quiet() { return std::exchange(quiet_, false); }

    // Tries refused at a route (a head and the blocks of its round) for
    // reasons the state of a peripheral does not explain, before that route
    // is tried no more.
    static constexpr unsigned kRefusalsPerRoute = 3;

private:
    static constexpr std::size_t kMaxBlocks = 16;  // a longer round is no loop worth a try
    struct Blocks {
        std::array<LoopBlock, kMaxBlocks> items{};
        std::size_t size = 0;
        void push_back(const LoopBlock& b) { items[size++] = b; }
        std::span<const LoopBlock> view() const { return {items.data(), size}; }
        bool operator==(const Blocks& o) const {
            return size == o.size &&
                   std::equal(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(size), o.items.begin());
        }
    };
    struct Head {
        unsigned penalty = 0;  // rounds waited after the last refusal; doubles with each
        unsigned wait = 0;     // rounds still to wait
        bool never = false;
        // The route refused last and how many times in a row; the routes
        // given up on (a head with more than a few is given up whole).
        Blocks refused;
        unsigned refusals = 0;
        std::vector<Blocks> given_up;
    };
    static constexpr std::size_t kRoutesGivenUp = 4;

    Head& state(std::uint32_t head);
    // A refusal of the round that just ended, counted against its route.
    void hold_against_route(Head& h);

    // A round has ended at the head: the round to try, if any.
    std::optional<Round> arrive(std::uint32_t address, std::uint32_t size, std::uint64_t now,
                                std::uint64_t instructions, const void* entry, int adjust);
    // A backward branch (to the block before or into it, where its last
    // instruction branched from), the very first block or a round too long.
    void new_head(std::uint32_t address, std::uint32_t size, std::uint64_t now, std::uint64_t instructions,
                  const void* entry, int adjust);
    // The round under way left the route given up on: its blocks so far
    // are kept from here on.
    void wake();
    // After blocks unseen: no head and no call; the next backward branch
    // makes one.
    [[gnu::noinline]] void after_unseen();

    std::uint32_t head_address_ = 0;
    bool has_head_ = false;
    bool unseen_ = false;    // unseen()
    bool quiet_ = false;     // take_quiet()
    bool headless_ = false;  // after unseen blocks: no head until a backward branch
    // The end of the block the last jump forward left: a jump back there
    // returns from a call (a leaf function after its caller) and keeps the head.
    bool has_call_ = false;
    std::uint32_t call_return_ = 0;
    // The head given up on whole (no route), or the rounds taking a route
    // given up on: only whether they keep to it is followed.
    bool idle_ = false;
    const Blocks* idle_route_ = nullptr;
    std::size_t idle_at_ = 0;  // blocks of the round under way on that route
    const void* head_entry_ = nullptr;
    int head_adjust_ = 0;
    Head* current_ = nullptr;    // the state of head_, once one of its rounds has ended
    unsigned transient_ = 0;     // refusals in a row at head_ that said the loop ends or an event is due
    bool wait_a_round_ = false;  // the next round of head_ follows a skip an event cut short
    std::uint64_t round_now_ = 0, round_instructions_ = 0;
    std::uint32_t previous_ = 0, previous_end_ = 0;  // the block before: start, end
    // The round under way and the one before it, swapped at each arrival
    // (kept in place: this runs at every block).
    std::array<Blocks, 2> rounds_{};
    unsigned under_way_ = 0;  // index into rounds_; the other is the last round
    Blocks& blocks() { return rounds_[under_way_]; }
    const Blocks& last_round() const { return rounds_[under_way_ ^ 1u]; }
    std::unordered_map<std::uint32_t, Head> heads_;
    // The heads met last, by address (a loop with an inner loop changes
    // head twice a round): in front of the map.
    struct Recent {
        std::uint32_t address = 0;
        Head* head = nullptr;
    };
    std::array<Recent, 16> recent_{};
    LoopPathCache paths_;
    LoopSkip answer_;   // its lists keep their room from try to try
    LoopSkip further_;  // a resumed answer, swapped with answer_ when it goes further
};

// Inline: it runs at every block the core enters. What is rare (a round's
// end, a new head, leaving a route given up on) is out of line.
[[gnu::always_inline]] inline std::optional<LoopDetector::Round> LoopDetector::on_block(std::uint32_t address,
                                                                                        std::uint32_t size,
                                                                                        std::uint64_t now,
                                                                                        std::uint64_t instructions,
                                                                                        const void* entry, int adjust) {
    if (unseen_) [[unlikely]]
        after_unseen();
    const std::uint32_t previous = previous_, previous_end = previous_end_;
    previous_ = address;
    previous_end_ = address + size;
    if (address == head_address_ && has_head_) {
        if (idle_ && (!idle_route_ || idle_at_ == idle_route_->size)) {
            // Another round of a route given up on (or of a head given up
            // whole): only where it began, should the route change.
            quiet_ = previous == address;  // a round of the head alone
            idle_at_ = 1;
            round_now_ = now;
            round_instructions_ = instructions;
            head_entry_ = entry;
            head_adjust_ = adjust;
            return std::nullopt;
        }
        return arrive(address, size, now, instructions, entry, adjust);
    }
    if (address <= previous || address < previous_end || !has_head_) {
        // After blocks unseen, straight code waits for a backward branch.
        if (headless_ && address > previous && address >= previous_end) return std::nullopt;
        // Back to where a jump forward left off: most likely the return
        // from a call made in this round, which goes on with the round.
        if (!has_call_ || address != call_return_ || !has_head_) {
            new_head(address, size, now, instructions, entry, adjust);
            return std::nullopt;
        }
        has_call_ = false;
    } else if (address != previous_end) {
        has_call_ = true;  // a jump forward: maybe a call
        call_return_ = previous_end;
    }
    if (idle_) {
        if (!idle_route_) return std::nullopt;
        if (idle_at_ < idle_route_->size && idle_route_->items[idle_at_] == LoopBlock{address, size}) {
            ++idle_at_;
            return std::nullopt;
        }
        wake();
    }
    if (blocks().size >= kMaxBlocks) {
        // A round too long to be worth a try.
        new_head(address, size, now, instructions, entry, adjust);
        return std::nullopt;
    }
    blocks().push_back({address, size});
    return std::nullopt;
}

}  // namespace tw
