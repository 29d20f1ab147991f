// The Thumb-2 instruction set of the Cortex-M3 (ARMv7-M, no DSP, no
// floating point), decoded from the encoding tables of the ARMv7-M
// Architecture Reference Manual (A5.2 for the 16-bit, A5.3 for the 32-bit
// encodings) into one table of facts: what the instruction is, which
// registers and flags it reads and writes, how it reaches memory, where it
// branches, what an IT does. The cycle model, the loop fast-forward and
// coverage all read these facts; none of them looks at the bits.
//
// Decoding is pure and total: any pair of halfwords gives an instruction
// (Kind::Undefined where the manual allocates nothing or the core has no
// such instruction, such as the DSP extension or a coprocessor). Encodings
// the manual calls UNPREDICTABLE are decoded as their fields say.
#pragma once

#include <cstdint>

namespace tw::thumb {

inline constexpr std::int8_t kNoReg = -1;
inline constexpr unsigned kSp = 13, kLr = 14, kPc = 15;
inline constexpr std::uint8_t kAlways = 14;  // the condition AL

// N Z C V as a mask, as the flags an instruction reads or writes.
inline constexpr std::uint8_t kFlagN = 1, kFlagZ = 2, kFlagC = 4, kFlagV = 8, kNzcv = 15;

// 32-bit when the first halfword's top five bits are 0b11101, 0b11110 or
// 0b11111 (A5.1).
constexpr bool is_32bit(std::uint16_t first) {
    return (first & 0xF800) >= 0xE800;
}

enum class Kind : std::uint8_t {
    Alu,             // data processing, multiply, divide: op, rd, rn, operand
    Load,            // load single (LDR, LDRB, LDRSB, LDRH, LDRSH, LDRT...): rd <- memory
    Store,           // store single: memory <- rd
    LoadMultiple,    // LDM, POP: list
    StoreMultiple,   // STM, PUSH: list
    LoadDual,        // LDRD: rd, rd2
    StoreDual,       // STRD
    LoadExclusive,   // LDREX, LDREXB, LDREXH
    StoreExclusive,  // STREX, STREXB, STREXH: status in rd2
    Branch,          // B, B<cond>, BL, CBZ, CBNZ: target
    BranchRegister,  // BX, BLX: to operand.reg
    TableBranch,     // TBB, TBH
    It,
    Hint,     // NOP, YIELD, WFE, WFI, SEV, PLD, PLI and the other memory hints
    Barrier,  // DMB, DSB, ISB, CLREX
    System,   // MRS, MSR, CPS, SVC, BKPT
    Undefined,
};

enum class Op : std::uint8_t {
    None,
    // data processing; the compares write no register (rd is kNoReg)
    And,
    Bic,
    Orr,
    Orn,
    Eor,
    Add,
    Adc,
    Sub,
    Sbc,
    Rsb,
    Mov,
    Mvn,
    Tst,
    Teq,
    Cmp,
    Cmn,
    ShiftRegister,    // LSL, LSR, ASR, ROR by register: rn shifted by operand.reg
    Adr,              // rd <- operand.imm (the address, PC-relative, worked out)
    Movt,             // rd[31:16] <- operand.imm
    Extend,           // SXTB, SXTH, UXTB, UXTH of operand (a rotated register): width, sign
    BitfieldExtract,  // SBFX, UBFX: lsb, width, sign
    BitfieldInsert,   // BFI (rn), BFC (rn kNoReg): lsb, width
    Saturate,         // SSAT, USAT: operand, width (the saturation bits), sign
    Clz,
    Rbit,
    Rev,
    Rev16,
    Revsh,
    // multiply and divide: MLA and MLS add ra; the long ones write RdLo to rd, RdHi to rd2
    Mul,
    Mla,
    Mls,
    Smull,
    Umull,
    Smlal,
    Umlal,
    Sdiv,
    Udiv,
    // branches
    B,
    Bl,
    Cbz,
    Cbnz,
    Bx,
    Blx,
    Tbb,
    Tbh,
    // hints and barriers
    Nop,
    Yield,
    Wfe,
    Wfi,
    Sev,
    Preload,
    Dmb,
    Dsb,
    Isb,
    Clrex,
    // system
    Mrs,
    Msr,
    Cps,
    Svc,
    Bkpt,
    Udf,
};

enum class Shift : std::uint8_t { Lsl, Lsr, Asr, Ror, Rrx };

// The flexible second operand: a register shifted by an immediate, or an
// immediate.
struct Operand {
    std::int8_t reg = kNoReg;  // kNoReg: the immediate
    Shift shift = Shift::Lsl;
    std::uint8_t amount = 0;  // of the shift (LSR and ASR #32 as 32); Extend: the rotation
    std::int8_t carry = -1;   // a rotated modified immediate's carry out (0 or 1); -1: none
    std::uint32_t imm = 0;
};

// How the instruction reaches memory (address = base register, the offset
// register shifted, or the immediate; the base's write-back comes after).
struct Access {
    enum Mode : std::uint8_t {
        None,       // no data access
        Offset,     // [Rn, #imm] or [Rn, Rm, lsl #shift]: pre-indexed (write-back or not)
        Post,       // [Rn], #imm: the address is Rn
        Ascending,  // LDM/STM IA, POP: words from Rn up
        Descending  // STMDB/LDMDB, PUSH: words below Rn
    };
    Mode mode = None;
    bool write = false;
    std::uint8_t size = 0;      // bytes of one transfer
    std::uint8_t count = 1;     // transfers (words of a list, 2 for LDRD/STRD)
    std::uint8_t rn = 0;        // the base; 15 for a PC-relative (literal) load, based on Align(PC, 4)
    std::int8_t rm = -1;        // offset register, or -1
    std::uint8_t shift = 0;     // of the offset register
    std::int32_t offset = 0;    // immediate (negative for a subtracted one)
    bool writeback = false;     // the base is written back
    bool unprivileged = false;  // LDRT, STRT and the like
};

struct Insn {
    std::uint32_t address = 0;
    std::uint8_t size = 2;  // bytes
    Kind kind = Kind::Undefined;
    Op op = Op::None;
    std::int8_t rd = kNoReg;   // destination, load target, store source, RdLo
    std::int8_t rd2 = kNoReg;  // second target (LDRD/STRD Rt2, RdHi, STREX status)
    std::int8_t rn = kNoReg;   // first operand; CBZ/CBNZ: the register tested
    std::int8_t ra = kNoReg;   // MLA, MLS: the accumulator
    Operand operand;
    std::uint8_t width = 0;       // Extend: bytes; bit fields and saturation: bits
    std::uint8_t lsb = 0;         // bit fields: the lowest bit
    bool sign = false;            // sign-extending load, Extend, bit field, saturation
    std::uint8_t cond = kAlways;  // B<cond>; CBZ EQ, CBNZ NE; IT: firstcond
    std::uint8_t it_mask = 0;     // IT: the mask
    std::uint32_t target = 0;     // Branch: the target address
    std::uint16_t list = 0;       // LDM, STM, PUSH, POP: the registers (bit n: rn)
    std::uint16_t reads = 0;      // registers read (bit n: rn; bit 15: the PC)
    std::uint16_t writes = 0;     // registers written (bit 15: the PC, for a branch)
    std::uint8_t flags_read = 0;  // N Z C V (kFlag*); conditions from an IT block not included
    // N Z C V written outside an IT block; a 16-bit data-processing form
    // that is not a compare writes none inside one (`quiet_in_it`).
    std::uint8_t flags_written = 0;
    bool quiet_in_it = false;
    Access access;

    std::uint8_t flags_written_in(bool in_it_block) const {
        return in_it_block && quiet_in_it ? std::uint8_t{0} : flags_written;
    }
    // A branch that may fall through: B<cond>, CBZ, CBNZ (an IT block can
    // make any instruction conditional besides).
    bool conditional_branch() const {
        return kind == Kind::Branch && (cond != kAlways || op == Op::Cbz || op == Op::Cbnz);
    }
};

// Decodes the instruction at `address` from its first halfword and the
// next one (read only for a 32-bit instruction).
Insn decode(std::uint32_t address, std::uint16_t first, std::uint16_t second);

// IT: how many instructions it covers (1 to 4), and the condition of the
// k-th of them (0 to count - 1).
unsigned it_count(std::uint8_t mask);
std::uint8_t it_condition(std::uint8_t firstcond, std::uint8_t mask, unsigned k);

// The flags (kFlag*) that condition `cond` reads.
std::uint8_t condition_reads(std::uint8_t cond);

}  // namespace tw::thumb
