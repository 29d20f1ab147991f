// Loop fast-forward: whole rounds of a loop done in one step, leaving exactly
// the state that running them would leave.
//
// A loop is the path the core takes from a head address back to it: straight
// code, IT blocks, unconditional branches, conditional branches either way
// (the way the round the core last ran took them), and the branch that
// closes it. The analyser decodes that path (a subset of
// Thumb-2 it can reason about; anything else means no skip) and evaluates one
// round with every register and memory location held as "start + step *
// round". When each round moves every one of them by the same step, every
// branch condition is a function of the round number whose changes can be
// solved for, so the first round that leaves the loop is known exactly. (A
// second round that leaves everything as it found it, a wait for a flag,
// needs no such solving: every round after it is the same.)
// Where a value would wrap around inside the skipped range, the skip ends
// before it rather than reason across the wrap. A store whose address moves
// by a whole slot each round (a fill) writes one location a round; the skip
// ends before such a store would meet the loop's code, another location the
// round uses, or the end of RAM.
//
// It knows nothing of the engine or the models: the caller hands it the
// core's registers, a view of memory, the cost of a round and how far it may
// go, and applies what it answers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tw {

struct LoopState {
    std::array<std::uint32_t, 15> r{};  // r0-r12, sp, lr
    std::uint32_t xpsr = 0;             // N Z C V in bits 31-28; the other bits pass through unchanged
};

// What the analyser may read. Accesses never straddle two kinds of memory.
class LoopMemory {
public:
    enum class Kind { Code, Ram, Peripheral, Unmapped };  // Code: read-only (flash, boot ROM)
    virtual ~LoopMemory() = default;
    virtual Kind kind(std::uint32_t address) const = 0;
    // Code and RAM: the little-endian value of `size` (1, 2, 4) bytes.
    virtual std::uint32_t read(std::uint32_t address, unsigned size) const = 0;
    // A peripheral read: the value it returns, if its model promises that,
    // from the second time on, repeating it until its next scheduled event
    // returns that same value and changes nothing (also where events came
    // since the read before, if that read returned the same); nullopt for
    // any other read (a data register, a read that clears or arms anything
    // later).
    virtual std::optional<std::uint32_t> stable_read(std::uint32_t address, unsigned size) const = 0;
    // Code and RAM: the bytes of [address, address + size) where they lie
    // in one buffer of the caller's, for reading many at once; null to be
    // asked by read().
    virtual const std::uint8_t* bytes(std::uint32_t /*address*/, std::uint32_t /*size*/) const { return nullptr; }
};

struct LoopRoundCost {
    std::uint64_t cycles = 0;        // board cycles of one round that stays in the loop
    std::uint64_t instructions = 0;  // instructions of that round
};

struct LoopWrite {
    std::uint32_t address;
    unsigned size;  // bytes
    std::uint32_t value;
};

// A store that walks through RAM, one slot a round: slot i (from 0) at
// address + i * step holds value + i * value_step (modulo 2^(8 * size)).
struct LoopFill {
    std::uint32_t address;
    std::int32_t step;  // bytes, a multiple of size
    unsigned size;      // bytes
    std::uint32_t value, value_step;
    std::uint64_t count;
    std::uint32_t slot(std::uint64_t i) const {
        return address + static_cast<std::uint32_t>(step) * static_cast<std::uint32_t>(i);
    }
    std::uint32_t value_at(std::uint64_t i) const { return value + value_step * static_cast<std::uint32_t>(i); }
};

// One instruction of a round, in the order the core runs them.
struct LoopStep {
    std::uint32_t pc;
    unsigned size;  // bytes
    bool executed;  // false for an instruction its IT block skips
};

struct LoopAccess {
    std::uint32_t address;
    unsigned size;  // bytes
    bool write;
};

// A peripheral read the rounds make, and the value every one of them read.
struct LoopRead {
    std::uint32_t address;
    unsigned size;  // bytes
    std::uint32_t value;
};

struct LoopSkip {
    std::uint64_t rounds = 0;  // whole rounds done; 0: nothing skipped, run the loop as usual
    // Why it stopped where it did: why not at all, the loop's exit, a round
    // that takes another path (an IT condition changes), the budget, or a
    // value about to wrap around.
    std::string reason;
    // True when no skip is possible from any state: the path holds something
    // the analyser does not take. The caller may remember that for the head
    // until the code there changes.
    bool never = false;
    // True when nothing was skipped for a reason that says nothing of later
    // rounds: this round leaves the loop, or the budget ends within it (an
    // event is due). Trying again at the next round costs nothing extra.
    bool transient = false;
    // True when nothing was skipped for what holds only for now: a
    // peripheral read its model does not vouch for at present, a debugger's
    // breakpoint on the path. Such a refusal is not held against the route.
    bool for_now = false;
    // True when the rounds stopped only for the budget (an event is due, or
    // the run ends), not for anything the loop itself does.
    bool budget_spent = false;
    LoopState state;  // the core back at the head after those rounds
    // The memory the rounds leave changed: each fixed location with its
    // final value, and each walking store's slots. No fill meets another
    // or a write, so they may be applied in any order.
    std::vector<LoopWrite> writes;
    std::vector<LoopFill> fills;
    // The bytes that walking stores left where a walking load reads (a
    // copy, or stores a later round reads back): byte i goes to
    // patch_address + i where patch_mask[i] is set. Meets no fill and no
    // write but those of the first round, over which it goes.
    std::uint32_t patch_address = 0;
    std::vector<std::uint8_t> patch, patch_mask;
    std::uint64_t cycles = 0;        // rounds * cost.cycles
    std::uint64_t instructions = 0;  // rounds * cost.instructions
    // The path every one of those rounds took: the cost passed in must be
    // that of a round on it (which the cycle model can compute from it).
    std::vector<LoopStep> round;
    // Every memory access those rounds made (each once) but the slots of
    // `fills` and the patch, which are written too, and of the loads that
    // walk, for the caller's watchpoints: a skip over a watched address
    // must not be applied.
    std::vector<LoopAccess> accesses;
    // The peripheral reads the rounds depend on (each once), when the
    // analysis is one the cache keeps (reads_known): what resumable_rounds
    // checks.
    std::vector<LoopRead> reads;
    bool reads_known = false;
    // The rounds the same analysis gives from the same start with no limit
    // of budget (the loop's exit, a value about to wrap; ~0 for a wait that
    // only an event ends). Just `rounds` where that is not worked out in
    // closed form (walking stores or loads).
    std::uint64_t most = 0;
};

// A block as the engine ran it: the round the core last ran, block by block,
// tells which way each conditional branch on the path went (the engine ends
// a block at every conditional branch).
struct LoopBlock {
    std::uint32_t address;
    std::uint32_t size;  // bytes
    bool operator==(const LoopBlock&) const = default;
};

// Paths decoded from code memory (flash, boot ROM), kept by head and by the
// blocks of the round they were decoded for, each with the analyses of its
// last few tries and what each of them read. clear() when that code changes.
class LoopPathCache {
public:
    LoopPathCache();
    ~LoopPathCache();
    LoopPathCache(LoopPathCache&&) noexcept;
    LoopPathCache& operator=(LoopPathCache&&) noexcept;
    void clear();
    std::size_t size() const;  // paths kept

    struct Impl;

private:
    friend struct LoopPathCacheAccess;
    std::unique_ptr<Impl> impl_;
};

// `start` is the core at `head` at the start of a round that follows a
// completed round of the same loop (so every peripheral read in the path has
// been made once and `stable_read` speaks for the repeats). `budget_cycles`
// is the most the rounds may take together (up to the next scheduled event
// or the end of the run). A breakpoint or watchpoint on the path is the
// caller's to check (`round` and `accesses` say where the rounds go): it
// means the skip is not applied.
// `route` is the round just run, block by block (empty: every conditional
// branch that does not close the loop is taken to fall through); with
// `cache`, a path decoded from code memory is decoded once, and a try that
// reads what a kept one read (the registers the path names, the flags on
// entry, every value of memory its rounds read) takes that one's analysis:
// the answer is the one it would work out afresh.
LoopSkip skip_loop(std::uint32_t head, const LoopState& start, const LoopMemory& memory, LoopRoundCost cost,
                   std::uint64_t budget_cycles, std::span<const LoopBlock> route = {}, LoopPathCache* cache = nullptr);
// The same into `out`, whose lists keep their room from one try to the next
// (a caller that tries at every wait saves their allocations). With
// `look_ahead`, a budget of one round is analysed as a longer one would be
// (so that `most` is worked out, for a caller that may resume the skip).
void skip_loop(LoopSkip& out, std::uint32_t head, const LoopState& start, const LoopMemory& memory, LoopRoundCost cost,
               std::uint64_t budget_cycles, std::span<const LoopBlock> route = {}, LoopPathCache* cache = nullptr,
               bool look_ahead = false);

// How far the skip `done` may be carried on once the caller has let the
// scheduled events due within its rounds fire (at their own times, none
// before a peripheral access of a round it came after): the rounds its
// analysis gives from the same start within `budget_cycles`, where every
// peripheral read of `done` still answers as it did (so the rounds after
// those events do what the ones before them did) and `done` stopped for its
// budget alone; `done.rounds` otherwise.
std::uint64_t resumable_rounds(const LoopSkip& done, const LoopMemory& memory, LoopRoundCost cost,
                               std::uint64_t budget_cycles);
// `done` carried on to `rounds` (from resumable_rounds) into `out` (not
// `done`): the answer skip_loop gives from the same `start` for that many
// rounds, its peripheral reads answered as `done` read them (they held up
// to the last of those rounds). False (an analyser fault) where it does
// not come to exactly `rounds`.
bool resume_loop(LoopSkip& out, const LoopSkip& done, std::uint64_t rounds, std::uint32_t head, const LoopState& start,
                 const LoopMemory& memory, LoopRoundCost cost, std::span<const LoopBlock> route, LoopPathCache& cache);

// The registers (bit n: rn) that skip_loop reads of its start for the path
// at `head` by `route`: the ones its code names. Any other may hold anything
// in the start, and comes back as it was there. All of r0-r14 where the path
// cannot be decoded or kept. Keeps the path in `cache` as skip_loop does.
std::uint16_t loop_registers(std::uint32_t head, const LoopMemory& memory, std::span<const LoopBlock> route,
                             LoopPathCache* cache);

// Makes `skip` a refusal from `start` (nothing skipped, no reason yet),
// keeping the room of its lists.
void clear_skip(LoopSkip& skip, const LoopState& start);

// Writes the patch of `skip` into `ram` (which starts at `ram_base`), after
// its writes; widens [low, high) to what it wrote.
void apply_patch(const LoopSkip& skip, std::span<std::uint8_t> ram, std::uint32_t ram_base, std::uint32_t& low,
                 std::uint32_t& high);

}  // namespace tw
