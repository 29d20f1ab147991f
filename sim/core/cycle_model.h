// Cycle costs of the Cortex-M3, from its TRM's instruction timing table and
// the notes beside it, and the flash interface's wait states on code run
// from flash.
//
// The table as this emulator charges it (P = pipeline refill, N = registers
// in the list):
//
//   data processing, MOV, shifts, compare, extend, bitfield,
//   saturate, REV/RBIT, CLZ, MRS, MSR, CPS, NOP and hints ........ 1
//   ... with the PC as destination (ADD pc / MOV pc) ............. 1 + P
//   IT ............................................................ 1, or 0 when it
//        follows a 16-bit instruction in sequence (folded onto it; at a
//        branch target it is not)
//   MUL ........................................................... 1
//   MLA, MLS ...................................................... 2
//   UMULL, SMULL .................................................. 5  (table: 3 to 5)
//   UMLAL ......................................................... 6, SMLAL 7
//                                       (table: 4 to 7, the signed one slower)
//   UDIV, SDIV .................................................... 12 (table: 2 to 12)
//        Where the table gives a data-dependent range we charge its upper
//        end: early termination depends on operand values that are known
//        only when the instruction runs, and a fixed figure keeps the cost a
//        property of the code.
//   LDR, LDRB, LDRH, LDRSB, LDRSH (any addressing, literal included),
//   STR, STRB, STRH with a register offset ......................... 2, or 1 when
//        pipelined: it directly follows a load of that kind and its address
//        does not use a register that load writes
//   STR, STRB, STRH with an immediate offset (SP-relative, pre- or
//   post-indexed included) ........................................ 1
//        (nothing pipelines after a store, so the load after it costs 2)
//   LDREX, STREX .................................................. 2, never pipelined
//   LDRD, STRD .................................................... 3  (1 + N, N = 2)
//   LDM, STM, PUSH, POP ........................................... 1 + N
//   ... loading the PC (POP {.., pc}, LDM {.., pc}) .............. 1 + N + P
//   LDR pc ........................................................ 2 + P
//   B, BL, B<cond> taken, CBZ/CBNZ taken ........................... 1 + P
//   B<cond>, CBZ/CBNZ not taken (and a branch skipped by IT) ....... 1
//   BX, BLX ....................................................... 1 + P
//   TBB, TBH ...................................................... 2 + P
//   ISB ........................................................... 1 + P (acts as a branch)
//   DMB, DSB ...................................................... 1 (nothing is left
//                                       in a write buffer on this board)
//   SVC, BKPT, UDF, WFI, WFE, SEV and anything else ................ 1
//
//   P, the refill, is fixed: 1 after a branch to an immediate target, 2 after
//   a branch to a register or table target (BX, BLX, MOV/ADD pc, TBB/TBH),
//   3 after the PC was loaded from memory (LDR pc, POP/LDM with pc), as the
//   notes give them; one more when the target is a 32-bit instruction at an
//   address that is not a multiple of 4. ISB takes P = 1.
//
//   An instruction that its IT block skips is charged as if it ran: the
//   table gives no separate figure for a failed condition.
//
//   The TRM notes that an unaligned load or store is split into several
//   bus transfers, and that LDR from a literal may stall on the fetch; both
//   depend on addresses known only at run time and are not charged.
//
// The flash's wait states (FLASH_ACR: LATENCY L, the prefetch buffer),
// added to a block of code in flash when L is not 0 (the table's figures
// are for memory with none; RAM has none). The flash is read in 64-bit
// lines taking 1 + L cycles; RM0008 gives the two-line prefetch buffer and
// the DCode path but no cycle figures, so these are our reading
// (docs/timing-and-speed.md):
//
//   prefetch on: the first line a block's code needs (after a taken
//   branch) .................................................. L
//   ... each next line reached in sequence ..................... 1 + L - C, at least 0,
//        C the cycles run in the line before: the buffer reads it meanwhile
//   prefetch off: each 32-bit word of code the block's instructions
//   occupy (no buffer: the core fetches a word at a time) ........ L
//   a literal load (LDR from a PC-relative address) ............. + L
//        (a data read of the flash, which the buffer does not hold)
//
//   A block entered by falling through is charged as in sequence (the
//   line or word of the instruction before, with that instruction's cycles
//   for C). Loads from flash through a register are not charged: their
//   address is known only at run time. HLFCYA changes no cycle: it is for
//   SYSCLK at or below 8 MHz, where an access takes one cycle either way.
//
// Outside the table (charged by the core, see cpu.h): exception entry 12,
// exception return 10 after the branch that starts it, tail-chaining 6
// (core/exception_model.h), and one wait state
// for each load or store word that crosses the AHB-to-APB bridge.
#pragma once

#include <cstdint>
#include <vector>

#include "core/thumb_decoder.h"

namespace tw::cycles {

inline constexpr unsigned kExceptionEntry = 12;
inline constexpr unsigned kExceptionReturn = 10;
// From one handler's return straight into the next pending one's (the
// Cortex-M3 TRM's tail-chaining: no unstacking and stacking between); also
// the vector fetch of an exception arriving late, during an entry.
inline constexpr unsigned kTailChain = 6;
// The bridge to APB1 and APB2 (the chip description's APB area) at
// prescaler 1 (the reset state): an APB transfer takes one AHB cycle more
// than an AHB one.
inline constexpr unsigned kApbWaitStates = 1;

// How the flash interface serves the core's fetches from flash (FLASH_ACR).
struct FlashTiming {
    unsigned latency = 0;  // LATENCY: wait states for a read of the flash, 0-2
    bool prefetch = true;  // PRFTBS: the prefetch buffer is on
    bool operator==(const FlashTiming&) const = default;
};

// How an instruction reaches memory, for finding which instruction of a
// block made a given access.
using Access = thumb::Access;

struct Instruction {
    enum Kind : std::uint8_t {
        Plain,     // fixed cost
        Load,      // load single: pipelines with a following load or register-offset store
        StoreImm,  // store single, immediate offset: always 1
        StoreReg,  // store single, register offset: may pipeline after a load
        It,
        Branch,  // ends the flow; cost is the taken cost
    };
    std::uint32_t address = 0;
    std::uint8_t size = 2;  // bytes
    Kind kind = Plain;
    std::uint8_t cycles = 1;         // alone (not pipelined, not folded; a branch taken)
    bool conditional = false;        // a branch that may fall through (B<cond>, CBZ, or in an IT block)
    std::uint16_t loads = 0;         // registers a load writes
    std::uint16_t address_regs = 0;  // registers its address is formed from
    std::uint16_t writes = 0;        // registers it writes
    Access access;
};

// Decodes one instruction from its first halfword and the next one.
Instruction decode(std::uint32_t address, std::uint16_t first, std::uint16_t second);

// The cost of `cur` when it directly follows `prev` in execution (pipelining,
// IT folding), and when it follows nothing known (after a taken branch).
unsigned cost_after(const Instruction& prev, const Instruction& cur);
inline unsigned cost_alone(const Instruction& cur) {
    return cur.cycles;
}

// One translated block: its instructions and their costs, computed once.
struct Block {
    std::uint32_t start = 0, end = 0;
    std::vector<Instruction> instructions;
    std::vector<std::uint32_t> before;    // cycles from the block's start to each instruction
    std::vector<std::uint8_t> it_before;  // instructions of an IT block still to come at each one
    std::uint32_t cycles = 0;             // the whole block, its first instruction alone, a final branch taken
    // Cycles saved when the final branch is conditional and falls through.
    std::uint32_t untaken_saving = 0;
    // Its accesses cannot all be told apart by the registers at the time of
    // the access (see analyse): the core needs the PC of each instruction
    // up to `exact_until`, the last access taken for another one by the
    // registers alone. Past it the registers tell, searched from there.
    bool needs_exact_pc = false;
    std::size_t exact_until = 0;
    // Instructions of an IT block still to come where the block begins and
    // where it ends (a block the engine cuts inside an IT block).
    std::uint8_t it_at_start = 0, it_at_end = 0;
    // The flash timing its waits were worked out for (none: not in flash).
    FlashTiming flash;

    const Instruction* last() const { return instructions.empty() ? nullptr : &instructions.back(); }
    // The index of the instruction at `address`, or instructions.size().
    std::size_t index_of(std::uint32_t address) const;
};

// Decodes and costs `size` bytes of code at `address`, the first
// `it_at_start` of them covered by an IT block begun before it; code in
// flash is given the flash's timing, and takes its wait states as entered
// by a taken branch.
Block analyse(std::uint32_t address, const std::uint8_t* code, std::uint32_t size, unsigned it_at_start = 0,
              FlashTiming flash = {});

// The change to a block's first instruction when the flow came from `prev`:
// falling through (pipelining, folding, the flash's line or word in
// sequence), or by a taken branch (refill to an unaligned 32-bit target).
int entry_adjustment(const Instruction* prev, bool fell_through, const Block& next);

}  // namespace tw::cycles
