/*
 * Turns one or two halfwords of Thumb code into an Insn record: what the instruction does, its
 * operands and memory access, and the registers and flags it reads and writes. Control goes from
 * decode() through the 16-bit or 32-bit dispatcher to a function for one encoding group, which
 * picks out the bit fields and fills the record through small shared builders. A group function
 * that does not recognise an encoding returns without setting a kind, and decode() then reduces
 * the record to an undefined instruction. The register masks are worked out last, from the
 * finished fields, so a group function only has to place each register in the field that
 * fill_registers() expects. Nothing is kept between calls; how an IT block affects an instruction
 * is left to the caller, helped by the two IT functions at the end.
 */
#include "core/thumb_decoder.h"

#include <bit>

namespace tw::thumb {

namespace {

using u32 = std::uint32_t;

// Gives a one-bit register mask, 0x2000 for r13. A negative number stands for "no register" and
// gives an empty mask, so fill_registers() can OR optional fields together without testing them.
std::uint16_t bit(int r) {
    return r < 0 ? std::uint16_t{0} : static_cast<std::uint16_t>(1u << r);
}
// Keeps only the low four bits, so callers may pass a shifted but unmasked halfword, as in reg(hw2
// >> 8).
std::int8_t reg(u32 r) {
    return static_cast<std::int8_t>(r & 15u);
}
// Drops the bits above the field, then flips its sign bit and subtracts that bit's weight. With 9
// bits, 0x1FC becomes 0xFC and then 0xFC - 0x100 = -4, in 32-bit wraparound. `bits` must be at
// least 1.
u32 sign_extend(u32 v, unsigned bits) {
    const u32 m = 1u << (bits - 1);
    return ((v & ((m << 1) - 1)) ^ m) - m;
}
// The PC as a literal or ADR sees it: the instruction's address plus 4,
// rounded down to a word.
u32 literal_base(u32 address) {
    // An instruction at 0x1002 gives 0x1006, rounded down to 0x1004; one at 0x1000 gives 0x1004 as
    // well.
    return (address + 4) & ~3u;
}

// These operations take C from the shifter or the rotated immediate, not from an adder, and leave
// V alone. alu() uses this to decide which flags count as written.
bool is_logical(Op op) {
    switch (op) {
        case Op::And:
        case Op::Bic:
        case Op::Orr:
        case Op::Orn:
        case Op::Eor:
        case Op::Mov:
        case Op::Mvn:
        case Op::Tst:
        case Op::Teq: return true;
        default: return false;
    }
}

// A data-processing instruction; `s`: it sets the flags.
void alu(Insn& in, Op op, int rd, int rn, bool s) {
    // For a flag-setting logical operation the operand must be in place before this call, because
    // the carry test below reads it. The other operations may have their operand completed
    // afterwards.
    in.kind = Kind::Alu;
    in.op = op;
    in.rd = static_cast<std::int8_t>(rd);
    in.rn = static_cast<std::int8_t>(rn);
    if (!s) return;
    // The shift amount sits in a register and is unknown here, so C is listed as written even
    // though an amount of 0 leaves it unchanged.
    if (op == Op::ShiftRegister)
        in.flags_written = kFlagN | kFlagZ | kFlagC;
    else if (op == Op::Mul)
        in.flags_written = kFlagN | kFlagZ;
    else if (is_logical(op)) {
        const Operand& o = in.operand;
        // An immediate changes C only if expand_imm() rotated it, which shows as a carry of 0 or 1
        // instead of -1. A register changes C only if it is really shifted: MOVS r0, r1 writes N
        // and Z, while LSLS r0, r1, #1 writes C too.
        const bool carry = o.reg == kNoReg ? o.carry >= 0 : (o.shift == Shift::Rrx || o.amount != 0);
        in.flags_written = static_cast<std::uint8_t>(kFlagN | kFlagZ | (carry ? kFlagC : 0));
    } else
        in.flags_written = kNzcv;
}

// The cast narrows the amount to a byte; 32 is a legal value and stands for LSR #32 and ASR #32.
// The immediate and carry fields are left as they were.
void reg_operand(Insn& in, u32 rm, Shift shift = Shift::Lsl, unsigned amount = 0) {
    in.operand.reg = reg(rm);
    in.operand.shift = shift;
    in.operand.amount = static_cast<std::uint8_t>(amount);
}
// Setting the register to kNoReg is what marks the operand as an immediate, so this also undoes an
// earlier reg_operand(). A carry of -1 means that the immediate leaves C alone.
void imm_operand(Insn& in, u32 imm, int carry = -1) {
    in.operand.reg = kNoReg;
    in.operand.imm = imm;
    in.operand.carry = static_cast<std::int8_t>(carry);
}

// A load or store single (`rn` 15: PC-relative, from Align(PC, 4)).
void single(Insn& in, bool load, unsigned size, bool sign, u32 rt, u32 rn, Access::Mode mode, std::int32_t offset,
            bool writeback = false, int rm = -1, unsigned shift = 0) {
    // The transferred register goes into rd for stores as well as loads; fill_registers() uses the
    // kind to count it as read or written.
    in.kind = load ? Kind::Load : Kind::Store;
    in.rd = reg(rt);
    in.sign = sign;
    // The values go in by position, here and in the other Access lists of this code, so a change
    // to the order of its fields must be carried to each of them.
    in.access = Access{mode,
                       !load,
                       static_cast<std::uint8_t>(size),
                       1,
                       static_cast<std::uint8_t>(rn),
                       static_cast<std::int8_t>(rm),
                       static_cast<std::uint8_t>(shift),
                       offset,
                       writeback,
                       false};
}

// The number of words transferred comes from the bits set in the list: PUSH {r4, lr}, 0xB510, has
// list 0x4010 and so two words. The list is kept as a register mask, which fill_registers() can
// use directly.
void multiple(Insn& in, bool load, u32 rn, std::uint16_t list, bool ascending, bool writeback) {
    in.kind = load ? Kind::LoadMultiple : Kind::StoreMultiple;
    in.list = list;
    in.access = Access{ascending ? Access::Ascending : Access::Descending,
                       !load,
                       4,
                       static_cast<std::uint8_t>(std::popcount(list)),
                       static_cast<std::uint8_t>(rn),
                       -1,
                       0,
                       0,
                       writeback,
                       false};
}

// `target` is an absolute address, with the instruction's address plus 4 already added by the
// caller. `cond` is a condition code for Op::B; for CBZ and CBNZ it carries another meaning, set
// by misc16().
void branch(Insn& in, Op op, u32 target, unsigned cond = kAlways) {
    in.kind = Kind::Branch;
    in.op = op;
    in.target = target;
    in.cond = static_cast<std::uint8_t>(cond);
}

void other(Insn& in, Kind kind, Op op) {
    in.kind = kind;
    in.op = op;
}

// --- 16-bit (A5.2) ------------------------------------------------------------

// Shift (immediate), add, subtract, move and compare (A5.2.1).
void shift_add_move(Insn& in, u32 hw) {
    // Each name gives the lowest bit of its 3-bit field: r3 is the field in bits 5:3, not register
    // 3.
    const u32 r0 = hw & 7, r3 = (hw >> 3) & 7, r6 = (hw >> 6) & 7, r8 = (hw >> 8) & 7;
    const u32 opcode = (hw >> 9) & 0x1F;
    // These short forms set the flags outside an IT block but not inside one. The decoder does not
    // know which applies, so flags_written holds the outside case and this mark tells the caller
    // to drop it inside. Compares clear the mark below, since they set the flags in both places.
    in.quiet_in_it = true;
    if (opcode < 0xC) {  // LSL, LSR, ASR (immediate); LSL #0 is MOVS
        const u32 type = opcode >> 2, imm5 = (hw >> 6) & 31;
        // A zero field means a shift by 32 for LSR and ASR: 0x0808 is LSRS r0, r1, #32. For LSL it
        // really means 0, which leaves C alone. The cast needs Shift's values to follow the order
        // of the encoding's type field.
        reg_operand(in, r3, static_cast<Shift>(type), type != 0 && imm5 == 0 ? 32 : imm5);
        alu(in, Op::Mov, static_cast<int>(r0), kNoReg, true);
    } else if (opcode < 0x10) {  // ADD, SUB: register or 3-bit immediate
        // Bit 1 of the opcode selects the immediate and bit 0 the subtraction. 0x1E48 has opcode
        // 0xF, so it is SUBS r0, r1, #1.
        if (opcode & 2)
            imm_operand(in, r6);
        else
            reg_operand(in, r6);
        alu(in, (opcode & 1) ? Op::Sub : Op::Add, static_cast<int>(r0), static_cast<int>(r3), true);
    } else {  // MOV, CMP, ADD, SUB with an 8-bit immediate
        imm_operand(in, hw & 0xFF);
        // Bits 3:2 of the opcode choose the operation. 0x2805 has opcode 0x14, which gives 1: CMP
        // r0, #5.
        switch ((opcode >> 2) & 3) {
            case 0: alu(in, Op::Mov, static_cast<int>(r8), kNoReg, true); break;
            case 1:
                alu(in, Op::Cmp, kNoReg, static_cast<int>(r8), true);
                in.quiet_in_it = false;
                break;
            case 2: alu(in, Op::Add, static_cast<int>(r8), static_cast<int>(r8), true); break;
            default: alu(in, Op::Sub, static_cast<int>(r8), static_cast<int>(r8), true); break;
        }
    }
}

// Data processing on low registers (A5.2.2): Rdn and Rm.
void data_processing16(Insn& in, u32 hw) {
    const int rdn = static_cast<int>(hw & 7), rm = static_cast<int>((hw >> 3) & 7);
    in.quiet_in_it = true;
    // This is the operand for most cases. RSB and MUL assign their registers differently and
    // replace it.
    reg_operand(in, static_cast<u32>(rm));
    switch ((hw >> 6) & 15) {
        case 0: alu(in, Op::And, rdn, rdn, true); break;
        case 1: alu(in, Op::Eor, rdn, rdn, true); break;
        case 2:
            // In a shift by register, rn is the value to shift and operand.reg holds the amount;
            // operand.shift only names the kind of shift. It may be set after alu(), which does
            // not read the operand for this operation.
            alu(in, Op::ShiftRegister, rdn, rdn, true);
            in.operand.shift = Shift::Lsl;
            break;
        case 3:
            alu(in, Op::ShiftRegister, rdn, rdn, true);
            in.operand.shift = Shift::Lsr;
            break;
        case 4:
            alu(in, Op::ShiftRegister, rdn, rdn, true);
            in.operand.shift = Shift::Asr;
            break;
        case 5: alu(in, Op::Adc, rdn, rdn, true); break;
        case 6: alu(in, Op::Sbc, rdn, rdn, true); break;
        case 7:
            alu(in, Op::ShiftRegister, rdn, rdn, true);
            in.operand.shift = Shift::Ror;
            break;
        case 8:
            alu(in, Op::Tst, kNoReg, rdn, true);
            in.quiet_in_it = false;
            break;
        case 9:  // RSB Rd, Rn, #0
            // The only source register is in the Rm field, so it moves to rn and the operand
            // becomes the constant 0. 0x4248 is RSBS r0, r1, #0, which negates r1.
            imm_operand(in, 0);
            alu(in, Op::Rsb, rdn, rm, true);
            break;
        case 10:
            alu(in, Op::Cmp, kNoReg, rdn, true);
            in.quiet_in_it = false;
            break;
        case 11:
            alu(in, Op::Cmn, kNoReg, rdn, true);
            in.quiet_in_it = false;
            break;
        case 12: alu(in, Op::Orr, rdn, rdn, true); break;
        case 13:
            // Bits 2:0 name both the destination and the second factor, and bits 5:3 the first
            // factor, so rn and the operand are swapped compared with the other cases.
            alu(in, Op::Mul, rdn, rm, true);
            in.operand.reg = static_cast<std::int8_t>(rdn);
            break;
        case 14: alu(in, Op::Bic, rdn, rdn, true); break;
        default: alu(in, Op::Mvn, rdn, kNoReg, true); break;
    }
}

// Special data processing and branch and exchange (A5.2.3).
void special16(Insn& in, u32 hw) {
    // The register's top bit is stored apart, in bit 7, and is moved down to bit 3. 0x4685 gives 8
    // | 5 = 13, so it is MOV sp, r0.
    const int rdn = static_cast<int>(((hw >> 4) & 8) | (hw & 7));
    const u32 rm = (hw >> 3) & 15;
    reg_operand(in, rm);
    switch ((hw >> 8) & 3) {
        case 0: alu(in, Op::Add, rdn, rdn, false); break;
        // CMP is the one operation here that sets flags. The high-register ADD and MOV leave them
        // alone inside and outside an IT block, so none of these needs quiet_in_it.
        case 1: alu(in, Op::Cmp, kNoReg, rdn, true); break;
        case 2: alu(in, Op::Mov, rdn, kNoReg, false); break;
        // The branch address stays in operand.reg, set above, which is where fill_registers()
        // looks for it.
        default: other(in, Kind::BranchRegister, (hw & 0x80) ? Op::Blx : Op::Bx); break;
    }
}

// Load/store single data item (A5.2.4).
void load_store16(Insn& in, u32 hw) {
    const u32 rt = hw & 7, rn = (hw >> 3) & 7, imm5 = (hw >> 6) & 31;
    const bool load = hw & 0x800;
    switch (hw >> 12) {
        case 0x5: {  // register offset
            // Indexed by the opcode in bits 11:9: STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH.
            static constexpr std::uint8_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
            const u32 op = (hw >> 9) & 7;
            // Loads start at opcode 3, so bit 11 alone does not tell a load from a store here.
            // 0x5E88 has opcode 7 and is LDRSH r0, [r1, r2].
            single(in, op >= 3, kSize[op], op == 3 || op == 7, rt, rn, Access::Offset, 0, false,
                   static_cast<int>((hw >> 6) & 7));
            break;
        }
        // The immediate counts units of the access size: a field of 5 means 20 bytes for a word,
        // 10 for a halfword and 5 for a byte.
        case 0x6: single(in, load, 4, false, rt, rn, Access::Offset, static_cast<std::int32_t>(imm5 * 4)); break;
        case 0x7: single(in, load, 1, false, rt, rn, Access::Offset, static_cast<std::int32_t>(imm5)); break;
        case 0x8: single(in, load, 2, false, rt, rn, Access::Offset, static_cast<std::int32_t>(imm5 * 2)); break;
        default:  // SP-relative
            // This form takes its register from bits 10:8, not 2:0, because the low eight bits
            // hold the offset.
            single(in, load, 4, false, (hw >> 8) & 7, kSp, Access::Offset, static_cast<std::int32_t>((hw & 0xFF) * 4));
            break;
    }
}

// Miscellaneous 16-bit instructions (A5.2.5).
void misc16(Insn& in, u32 hw) {
    const int r0 = static_cast<int>(hw & 7), r3 = static_cast<int>((hw >> 3) & 7);
    if ((hw & 0xFF00) == 0xB000) {  // ADD, SUB SP, SP, #imm7 * 4
        imm_operand(in, (hw & 0x7F) * 4);
        alu(in, (hw & 0x80) ? Op::Sub : Op::Add, kSp, kSp, false);
    } else if ((hw & 0xF500) == 0xB100) {  // CBZ, CBNZ
        // The offset is unsigned, so these branch forward only, by 0 to 126 bytes from the address
        // plus 4. 0xB108 has a field of 1 and goes to the address plus 6. `cond` is no condition
        // code here: it is 1 for CBNZ and 0 for CBZ.
        branch(in, (hw & 0x800) ? Op::Cbnz : Op::Cbz,
               in.address + 4 + ((((hw >> 9) & 1) << 6) | ((hw >> 3) & 0x1F) << 1), (hw & 0x800) ? 1 : 0);
        in.rn = static_cast<std::int8_t>(r0);
    } else if ((hw & 0xFF00) == 0xB200) {  // SXTH, SXTB, UXTH, UXTB
        const u32 op = (hw >> 6) & 3;
        reg_operand(in, static_cast<u32>(r3), Shift::Ror, 0);
        alu(in, Op::Extend, r0, kNoReg, false);
        // For Op::Extend the width is in bytes, 1 or 2, whereas the saturate and bit-field
        // operations give it in bits. The even values of `op` are the halfword forms and the
        // values below 2 the signed ones.
        in.width = (op & 1) ? 1 : 2;
        in.sign = op < 2;
    } else if ((hw & 0xFE00) == 0xB400) {  // PUSH
        // Bit 8 adds LR to the list of a PUSH; in POP below the same bit adds PC, which makes the
        // POP a return.
        multiple(in, false, kSp, static_cast<std::uint16_t>((hw & 0xFF) | ((hw & 0x100) ? 1u << kLr : 0)), false, true);
    } else if ((hw & 0xFFE8) == 0xB660) {  // CPS
        other(in, Kind::System, Op::Cps);
    } else if ((hw & 0xFF00) == 0xBA00 && ((hw >> 6) & 3) != 2) {  // REV, REV16, REVSH
        // The condition above excludes index 2, so the None entry only keeps REVSH in its place.
        static constexpr Op kOps[4] = {Op::Rev, Op::Rev16, Op::None, Op::Revsh};
        reg_operand(in, static_cast<u32>(r3));
        alu(in, kOps[(hw >> 6) & 3], r0, kNoReg, false);
    } else if ((hw & 0xFE00) == 0xBC00) {  // POP
        multiple(in, true, kSp, static_cast<std::uint16_t>((hw & 0xFF) | ((hw & 0x100) ? 1u << kPc : 0)), true, true);
    } else if ((hw & 0xFF00) == 0xBE00) {
        other(in, Kind::System, Op::Bkpt);
    } else if ((hw & 0xFF00) == 0xBF00) {
        // The low four bits tell the two uses apart: an IT instruction has a nonzero mask, and
        // with a mask of 0 the encoding is a hint.
        if (hw & 0xF) {
            other(in, Kind::It, Op::None);
            // Both fields are kept raw, in the form it_count() and it_condition() take. 0xBF06 has
            // condition 0 and mask 6: an ITTE EQ that covers three instructions.
            in.cond = static_cast<std::uint8_t>((hw >> 4) & 15);
            in.it_mask = static_cast<std::uint8_t>(hw & 15);
        } else {
            static constexpr Op kHints[5] = {Op::Nop, Op::Yield, Op::Wfe, Op::Wfi, Op::Sev};
            const u32 hint = (hw >> 4) & 15;
            // Other hints are reserved: they execute as NOP.
            other(in, Kind::Hint, hint < 5 ? kHints[hint] : Op::Nop);
        }
    }
}

void decode16(Insn& in, u32 hw) {
    // The tests below look at separate ranges of the top bits, which together cover 0x0000 to
    // 0xE7FF, so no halfword matches two of them and their order does not matter.
    const u32 top6 = hw >> 10;
    if ((hw >> 14) == 0)
        shift_add_move(in, hw);
    else if (top6 == 0x10)
        data_processing16(in, hw);
    else if (top6 == 0x11)
        special16(in, hw);
    else if ((hw >> 11) == 9)  // LDR literal
        single(in, true, 4, false, (hw >> 8) & 7, kPc, Access::Offset, static_cast<std::int32_t>((hw & 0xFF) * 4));
    else if ((hw >> 12) == 5 || (hw >> 13) == 3 || (hw >> 13) == 4)
        load_store16(in, hw);
    else if ((hw >> 11) == 0x14) {  // ADR
        // The address is worked out here, so whoever uses the record sees a finished constant and
        // need not align the PC again.
        imm_operand(in, literal_base(in.address) + (hw & 0xFF) * 4);
        alu(in, Op::Adr, static_cast<int>((hw >> 8) & 7), kNoReg, false);
    } else if ((hw >> 11) == 0x15) {  // ADD Rd, SP, #imm8 * 4
        imm_operand(in, (hw & 0xFF) * 4);
        alu(in, Op::Add, static_cast<int>((hw >> 8) & 7), kSp, false);
    } else if ((hw >> 12) == 0xB)
        misc16(in, hw);
    else if ((hw >> 12) == 0xC) {  // STM, LDM (IA); LDM writes the base back unless it is in the list
        const u32 rn = (hw >> 8) & 7;
        const bool load = hw & 0x800;
        const std::uint16_t list = static_cast<std::uint16_t>(hw & 0xFF);
        // 0xC802, LDM r0!, {r1}, writes r0 back. 0xC803 also loads r0, and the loaded value must
        // win, so there is no writeback.
        multiple(in, load, rn, list, true, !load || !(list & (1u << rn)));
    } else if ((hw >> 12) == 0xD) {  // conditional branch, UDF, SVC
        // Conditions 14 and 15 are not used for branches; their encodings hold UDF and SVC. For a
        // real branch, 0xD0FE has offset -4, which cancels the added 4: it branches to itself.
        const u32 cond = (hw >> 8) & 15;
        if (cond == 14)
            other(in, Kind::Undefined, Op::Udf);
        else if (cond == 15)
            other(in, Kind::System, Op::Svc);
        else
            branch(in, Op::B, in.address + 4 + sign_extend((hw & 0xFF) << 1, 9), cond);
    } else if ((hw >> 11) == 0x1C)  // B
        branch(in, Op::B, in.address + 4 + sign_extend((hw & 0x7FF) << 1, 12));
}

// --- 32-bit (A5.3) ------------------------------------------------------------

u32 expand_imm(u32 imm12, int& carry) {
    // The byte patterns below leave C alone and return with this -1; only the rotated form
    // replaces it. `imm12` must have no bits above bit 11.
    carry = -1;
    const u32 b = imm12 & 0xFF;
    // With the top two bits clear, the next two choose how the low byte is repeated: 0x1AB gives
    // 0x00AB00AB, 0x2AB gives 0xAB00AB00 and 0x3AB gives 0xABABABAB.
    if ((imm12 >> 10) == 0) {
        switch ((imm12 >> 8) & 3) {
            case 0: return b;
            case 1: return b << 16 | b;
            case 2: return b << 24 | b << 8;
            default: return b << 24 | b << 16 | b << 8 | b;
        }
    }
    // The top bit of the rotated byte is implied to be 1, which frees its place for the lowest bit
    // of the rotation. The rotation is 8 to 31 here, so neither shift below reaches 0 or 32. 0x4FF
    // rotates 0xFF right by 9 and gives 0x7F800000.
    const u32 unrotated = 0x80 | (imm12 & 0x7F);
    const unsigned rot = imm12 >> 7;
    const u32 v = unrotated >> rot | unrotated << (32 - rot);
    // C becomes bit 31 of the rotated value, as a rotation by register would leave it.
    carry = static_cast<int>(v >> 31);
    return v;
}

// The operations that the modified-immediate and shifted-register forms
// share (A5.3.1, A5.3.11); the operand is set.
void data_processing32(Insn& in, u32 op, bool s, u32 rn, u32 rd) {
    // Register number 15 is an escape in these encodings. As the destination of a flag-setting
    // AND, EOR, ADD or SUB it means that only the flags are wanted, which makes TST, TEQ, CMN or
    // CMP.
    const bool to_pc = rd == 15;
    const int n = static_cast<int>(rn), d = static_cast<int>(rd);
    switch (op) {
        case 0: to_pc&& s ? alu(in, Op::Tst, kNoReg, n, true) : alu(in, Op::And, d, n, s); break;
        case 1: alu(in, Op::Bic, d, n, s); break;
        // A first source of 15 means there is none, so ORR becomes MOV and, below, ORN becomes
        // MVN.
        case 2: rn == 15 ? alu(in, Op::Mov, d, kNoReg, s) : alu(in, Op::Orr, d, n, s); break;
        case 3: rn == 15 ? alu(in, Op::Mvn, d, kNoReg, s) : alu(in, Op::Orn, d, n, s); break;
        case 4: to_pc&& s ? alu(in, Op::Teq, kNoReg, n, true) : alu(in, Op::Eor, d, n, s); break;
        case 8: to_pc&& s ? alu(in, Op::Cmn, kNoReg, n, true) : alu(in, Op::Add, d, n, s); break;
        case 10: alu(in, Op::Adc, d, n, s); break;
        case 11: alu(in, Op::Sbc, d, n, s); break;
        case 13: to_pc&& s ? alu(in, Op::Cmp, kNoReg, n, true) : alu(in, Op::Sub, d, n, s); break;
        case 14: alu(in, Op::Rsb, d, n, s); break;
        default: in.operand = {}; break;  // PKH and the unallocated ones
    }
}

// Data processing, plain binary immediate (A5.3.3).
void plain_immediate(Insn& in, u32 hw1, u32 hw2) {
    const u32 op = (hw1 >> 4) & 0x1F, rn = hw1 & 15, rd = (hw2 >> 8) & 15;
    const u32 imm12 = ((hw1 >> 10) & 1) << 11 | ((hw2 >> 12) & 7) << 8 | (hw2 & 0xFF);
    // The same bits that give the middle of the 12-bit immediate serve the shift and bit-field
    // instructions as a 5-bit position.
    const u32 lsb = ((hw2 >> 12) & 7) << 2 | ((hw2 >> 6) & 3);
    const int d = static_cast<int>(rd), n = static_cast<int>(rn);
    switch (op) {
        case 0x00:
        case 0x0A:  // ADDW, SUBW; ADR with the PC
            if (rn == 15) {
                const u32 base = literal_base(in.address);
                imm_operand(in, op == 0 ? base + imm12 : base - imm12);
                alu(in, Op::Adr, d, kNoReg, false);
            } else {
                imm_operand(in, imm12);
                alu(in, op == 0 ? Op::Add : Op::Sub, d, n, false);
            }
            break;
        case 0x04:  // MOVW
        case 0x0C:  // MOVT
            // The Rn field supplies the top four bits of a 16-bit immediate. For 0xF241 0x2034 it
            // is 1 and the other fields make 0x234, which gives 0x1234.
            imm_operand(in, rn << 12 | imm12);
            alu(in, op == 4 ? Op::Mov : Op::Movt, d, kNoReg, false);
            break;
        case 0x10:
        case 0x12:
        case 0x18:
        case 0x1A:                            // SSAT, USAT (with a shift)
            // An arithmetic shift by 0 is never needed, so that encoding is used for the 16-bit
            // saturations. Leaving without a call to alu() makes it undefined.
            if ((op & 2) && lsb == 0) break;  // SSAT16, USAT16: DSP
            reg_operand(in, rn, (op & 2) ? Shift::Asr : Shift::Lsl, lsb);
            alu(in, Op::Saturate, d, kNoReg, false);
            in.sign = op < 0x18;
            // SSAT stores its width less 1 and USAT stores it as it is: a field of 7 means 8 bits
            // for SSAT and 7 bits for USAT.
            in.width = static_cast<std::uint8_t>((hw2 & 31) + (in.sign ? 1 : 0));
            break;
        case 0x14:
        case 0x1C:  // SBFX, UBFX
            alu(in, Op::BitfieldExtract, d, n, false);
            in.lsb = static_cast<std::uint8_t>(lsb);
            in.width = static_cast<std::uint8_t>((hw2 & 31) + 1);
            in.sign = op == 0x14;
            break;
        case 0x16:  // BFI, BFC (Rn 15)
            // BFC inserts zeros and has no source register, which is recorded as kNoReg. The bits
            // outside the field survive, so fill_registers() also counts rd as read.
            alu(in, Op::BitfieldInsert, d, rn == 15 ? kNoReg : n, false);
            in.lsb = static_cast<std::uint8_t>(lsb);
            // The encoding gives the top bit of the field, not its width: bits 15 down to 8 give
            // 15 + 1 - 8 = 8.
            in.width = static_cast<std::uint8_t>((hw2 & 31) + 1 - lsb);  // msb + 1 - lsb
            break;
        default: break;
    }
}

// Branches and miscellaneous control (A5.3.4).
void branches32(Insn& in, u32 hw1, u32 hw2) {
    const u32 op1 = (hw2 >> 12) & 7, op = (hw1 >> 4) & 0x7F;
    const u32 s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
    if (op1 == 2 && op == 0x7F) {
        // This must come before the test below, which would accept op1 2 as well.
        other(in, Kind::Undefined, Op::Udf);
    } else if ((op1 & 5) == 0) {
        // A condition of 14 or 15 would set all three of these bits; such encodings hold the
        // system instructions, hints and barriers tested next.
        if ((op & 0x38) != 0x38) {  // B<cond>.W
            // J2 is the higher bit here and neither J bit is combined with the sign, unlike in B.W
            // and BL below. The reach is about 1 MB either way.
            const u32 imm = s << 20 | j2 << 19 | j1 << 18 | (hw1 & 0x3F) << 12 | (hw2 & 0x7FF) << 1;
            branch(in, Op::B, in.address + 4 + sign_extend(imm, 21), (hw1 >> 6) & 15);
        } else if ((op & 0x7E) == 0x38) {  // MSR
            other(in, Kind::System, Op::Msr);
            in.rn = reg(hw1);
            // APSR, IAPSR, EAPSR, XPSR with the nzcvq bits of the mask
            if ((hw2 & 0xFF) <= 3 && (hw2 & 0x800)) in.flags_written = kNzcv;
        } else if (op == 0x3A && (hw2 & 0x700) == 0) {  // hints
            static constexpr Op kHints[5] = {Op::Nop, Op::Yield, Op::Wfe, Op::Wfi, Op::Sev};
            const u32 hint = hw2 & 0xFF;
            other(in, Kind::Hint, hint < 5 ? kHints[hint] : Op::Nop);  // DBG and the reserved: as NOP
        } else if (op == 0x3B) {                                       // miscellaneous control
            switch ((hw2 >> 4) & 15) {
                case 2: other(in, Kind::Barrier, Op::Clrex); break;
                case 4: other(in, Kind::Barrier, Op::Dsb); break;
                case 5: other(in, Kind::Barrier, Op::Dmb); break;
                case 6: other(in, Kind::Barrier, Op::Isb); break;
                default: break;
            }
        } else if ((op & 0x7E) == 0x3E) {  // MRS
            other(in, Kind::System, Op::Mrs);
            in.rd = reg(hw2 >> 8);
            // Registers 0 to 3 are the views of the program status that include the APSR, so the
            // result depends on the current flags.
            if ((hw2 & 0xFF) <= 3) in.flags_read = kNzcv;
        }
    } else if ((op1 & 5) == 1) {  // B.W
        // The J bits are stored combined with the sign: each offset bit is the inverse of J XOR S.
        // That extends the reach to about 16 MB either way.
        const u32 i1 = ~(j1 ^ s) & 1, i2 = ~(j2 ^ s) & 1;
        const u32 imm = s << 24 | i1 << 23 | i2 << 22 | (hw1 & 0x3FF) << 12 | (hw2 & 0x7FF) << 1;
        branch(in, Op::B, in.address + 4 + sign_extend(imm, 25));
    } else if ((op1 & 5) == 5) {  // BL
        // 0xF7FF 0xFFFE has S, J1 and J2 all 1, so both offset bits are 1 and the offset is -4: a
        // BL to its own address.
        const u32 i1 = ~(j1 ^ s) & 1, i2 = ~(j2 ^ s) & 1;
        const u32 imm = s << 24 | i1 << 23 | i2 << 22 | (hw1 & 0x3FF) << 12 | (hw2 & 0x7FF) << 1;
        branch(in, Op::Bl, in.address + 4 + sign_extend(imm, 25));
    }
    // op1 1x0: BLX (immediate), which ARMv7-M does not have
}

// Load/store multiple (A5.3.5).
void multiple32(Insn& in, u32 hw1, u32 hw2) {
    const u32 op = (hw1 >> 7) & 3;
    // The value 1 is increment after and 2 is decrement before. The values 0 and 3 have no
    // instruction on this core and fall through as undefined.
    if (op == 1 || op == 2) multiple(in, hw1 & 0x10, hw1 & 15, static_cast<std::uint16_t>(hw2), op == 1, hw1 & 0x20);
}

// Load/store dual or exclusive, table branch (A5.3.6).
void dual_exclusive32(Insn& in, u32 hw1, u32 hw2) {
    const u32 op1 = (hw1 >> 7) & 3, op2 = (hw1 >> 4) & 3, op3 = (hw2 >> 4) & 15;
    const u32 rn = hw1 & 15, rt = hw2 >> 12;
    const bool load = hw1 & 0x10;
    // rd is the register loaded or stored. A store exclusive also returns a status, whose register
    // the callers put in rd2, since its place in the encoding varies.
    auto exclusive = [&](unsigned size, std::int32_t offset) {
        in.kind = load ? Kind::LoadExclusive : Kind::StoreExclusive;
        in.rd = reg(rt);
        in.access = Access{
            Access::Offset, !load, static_cast<std::uint8_t>(size), 1, static_cast<std::uint8_t>(rn), -1, 0, offset,
            false,          false};
    };
    if (op1 == 0 && op2 < 2) {  // STREX, LDREX
        exclusive(4, static_cast<std::int32_t>((hw2 & 0xFF) * 4));
        // The word form has its status register in bits 11:8; the byte and halfword forms below
        // have it in bits 3:0.
        if (!load) in.rd2 = reg(hw2 >> 8);
    } else if (op1 == 1 && op2 < 2) {
        if (load && op3 < 2) {  // TBB, TBH
            // op3 is 0 for TBB and 1 for TBH and serves directly as the index shift, because a
            // halfword table advances two bytes per entry.
            other(in, Kind::TableBranch, op3 ? Op::Tbh : Op::Tbb);
            in.rn = reg(rn);
            in.access = Access{Access::Offset,
                               false,
                               static_cast<std::uint8_t>(op3 ? 2 : 1),
                               1,
                               static_cast<std::uint8_t>(rn),
                               reg(hw2),
                               static_cast<std::uint8_t>(op3),
                               0,
                               false,
                               false};
        } else if (op3 == 4 || op3 == 5) {  // LDREXB/H, STREXB/H
            exclusive(op3 == 4 ? 1 : 2, 0);
            if (!load) in.rd2 = reg(hw2);
        }
    } else if (op1 >= 2 || (op2 & 2)) {  // LDRD, STRD (immediate)
        // Either P or W is set on this path; with both clear the encoding belongs to the
        // exclusives and table branches above. A post-indexed access therefore has writeback set.
        const bool pre = hw1 & 0x100, up = hw1 & 0x80, writeback = hw1 & 0x20;
        const std::int32_t imm = static_cast<std::int32_t>((hw2 & 0xFF) * 4);
        in.kind = load ? Kind::LoadDual : Kind::StoreDual;
        in.rd = reg(rt);
        in.rd2 = reg(hw2 >> 8);
        in.access = Access{pre ? Access::Offset : Access::Post,
                           !load,
                           4,
                           2,
                           static_cast<std::uint8_t>(rn),
                           -1,
                           0,
                           up ? imm : -imm,
                           writeback,
                           false};
    }
}

// Load and store single (A5.3.7 to A5.3.10), memory hints among them.
void single32(Insn& in, u32 hw1, u32 hw2) {
    const bool load = hw1 & 0x10, sign = hw1 & 0x100;
    const u32 size_field = (hw1 >> 5) & 3, rn = hw1 & 15, rt = hw2 >> 12;
    const unsigned size = 1u << size_field;
    // There is no signed store, and a signed word load would have nothing to extend.
    if (size_field == 3 || (sign && (!load || size_field == 2))) return;  // unallocated
    // A byte or halfword "load" to the PC is a hint (PLD, PLI, or a NOP).
    const bool hint = load && rt == 15 && size < 4;
    if (rn == 15) {  // literal
        if (!load) return;
        // For a literal, bit 7 gives the direction of a 12-bit offset. With any other base it
        // selects between the 12-bit form and the rest, which is why literals are handled first.
        const std::int32_t imm = static_cast<std::int32_t>(hw2 & 0xFFF);
        if (hint) {
            other(in, Kind::Hint, Op::Preload);
            in.rn = reg(rn);
            return;
        }
        single(in, true, size, sign, rt, rn, Access::Offset, (hw1 & 0x80) ? imm : -imm);
        return;
    }
    // Every addressing form below goes through here, so a preload is told from a real load in one
    // place. A preload leaves the access empty and keeps its index in the operand, where
    // fill_registers() looks for it.
    auto place = [&](Access::Mode mode, std::int32_t offset, bool writeback, int rm = -1, unsigned shift = 0,
                     bool unprivileged = false) {
        if (hint) {
            other(in, Kind::Hint, Op::Preload);
            in.rn = reg(rn);
            if (rm >= 0) in.operand.reg = static_cast<std::int8_t>(rm);
            return;
        }
        single(in, load, size, sign, rt, rn, mode, offset, writeback, rm, shift);
        // single() writes the whole Access anew, so this has to follow it.
        in.access.unprivileged = unprivileged;
    };
    if (hw1 & 0x80) {  // 12-bit immediate
        place(Access::Offset, static_cast<std::int32_t>(hw2 & 0xFFF), false);
    } else if ((hw2 & 0xFC0) == 0) {  // register offset
        place(Access::Offset, 0, false, static_cast<int>(hw2 & 15), (hw2 >> 4) & 3);
    } else if (hw2 & 0x800) {  // 8-bit immediate: P U W
        const bool pre = hw2 & 0x400, up = hw2 & 0x200, writeback = hw2 & 0x100;
        const std::int32_t imm = static_cast<std::int32_t>(hw2 & 0xFF);
        // P clear means the base is used before the offset is added, which has an effect only if
        // the sum is written back.
        if (!pre && !writeback) return;         // unallocated
        if (hint && (writeback || up)) return;  // hints take a plain negative offset only
        // P and U set without W would repeat what the 12-bit form can do, so the encoding is used
        // for LDRT, STRT and their kin, which access memory with user rights.
        const bool unprivileged = pre && up && !writeback;
        place(pre ? Access::Offset : Access::Post, up ? imm : -imm, writeback, -1, 0, unprivileged);
    }
}

// Data processing, register (A5.3.12) and miscellaneous operations (A5.3.13).
void register32(Insn& in, u32 hw1, u32 hw2) {
    if ((hw2 & 0xF000) != 0xF000) return;
    const u32 op1 = (hw1 >> 4) & 15, op2 = (hw2 >> 4) & 15, rn = hw1 & 15, rd = (hw2 >> 8) & 15, rm = hw2 & 15;
    const int d = static_cast<int>(rd);
    if (op1 < 8 && op2 == 0) {  // LSL, LSR, ASR, ROR (register)
        // The upper three bits of op1 are the shift type, in the same order as in the 16-bit
        // encodings, and the lowest bit is S.
        reg_operand(in, rm, static_cast<Shift>(op1 >> 1));
        alu(in, Op::ShiftRegister, d, static_cast<int>(rn), op1 & 1);
    } else if (op1 < 8 && (op2 & 8)) {  // SXTH, UXTH, SXTB, UXTB (the forms with an add are DSP)
        // A base register other than 15 makes the extend-and-add forms. With 15, op1 of 0, 1, 4
        // and 5 remain: SXTH, UXTH, SXTB and UXTB.
        if (rn != 15 || op1 == 2 || op1 == 3 || op1 > 5) return;
        // The source can be rotated by 0, 8, 16 or 24 bits first, so that any of its bytes can be
        // extended.
        reg_operand(in, rm, Shift::Ror, ((hw2 >> 4) & 3) * 8);
        alu(in, Op::Extend, d, kNoReg, false);
        in.width = op1 >= 4 ? 1 : 2;
        in.sign = (op1 & 1) == 0;
    } else if ((op1 & 0xC) == 8 && (op2 & 0xC) == 8) {  // REV, REV16, RBIT, REVSH, CLZ
        // Two bits from each halfword make the table index. CLZ has op1 11 and op2 8, which gives
        // 3 * 4 + 0 = 12.
        const u32 op = (op1 & 3) << 2 | (op2 & 3);
        static constexpr Op kOps[16] = {Op::None, Op::None, Op::None, Op::None, Op::Rev, Op::Rev16, Op::Rbit, Op::Revsh,
                                        Op::None, Op::None, Op::None, Op::None, Op::Clz, Op::None,  Op::None, Op::None};
        if (kOps[op] == Op::None) return;
        reg_operand(in, rm);
        alu(in, kOps[op], d, kNoReg, false);
    }
}

// Multiply, multiply accumulate (A5.3.16), long multiply and divide (A5.3.17).
void multiply32(Insn& in, u32 hw1, u32 hw2) {
    const u32 op1 = (hw1 >> 4) & 7, rn = hw1 & 15, ra = hw2 >> 12, rd = (hw2 >> 8) & 15;
    const int n = static_cast<int>(rn);
    if (!(hw1 & 0x80)) {
        const u32 op2 = (hw2 >> 4) & 15;
        if (op1 != 0 || op2 > 1) return;
        reg_operand(in, hw2 & 15);
        // An accumulator of 15 means that nothing is added, so a multiply-accumulate becomes a
        // plain MUL. The subtracting form has no such case.
        if (op2 == 0 && ra == 15) {
            alu(in, Op::Mul, static_cast<int>(rd), n, false);
        } else {
            alu(in, op2 ? Op::Mls : Op::Mla, static_cast<int>(rd), n, false);
            in.ra = reg(ra);
        }
        return;
    }
    const u32 op2 = (hw2 >> 4) & 15;
    Op op = Op::None;
    switch (op1) {
        case 0: op = op2 == 0 ? Op::Smull : Op::None; break;
        case 1: op = op2 == 15 ? Op::Sdiv : Op::None; break;
        case 2: op = op2 == 0 ? Op::Umull : Op::None; break;
        case 3: op = op2 == 15 ? Op::Udiv : Op::None; break;
        case 4: op = op2 == 0 ? Op::Smlal : Op::None; break;
        case 6: op = op2 == 0 ? Op::Umlal : Op::None; break;
        default: break;
    }
    if (op == Op::None) return;
    reg_operand(in, hw2 & 15);
    if (op == Op::Sdiv || op == Op::Udiv) {
        alu(in, op, static_cast<int>(rd), n, false);
    } else {
        // The long forms keep the low word's register where the accumulator is in the short ones.
        // It goes into rd and the high word's into rd2; `in.ra` is not used.
        alu(in, op, static_cast<int>(ra), n, false);  // RdLo
        in.rd2 = reg(rd);                             // RdHi
    }
}

void decode32(Insn& in, u32 hw1, u32 hw2) {
    switch ((hw1 >> 11) & 3) {
        case 1:
            if ((hw1 & 0x0640) == 0x0000)
                multiple32(in, hw1, hw2);
            else if ((hw1 & 0x0640) == 0x0040)
                dual_exclusive32(in, hw1, hw2);
            else if ((hw1 & 0x0600) == 0x0200) {  // data processing, shifted register
                const u32 type = (hw2 >> 4) & 3, imm5 = ((hw2 >> 12) & 7) << 2 | ((hw2 >> 6) & 3);
                // A rotation by 0 is the encoding of RRX, which moves one bit through C. As in the
                // 16-bit forms, a zero field for LSR or ASR means 32.
                if (type == 3 && imm5 == 0)
                    reg_operand(in, hw2 & 15, Shift::Rrx, 1);
                else
                    reg_operand(in, hw2 & 15, static_cast<Shift>(type),
                                (type == 1 || type == 2) && imm5 == 0 ? 32 : imm5);
                data_processing32(in, (hw1 >> 5) & 15, hw1 & 0x10, hw1 & 15, (hw2 >> 8) & 15);
            }
            // coprocessor: none on this core
            break;
        case 2:
            if (hw2 & 0x8000)
                branches32(in, hw1, hw2);
            else if (hw1 & 0x0200)
                plain_immediate(in, hw1, hw2);
            else {  // data processing, modified immediate
                int carry;
                const u32 imm12 = ((hw1 >> 10) & 1) << 11 | ((hw2 >> 12) & 7) << 8 | (hw2 & 0xFF);
                const u32 value = expand_imm(imm12, carry);
                // The operand and its carry must be set before the call below, because alu()
                // decides from them whether C is written.
                imm_operand(in, value, carry);
                data_processing32(in, (hw1 >> 5) & 15, hw1 & 0x10, hw1 & 15, (hw2 >> 8) & 15);
            }
            break;
        default:
            if ((hw1 & 0x0600) == 0x0000 && ((hw1 & 0x0100) == 0 || (hw1 & 0x10)))
                single32(in, hw1, hw2);  // store single (000xxx0) and the loads (00xxxx1)
            else if ((hw1 & 0x0700) == 0x0200)
                register32(in, hw1, hw2);
            else if ((hw1 & 0x0700) == 0x0300)
                multiply32(in, hw1, hw2);
            // coprocessor: none on this core
            break;
    }
}

// Registers and flags read and written, from the fields decoded.
void fill_registers(Insn& in) {
    // This is where the placing of registers by the functions above pays off: each kind says which
    // fields are inputs and which are results. Bit n of a mask is register n, and an absent
    // register adds nothing.
    const Access& a = in.access;
    const std::uint16_t operand = bit(in.operand.reg);
    std::uint16_t r = 0, w = 0;
    const std::uint16_t base = a.mode == Access::None ? 0 : static_cast<std::uint16_t>(bit(a.rn) | bit(a.rm));
    const std::uint16_t written_back = a.writeback ? bit(a.rn) : std::uint16_t{0};
    switch (in.kind) {
        case Kind::Alu:
            r = static_cast<std::uint16_t>(bit(in.rn) | operand | bit(in.ra));
            // These replace only part of the destination, so its old value is an input as well.
            if (in.op == Op::Movt || in.op == Op::BitfieldInsert) r |= bit(in.rd);
            // The accumulating long multiplies add to the 64-bit value already held in their two
            // destination registers.
            if (in.op == Op::Smlal || in.op == Op::Umlal) r |= static_cast<std::uint16_t>(bit(in.rd) | bit(in.rd2));
            if (in.op == Op::Adr) r |= bit(kPc);
            w = static_cast<std::uint16_t>(bit(in.rd) | bit(in.rd2));
            // ADC and SBC take C into the sum, and RRX shifts it in at the top.
            if (in.op == Op::Adc || in.op == Op::Sbc || in.operand.shift == Shift::Rrx) in.flags_read |= kFlagC;
            break;
        case Kind::Load:
        case Kind::LoadExclusive:
            r = base;
            // A load whose destination is r15 shows the PC among its writes here, and so can be
            // recognised as a jump although its kind is Load.
            w = static_cast<std::uint16_t>(bit(in.rd) | written_back);
            break;
        case Kind::Store:
            r = static_cast<std::uint16_t>(base | bit(in.rd));
            w = written_back;
            break;
        case Kind::StoreExclusive:
            r = static_cast<std::uint16_t>(base | bit(in.rd));
            // The only register written is the one for the status. The exclusive forms have no
            // writeback, so the base is left out.
            w = bit(in.rd2);
            break;
        case Kind::LoadDual:
            r = base;
            w = static_cast<std::uint16_t>(bit(in.rd) | bit(in.rd2) | written_back);
            break;
        case Kind::StoreDual:
            r = static_cast<std::uint16_t>(base | bit(in.rd) | bit(in.rd2));
            w = written_back;
            break;
        case Kind::LoadMultiple:
            r = base;
            w = static_cast<std::uint16_t>(in.list | written_back);
            break;
        case Kind::StoreMultiple:
            r = static_cast<std::uint16_t>(base | in.list);
            w = written_back;
            break;
        case Kind::Branch:
            // rn is present for CBZ and CBNZ, the register they compare with 0.
            r = static_cast<std::uint16_t>(bit(kPc) | bit(in.rn));
            w = static_cast<std::uint16_t>(bit(kPc) | (in.op == Op::Bl ? bit(kLr) : 0));
            // For CBZ and CBNZ, `cond` would be misread as EQ or NE, so only Op::B is looked up.
            // An unconditional branch gives no flags.
            if (in.op == Op::B) in.flags_read = condition_reads(in.cond);
            break;
        case Kind::BranchRegister:
            r = operand;
            w = static_cast<std::uint16_t>(bit(kPc) | (in.op == Op::Blx ? bit(kLr) : 0));
            break;
        case Kind::TableBranch:
            r = static_cast<std::uint16_t>(base | bit(kPc));
            w = bit(kPc);
            break;
        // Only a preload has registers here: its base and, in one form, its index.
        case Kind::Hint: r = static_cast<std::uint16_t>(bit(in.rn) | operand); break;
        case Kind::System:
            r = bit(in.rn);
            w = bit(in.rd);
            break;
        default: break;
    }
    in.reads = r;
    in.writes = w;
}

}  // namespace

Insn decode(std::uint32_t address, std::uint16_t first, std::uint16_t second) {
    Insn in;
    // Must come before decoding: branch targets and ADR results are computed from it.
    in.address = address;
    if (is_32bit(first)) {
        in.size = 4;
        decode32(in, first, second);
    } else {
        decode16(in, first);
    }
    if (in.kind == Kind::Undefined) {
        // Nothing of a half-decoded form survives.
        const Insn blank{};
        // UDF keeps its operation, which tells the permanently undefined instruction from an
        // encoding nobody has defined. The size stays so that the instruction's length is still
        // known.
        const Op op = in.op;
        const std::uint8_t size = in.size;
        in = blank;
        in.address = address;
        in.size = size;
        in.op = op == Op::Udf ? Op::Udf : Op::None;
    }
    // Runs after the reset above, so an undefined instruction claims no registers.
    fill_registers(in);
    return in;
}

// The lowest set bit marks the end of the block: mask 8 covers one instruction, 4 two, 2 three and
// 1 four. A mask of 0 is answered separately, because it has no set bit to find.
unsigned it_count(std::uint8_t mask) {
    return mask & 15 ? 4u - static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(mask & 15))) : 0u;
}

std::uint8_t it_condition(std::uint8_t firstcond, std::uint8_t mask, unsigned k) {
    // ITSTATE is firstcond:mask; each instruction after the first takes the
    // next mask bit as the low bit of its condition.
    if (k == 0) return firstcond;
    // `k` counts from 0 and must stay below it_count(mask). With condition 0 (EQ) and mask 6, k =
    // 1 reads bit 3, a 0, and stays EQ; k = 2 reads bit 2, a 1, and becomes NE.
    const unsigned low = (mask >> (4 - k)) & 1u;
    return static_cast<std::uint8_t>((firstcond & 0xEu) | low);
}

std::uint8_t condition_reads(std::uint8_t cond) {
    // Conditions come in pairs that test the same flags with opposite outcomes, so each entry
    // appears twice. The last two entries, 14 and 15, depend on no flags.
    static constexpr std::uint8_t kReads[16] = {kFlagZ,
                                                kFlagZ,
                                                kFlagC,
                                                kFlagC,
                                                kFlagN,
                                                kFlagN,
                                                kFlagV,
                                                kFlagV,
                                                kFlagC | kFlagZ,
                                                kFlagC | kFlagZ,
                                                kFlagN | kFlagV,
                                                kFlagN | kFlagV,
                                                kFlagZ | kFlagN | kFlagV,
                                                kFlagZ | kFlagN | kFlagV,
                                                0,
                                                0};
    return kReads[cond & 15];
}

}  // namespace tw::thumb
