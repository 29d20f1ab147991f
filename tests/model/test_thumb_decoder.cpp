// The Thumb-2 decoder against the ARMv7-M Architecture Reference Manual: a
// table of encodings (each as an assembler writes it, at the address given)
// with the facts the manual's encoding and pseudocode give, and sweeps that
// decode every 16-bit encoding and a large sample of 32-bit ones.
#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "core/thumb_decoder.h"

namespace tw::thumb {
namespace {

using u16 = std::uint16_t;
using u32 = std::uint32_t;

// Builds a register mask with bit r set for register r, the form of an Insn's `reads` and
// `writes`: regs({0, 13}) is 0x2001. Numbers must be 0 to 15, where 13 is sp, 14 lr and 15 pc. A
// repeated number changes nothing.
std::uint16_t regs(std::initializer_list<int> list) {
    std::uint16_t m = 0;
    // The shift binds before the OR. The result is an unsigned int, and the cast back to 16 bits
    // would drop a bit above 15.
    for (const int r : list) m = static_cast<std::uint16_t>(m | 1u << r);
    return m;
}

// Builds the Access a row expects. The defaults describe a plain transfer of one item: no offset,
// no index register (rm is -1), no shift and no write-back. The parameters are ordered so that the
// usual rows stay short, which is not the order of Access's own members.
Access mem(Access::Mode mode, bool write, unsigned size, unsigned rn, std::int32_t offset = 0, int rm = -1,
           unsigned shift = 0, bool writeback = false, unsigned count = 1, bool unprivileged = false) {
    // Filled by position, so this list must follow the order of Access's members. The casts are
    // needed because braces refuse a narrowing conversion.
    return Access{mode,
                  write,
                  static_cast<std::uint8_t>(size),
                  static_cast<std::uint8_t>(count),
                  static_cast<std::uint8_t>(rn),
                  static_cast<std::int8_t>(rm),
                  static_cast<std::uint8_t>(shift),
                  offset,
                  writeback,
                  unprivileged};
}

// One row of the tables: an encoding with its address, and what decode() must make of it. The last
// three members have defaults, so a row stops at the last one it needs and writes {} for an access
// it has to skip.
struct Case {
    const char* text;
    u32 address;
    // For a 16-bit instruction hw2 is 0 and plays no part in the result.
    u16 hw1, hw2;
    Kind kind;
    Op op;
    // Masks as regs() makes them. A base register with write-back stands in both, and a store's
    // data register counts as read.
    std::uint16_t reads, writes;
    Access access = {};
    std::uint8_t flags = 0;  // written outside an IT block
    u32 target = 0;          // a branch's
};

// Short names for the tables. Off also covers the pre-indexed form: `[r1, #4]!` is Off with
// write-back, while `[r1], #-4` is Post, where the access uses the old base. Up and Down are the
// directions of the multiple transfers, so pop is Up and push is Down.
constexpr auto Off = Access::Offset, Post = Access::Post, Up = Access::Ascending, Down = Access::Descending;

// Load and store in every addressing mode, with and without write-back.
const Case kMemory[] = {
    {"ldr r0, [r1, #4]", 0, 0x6848, 0, Kind::Load, Op::None, regs({1}), regs({0}), mem(Off, false, 4, 1, 4)},
    {"ldr.w r0, [r1, #-4]", 0, 0xF851, 0x0C04, Kind::Load, Op::None, regs({1}), regs({0}), mem(Off, false, 4, 1, -4)},
    {"ldr.w r0, [r1, #4]!", 0, 0xF851, 0x0F04, Kind::Load, Op::None, regs({1}), regs({0, 1}),
     mem(Off, false, 4, 1, 4, -1, 0, true)},
    {"ldr.w r0, [r1], #-4", 0, 0xF851, 0x0904, Kind::Load, Op::None, regs({1}), regs({0, 1}),
     mem(Post, false, 4, 1, -4, -1, 0, true)},
    {"ldr.w r0, [r1, r2, lsl #2]", 0, 0xF851, 0x0022, Kind::Load, Op::None, regs({1, 2}), regs({0}),
     mem(Off, false, 4, 1, 0, 2, 2)},
    {"ldrt r0, [r1, #8]", 0, 0xF851, 0x0E08, Kind::Load, Op::None, regs({1}), regs({0}),
     mem(Off, false, 4, 1, 8, -1, 0, false, 1, true)},
    {"ldr.w r0, [r1, #4095]", 0, 0xF8D1, 0x0FFF, Kind::Load, Op::None, regs({1}), regs({0}),
     mem(Off, false, 4, 1, 4095)},
    {"ldrsb.w r3, [r4, #-1]!", 0, 0xF914, 0x3D01, Kind::Load, Op::None, regs({4}), regs({3, 4}),
     mem(Off, false, 1, 4, -1, -1, 0, true)},
    {"ldrsh.w r3, [r4, #10]", 0, 0xF9B4, 0x300A, Kind::Load, Op::None, regs({4}), regs({3}), mem(Off, false, 2, 4, 10)},
    {"ldrh.w r5, [r6], #2", 0, 0xF836, 0x5B02, Kind::Load, Op::None, regs({6}), regs({5, 6}),
     mem(Post, false, 2, 6, 2, -1, 0, true)},
    {"ldrsb r3, [r4, r5]", 0, 0x5763, 0, Kind::Load, Op::None, regs({4, 5}), regs({3}), mem(Off, false, 1, 4, 0, 5)},
    {"strb.w r7, [r8, #-3]", 0, 0xF808, 0x7C03, Kind::Store, Op::None, regs({7, 8}), 0, mem(Off, true, 1, 8, -3)},
    {"strh.w r7, [r8, #2]!", 0, 0xF828, 0x7F02, Kind::Store, Op::None, regs({7, 8}), regs({8}),
     mem(Off, true, 2, 8, 2, -1, 0, true)},
    {"str.w r0, [sp, #-4]!", 0, 0xF84D, 0x0D04, Kind::Store, Op::None, regs({0, 13}), regs({13}),
     mem(Off, true, 4, 13, -4, -1, 0, true)},
    {"strh r1, [r2, r3]", 0, 0x52D1, 0, Kind::Store, Op::None, regs({1, 2, 3}), 0, mem(Off, true, 2, 2, 0, 3)},
    {"str r1, [sp, #8]", 0, 0x9102, 0, Kind::Store, Op::None, regs({1, 13}), 0, mem(Off, true, 4, 13, 8)},
    {"ldr.w pc, [sp], #4", 0, 0xF85D, 0xFB04, Kind::Load, Op::None, regs({13}), regs({13, 15}),
     mem(Post, false, 4, 13, 4, -1, 0, true)},
    {"ldr r2, [pc, #8]", 0x36, 0x4A02, 0, Kind::Load, Op::None, regs({15}), regs({2}), mem(Off, false, 4, 15, 8)},
    {"ldr.w r2, [pc, #-8]", 0x38, 0xF85F, 0x2008, Kind::Load, Op::None, regs({15}), regs({2}),
     mem(Off, false, 4, 15, -8)},
    {"ldrd r0, r1, [r2, #8]", 0, 0xE9D2, 0x0102, Kind::LoadDual, Op::None, regs({2}), regs({0, 1}),
     mem(Off, false, 4, 2, 8, -1, 0, false, 2)},
    {"ldrd r0, r1, [r2, #-8]!", 0, 0xE972, 0x0102, Kind::LoadDual, Op::None, regs({2}), regs({0, 1, 2}),
     mem(Off, false, 4, 2, -8, -1, 0, true, 2)},
    {"strd r4, r5, [r6], #16", 0, 0xE8E6, 0x4504, Kind::StoreDual, Op::None, regs({4, 5, 6}), regs({6}),
     mem(Post, true, 4, 6, 16, -1, 0, true, 2)},
    {"ldmia r0!, {r1, r2, r3}", 0, 0xC80E, 0, Kind::LoadMultiple, Op::None, regs({0}), regs({0, 1, 2, 3}),
     mem(Up, false, 4, 0, 0, -1, 0, true, 3)},
    {"ldmia r0, {r0, r1}", 0, 0xC803, 0, Kind::LoadMultiple, Op::None, regs({0}), regs({0, 1}),
     mem(Up, false, 4, 0, 0, -1, 0, false, 2)},
    {"stmia r1!, {r2, r3}", 0, 0xC10C, 0, Kind::StoreMultiple, Op::None, regs({1, 2, 3}), regs({1}),
     mem(Up, true, 4, 1, 0, -1, 0, true, 2)},
    {"ldmdb r3!, {r4, r5, pc}", 0, 0xE933, 0x8030, Kind::LoadMultiple, Op::None, regs({3}), regs({3, 4, 5, 15}),
     mem(Down, false, 4, 3, 0, -1, 0, true, 3)},
    {"stmdb sp!, {r4-r11, lr}", 0, 0xE92D, 0x4FF0, Kind::StoreMultiple, Op::None,
     regs({4, 5, 6, 7, 8, 9, 10, 11, 13, 14}), regs({13}), mem(Down, true, 4, 13, 0, -1, 0, true, 9)},
    {"ldmia.w r2, {r3, r4}", 0, 0xE892, 0x0018, Kind::LoadMultiple, Op::None, regs({2}), regs({3, 4}),
     mem(Up, false, 4, 2, 0, -1, 0, false, 2)},
    {"push {r4, lr}", 0, 0xB510, 0, Kind::StoreMultiple, Op::None, regs({4, 13, 14}), regs({13}),
     mem(Down, true, 4, 13, 0, -1, 0, true, 2)},
    {"pop {r4, pc}", 0, 0xBD10, 0, Kind::LoadMultiple, Op::None, regs({13}), regs({4, 13, 15}),
     mem(Up, false, 4, 13, 0, -1, 0, true, 2)},
    {"ldrex r0, [r1, #4]", 0, 0xE851, 0x0F01, Kind::LoadExclusive, Op::None, regs({1}), regs({0}),
     mem(Off, false, 4, 1, 4)},
    {"strex r2, r0, [r1]", 0, 0xE841, 0x0200, Kind::StoreExclusive, Op::None, regs({0, 1}), regs({2}),
     mem(Off, true, 4, 1, 0)},
    {"ldrexb r0, [r1]", 0, 0xE8D1, 0x0F4F, Kind::LoadExclusive, Op::None, regs({1}), regs({0}), mem(Off, false, 1, 1)},
    {"strexh r2, r0, [r1]", 0, 0xE8C1, 0x0F52, Kind::StoreExclusive, Op::None, regs({0, 1}), regs({2}),
     mem(Off, true, 2, 1)},
    {"pld [r0, #4]", 0, 0xF890, 0xF004, Kind::Hint, Op::Preload, regs({0}), 0},
};

// Branches: the targets are the address plus 4 plus the offset.
const Case kBranches[] = {
    {"tbb [r0, r1]", 0, 0xE8D0, 0xF001, Kind::TableBranch, Op::Tbb, regs({0, 1, 15}), regs({15}),
     mem(Off, false, 1, 0, 0, 1)},
    {"tbh [pc, r2, lsl #1]", 0, 0xE8DF, 0xF012, Kind::TableBranch, Op::Tbh, regs({2, 15}), regs({15}),
     mem(Off, false, 2, 15, 0, 2, 1)},
    {"cbz r0, 0x88", 0x7E, 0xB118, 0, Kind::Branch, Op::Cbz, regs({0, 15}), regs({15}), {}, 0, 0x88},
    {"cbnz r7, 0x102", 0x80, 0xBBFF, 0, Kind::Branch, Op::Cbnz, regs({7, 15}), regs({15}), {}, 0, 0x102},
    {"b.w 0x1082", 0x82, 0xF000, 0xBFFE, Kind::Branch, Op::B, regs({15}), regs({15}), {}, 0, 0x1082},
    {"bl 0xfff00086", 0x86, 0xF6FF, 0xFFFE, Kind::Branch, Op::Bl, regs({15}), regs({14, 15}), {}, 0, 0xFFF00086},
    {"bl 0x0800122c", 0x08000100, 0xF001, 0xF894, Kind::Branch, Op::Bl, regs({15}), regs({14, 15}), {}, 0, 0x0800122C},
    {"bne.w 0x88a", 0x8A, 0xF040, 0x83FE, Kind::Branch, Op::B, regs({15}), regs({15}), {}, 0, 0x88A},
    {"bgt.w . (to itself)", 0x08000002, 0xF73F, 0xAFFE, Kind::Branch, Op::B, regs({15}), regs({15}), {}, 0, 0x08000002},
    {"beq 0x20", 0x10, 0xD006, 0, Kind::Branch, Op::B, regs({15}), regs({15}), {}, 0, 0x20},
    {"b 0x0", 0x10, 0xE7F6, 0, Kind::Branch, Op::B, regs({15}), regs({15}), {}, 0, 0x0},
    {"blx r3", 0, 0x4798, 0, Kind::BranchRegister, Op::Blx, regs({3}), regs({14, 15})},
    {"bx lr", 0, 0x4770, 0, Kind::BranchRegister, Op::Bx, regs({14}), regs({15})},
    {"mov pc, r0", 0, 0x4687, 0, Kind::Alu, Op::Mov, regs({0}), regs({15})},
    {"isb", 0, 0xF3BF, 0x8F6F, Kind::Barrier, Op::Isb, 0, 0},
};

// Data processing, multiply and divide, and the rest.
const Case kOthers[] = {
    {"mul.w r0, r1, r2", 0, 0xFB01, 0xF002, Kind::Alu, Op::Mul, regs({1, 2}), regs({0})},
    {"muls r3, r4", 0, 0x4363, 0, Kind::Alu, Op::Mul, regs({3, 4}), regs({3}), {}, kFlagN | kFlagZ},
    {"mla r0, r1, r2, r3", 0, 0xFB01, 0x3002, Kind::Alu, Op::Mla, regs({1, 2, 3}), regs({0})},
    {"mls r0, r1, r2, r3", 0, 0xFB01, 0x3012, Kind::Alu, Op::Mls, regs({1, 2, 3}), regs({0})},
    {"umull r0, r1, r2, r3", 0, 0xFBA2, 0x0103, Kind::Alu, Op::Umull, regs({2, 3}), regs({0, 1})},
    {"smull r0, r1, r2, r3", 0, 0xFB82, 0x0103, Kind::Alu, Op::Smull, regs({2, 3}), regs({0, 1})},
    {"smlal r4, r5, r6, r7", 0, 0xFBC6, 0x4507, Kind::Alu, Op::Smlal, regs({4, 5, 6, 7}), regs({4, 5})},
    {"umlal r4, r5, r6, r7", 0, 0xFBE6, 0x4507, Kind::Alu, Op::Umlal, regs({4, 5, 6, 7}), regs({4, 5})},
    {"udiv r0, r1, r2", 0, 0xFBB1, 0xF0F2, Kind::Alu, Op::Udiv, regs({1, 2}), regs({0})},
    {"sdiv r3, r4, r5", 0, 0xFB94, 0xF3F5, Kind::Alu, Op::Sdiv, regs({4, 5}), regs({3})},
    {"adds r0, r1, #3", 0, 0x1CC8, 0, Kind::Alu, Op::Add, regs({1}), regs({0}), {}, kNzcv},
    {"add r0, pc", 0, 0x4478, 0, Kind::Alu, Op::Add, regs({0, 15}), regs({0})},
    {"add.w r0, r1, r2, lsl #3", 0, 0xEB01, 0x00C2, Kind::Alu, Op::Add, regs({1, 2}), regs({0})},
    {"subs.w r0, r1, #0x100", 0, 0xF5B1, 0x7080, Kind::Alu, Op::Sub, regs({1}), regs({0}), {}, kNzcv},
    {"tst.w r0, #0x80000000", 0, 0xF010, 0x4F00, Kind::Alu, Op::Tst, regs({0}), 0, {}, kFlagN | kFlagZ | kFlagC},
    {"tst.w r0, #0xff", 0, 0xF010, 0x0FFF, Kind::Alu, Op::Tst, regs({0}), 0, {}, kFlagN | kFlagZ},
    {"cmp.w r1, r2, asr #4", 0, 0xEBB1, 0x1F22, Kind::Alu, Op::Cmp, regs({1, 2}), 0, {}, kNzcv},
    {"movs.w r0, r1, rrx", 0, 0xEA5F, 0x0031, Kind::Alu, Op::Mov, regs({1}), regs({0}), {}, kFlagN | kFlagZ | kFlagC},
    {"movs r0, r1 (lsls #0)", 0, 0x0008, 0, Kind::Alu, Op::Mov, regs({1}), regs({0}), {}, kFlagN | kFlagZ},
    {"lsrs r0, r1, #32", 0, 0x0808, 0, Kind::Alu, Op::Mov, regs({1}), regs({0}), {}, kFlagN | kFlagZ | kFlagC},
    {"cmp r8, r1", 0, 0x4588, 0, Kind::Alu, Op::Cmp, regs({1, 8}), 0, {}, kNzcv},
    {"mov r8, r9", 0, 0x46C8, 0, Kind::Alu, Op::Mov, regs({9}), regs({8})},
    {"adcs r1, r2", 0, 0x4151, 0, Kind::Alu, Op::Adc, regs({1, 2}), regs({1}), {}, kNzcv},
    {"negs r1, r2", 0, 0x4251, 0, Kind::Alu, Op::Rsb, regs({2}), regs({1}), {}, kNzcv},
    {"lsls r1, r2", 0, 0x4091, 0, Kind::Alu, Op::ShiftRegister, regs({1, 2}), regs({1}), {}, kFlagN | kFlagZ | kFlagC},
    {"lsls.w r0, r1, r2",
     0,
     0xFA11,
     0xF002,
     Kind::Alu,
     Op::ShiftRegister,
     regs({1, 2}),
     regs({0}),
     {},
     kFlagN | kFlagZ | kFlagC},
    {"ubfx r0, r1, #3, #5", 0, 0xF3C1, 0x00C4, Kind::Alu, Op::BitfieldExtract, regs({1}), regs({0})},
    {"bfi r0, r1, #4, #8", 0, 0xF361, 0x100B, Kind::Alu, Op::BitfieldInsert, regs({0, 1}), regs({0})},
    {"movw r0, #0x1234", 0, 0xF241, 0x2034, Kind::Alu, Op::Mov, 0, regs({0})},
    {"movt r0, #0x5678", 0, 0xF2C5, 0x6078, Kind::Alu, Op::Movt, regs({0}), regs({0})},
    {"adr r1, 0x14", 0x2, 0xA104, 0, Kind::Alu, Op::Adr, regs({15}), regs({1})},
    {"adr.w r1, pc - 22", 0xDE, 0xF2AF, 0x0116, Kind::Alu, Op::Adr, regs({15}), regs({1})},
    {"add r1, sp, #16", 0, 0xA904, 0, Kind::Alu, Op::Add, regs({13}), regs({1})},
    {"sub sp, #16", 0, 0xB084, 0, Kind::Alu, Op::Sub, regs({13}), regs({13})},
    {"uxth.w r9, r10, ror #8", 0, 0xFA1F, 0xF99A, Kind::Alu, Op::Extend, regs({10}), regs({9})},
    {"sxtb r1, r2", 0, 0xB251, 0, Kind::Alu, Op::Extend, regs({2}), regs({1})},
    {"clz r0, r1", 0, 0xFAB1, 0xF081, Kind::Alu, Op::Clz, regs({1}), regs({0})},
    {"rev r0, r1", 0, 0xBA08, 0, Kind::Alu, Op::Rev, regs({1}), regs({0})},
    {"ssat r0, #8, r1, lsl #2", 0, 0xF301, 0x0087, Kind::Alu, Op::Saturate, regs({1}), regs({0})},
    {"usat r0, #5, r1", 0, 0xF381, 0x0005, Kind::Alu, Op::Saturate, regs({1}), regs({0})},
    {"dmb sy", 0, 0xF3BF, 0x8F5F, Kind::Barrier, Op::Dmb, 0, 0},
    {"msr apsr_nzcvq, r0", 0, 0xF380, 0x8800, Kind::System, Op::Msr, regs({0}), 0, {}, kNzcv},
    {"msr primask, r0", 0, 0xF380, 0x8810, Kind::System, Op::Msr, regs({0}), 0},
    {"mrs r0, apsr", 0, 0xF3EF, 0x8000, Kind::System, Op::Mrs, 0, regs({0})},
    {"cpsid i", 0, 0xB672, 0, Kind::System, Op::Cps, 0, 0},
    {"svc #1", 0, 0xDF01, 0, Kind::System, Op::Svc, 0, 0},
    {"bkpt #0", 0, 0xBE00, 0, Kind::System, Op::Bkpt, 0, 0},
    {"nop.w", 0, 0xF3AF, 0x8000, Kind::Hint, Op::Nop, 0, 0},
    {"wfi", 0, 0xBF30, 0, Kind::Hint, Op::Wfi, 0, 0},
    {"udf #0", 0, 0xDE00, 0, Kind::Undefined, Op::Udf, 0, 0},
    {"udf.w #0", 0, 0xF7F0, 0xA000, Kind::Undefined, Op::Udf, 0, 0},
    {"smlabb (DSP, not on this core)", 0, 0xFB11, 0x2003, Kind::Undefined, Op::None, 0, 0},
    {"sxtah (DSP)", 0, 0xFA01, 0xF082, Kind::Undefined, Op::None, 0, 0},
    {"qadd (DSP)", 0, 0xFA81, 0xF082, Kind::Undefined, Op::None, 0, 0},
    {"blx #imm (none in ARMv7-M)", 0, 0xF000, 0xE800, Kind::Undefined, Op::None, 0, 0},
    {"ldc (coprocessor)", 0, 0xED90, 0x0A00, Kind::Undefined, Op::None, 0, 0},
    {"ldr.w with P=0 W=0", 0, 0xF851, 0x0804, Kind::Undefined, Op::None, 0, 0},
};

// Decodes one row and compares the result with it. The checks are non-fatal, so a wrong row shows
// all its differing fields at once and the rows after it still run.
void check(const Case& c) {
    SCOPED_TRACE(c.text);
    const Insn in = decode(c.address, c.hw1, c.hw2);
    EXPECT_EQ(in.address, c.address);
    // The expected length comes from the first halfword alone and not from the table.
    EXPECT_EQ(in.size, is_32bit(c.hw1) ? 4 : 2);
    EXPECT_EQ(in.kind, c.kind);
    EXPECT_EQ(in.op, c.op);
    // Printed again in hex on failure, where the registers can be read off: 0x8010 is r4 and pc,
    // which is hard to see in 32784.
    EXPECT_EQ(in.reads, c.reads) << std::hex << in.reads;
    EXPECT_EQ(in.writes, c.writes) << std::hex << in.writes;
    // `flags_written` is the set for code outside an IT block; flags_written_in() gives the answer
    // for inside one.
    EXPECT_EQ(in.flags_written, c.flags);
    const Access& a = in.access;
    // The mode is compared for every row, so an instruction that should touch no memory fails if
    // it is given an access.
    EXPECT_EQ(a.mode, c.access.mode);
    // Without an access the other fields have no meaning, and the row does not state them.
    if (c.access.mode != Access::None) {
        EXPECT_EQ(a.write, c.access.write);
        EXPECT_EQ(a.size, c.access.size);
        EXPECT_EQ(a.count, c.access.count);
        EXPECT_EQ(a.rn, c.access.rn);
        EXPECT_EQ(a.rm, c.access.rm);
        EXPECT_EQ(a.shift, c.access.shift);
        // Signed, and already scaled to bytes: strd with #16 has 4 in its encoding and 16 here.
        // With an index register it is 0, and rm and shift describe the address.
        EXPECT_EQ(a.offset, c.access.offset);
        EXPECT_EQ(a.writeback, c.access.writeback);
        EXPECT_EQ(a.unprivileged, c.access.unprivileged);
    }
    // Only these branches have a target fixed by the encoding. That of bx, blx or a table branch
    // depends on registers or memory at run time. For beq at 0x10 the field holds 6 halfwords:
    // 0x10 + 4 + 12 = 0x20.
    if (in.kind == Kind::Branch) {
        EXPECT_EQ(in.target, c.target) << std::hex << in.target;
    }
}

// Besides the addresses, the rows fix what counts as read and written: strex writes its status
// register, and a load multiple without write-back may still write its base when the base is in
// the list.
TEST(ThumbDecoder, LoadsAndStoresInEveryAddressingMode) {
    for (const Case& c : kMemory) check(c);
}

// The table includes `mov pc, r0`, which stays Kind::Alu although it jumps. Bit 15 of `writes`
// marks it, so the kind alone does not tell whether an instruction can leave the straight path.
// The calls also write lr, bit 14.
TEST(ThumbDecoder, BranchesAndTheirTargets) {
    for (const Case& c : kBranches) check(c);
}

// The flags depend on the operand as well as the operation: tst with #0xff leaves C alone, while
// tst with the rotated #0x80000000 writes it. Encodings this core lacks must come out as
// Undefined, with empty masks.
TEST(ThumbDecoder, DataProcessingMultiplyDivideAndSystem) {
    for (const Case& c : kOthers) check(c);
}

// Covers the Insn fields that check() does not compare: register numbers, operand, bit positions,
// sign and condition. Most encodings are taken from the tables above, so their masks and kinds are
// already checked there.
TEST(ThumbDecoder, FieldsOfTheOperands) {
    // The loads' sign and the second target of a dual or exclusive.
    EXPECT_TRUE(decode(0, 0xF914, 0x3D01).sign);  // ldrsb.w
    // ldrh.w fills the upper half with zeros, so it has no sign.
    EXPECT_FALSE(decode(0, 0xF836, 0x5B02).sign);
    EXPECT_EQ(decode(0, 0xE9D2, 0x0102).rd2, 1);  // ldrd r0, r1
    // For a store exclusive rd2 is the register that receives the status, and rd the one whose
    // value is stored. So rd is not always a destination.
    EXPECT_EQ(decode(0, 0xE841, 0x0200).rd2, 2);  // strex r2
    EXPECT_EQ(decode(0, 0xE841, 0x0200).rd, 0);
    // A modified immediate, rotated (with its carry) and replicated.
    const Insn tst = decode(0, 0xF010, 0x4F00);
    // The rotation field is 8 and the value 0x80; turned right by 8 it gives 0x80000000. The carry
    // is bit 31 of the result, here 1.
    EXPECT_EQ(tst.operand.imm, 0x80000000u);
    EXPECT_EQ(tst.operand.carry, 1);
    EXPECT_EQ(decode(0, 0xF04F, 0x31FF).operand.imm, 0xFFFFFFFFu);  // mov.w r1, #0xffffffff
    // -1 means the immediate gives no carry, so the C flag keeps its value. Here the byte 0xFF is
    // repeated four times and nothing is rotated. It must stay distinct from 0, which would clear
    // the flag.
    EXPECT_EQ(decode(0, 0xF04F, 0x31FF).operand.carry, -1);
    // Shifts by an immediate: LSR and ASR #0 mean #32; RRX.
    const Insn lsr32 = decode(0, 0x0808, 0);
    EXPECT_EQ(lsr32.operand.shift, Shift::Lsr);
    // The encoded amount is 0. The decoder turns it into 32, so whoever uses the operand needs no
    // special case.
    EXPECT_EQ(lsr32.operand.amount, 32);
    const Insn cmp = decode(0, 0xEBB1, 0x1F22);  // cmp.w r1, r2, asr #4
    EXPECT_EQ(cmp.rn, 1);
    EXPECT_EQ(cmp.operand.reg, 2);
    EXPECT_EQ(cmp.operand.shift, Shift::Asr);
    // The amount is split over two fields, 001 and 00, which join to 00100, or 4.
    EXPECT_EQ(cmp.operand.amount, 4);
    // The destination field of a compare holds 15. It must not come out as pc, or the compare
    // would look like a jump.
    EXPECT_EQ(cmp.rd, kNoReg);
    EXPECT_EQ(decode(0, 0xEA5F, 0x0031).operand.shift, Shift::Rrx);
    // RRX moves the old carry into bit 31, so it depends on the flags although it is only a shift.
    EXPECT_EQ(decode(0, 0xEA5F, 0x0031).flags_read, kFlagC);
    // Bit fields, saturation, extension.
    const Insn ubfx = decode(0, 0xF3C1, 0x00C4);
    EXPECT_EQ(ubfx.lsb, 3);
    // The encoding holds the width less one: 4 for a width of 5.
    EXPECT_EQ(ubfx.width, 5);
    EXPECT_FALSE(ubfx.sign);
    const Insn bfi = decode(0, 0xF361, 0x100B);
    EXPECT_EQ(bfi.lsb, 4);
    // BFI encodes its highest bit instead of a width: 11 - 4 + 1 = 8.
    EXPECT_EQ(bfi.width, 8);
    EXPECT_EQ(decode(0, 0xF301, 0x0087).width, 8);  // ssat #8
    // USAT holds its bit count as it is, 5 here, while SSAT holds one less, 7 for #8. `width`
    // hides that difference.
    EXPECT_EQ(decode(0, 0xF381, 0x0005).width, 5);  // usat #5
    const Insn uxth = decode(0, 0xFA1F, 0xF99A);
    // For the extend instructions `width` counts bytes, 2 for a halfword, and not bits as in the
    // bit-field and saturate cases above.
    EXPECT_EQ(uxth.width, 2);
    EXPECT_FALSE(uxth.sign);
    // The rotation field counts bytes; its 1 becomes 8 bits.
    EXPECT_EQ(uxth.operand.amount, 8);
    EXPECT_TRUE(decode(0, 0xB251, 0).sign);  // sxtb
    EXPECT_EQ(decode(0, 0xB251, 0).width, 1);
    // MOVW/MOVT take imm4:i:imm3:imm8; ADR works out the address.
    EXPECT_EQ(decode(0, 0xF241, 0x2034).operand.imm, 0x1234u);
    // The immediate is the plain 16-bit value. Moving it to the upper half is left to whoever
    // carries out the MOVT.
    EXPECT_EQ(decode(0, 0xF2C5, 0x6078).operand.imm, 0x5678u);
    // The immediate is the finished address, unlike a load from [pc, #8], which keeps 15 as base
    // and 8 as offset. Without the rounding of 0x6 down to 4 the result would be 0x16.
    EXPECT_EQ(decode(0x2, 0xA104, 0).operand.imm, 0x14u);        // Align(0x6, 4) + 16
    EXPECT_EQ(decode(0xDE, 0xF2AF, 0x0116).operand.imm, 0xCAu);  // Align(0xE2, 4) - 22
    // Multiply: the accumulator and the two halves of a long result.
    EXPECT_EQ(decode(0, 0xFB01, 0x3002).ra, 3);
    const Insn umull = decode(0, 0xFBA2, 0x0103);
    // A long multiply puts the low half of its result in rd and the high half in rd2.
    EXPECT_EQ(umull.rd, 0);
    EXPECT_EQ(umull.rd2, 1);
    // Conditions: B<cond>, CBZ (EQ) and CBNZ (NE).
    EXPECT_EQ(decode(0x8A, 0xF040, 0x83FE).cond, 1);
    // NE looks only at Z, so no other flag is reported as read.
    EXPECT_EQ(decode(0x8A, 0xF040, 0x83FE).flags_read, kFlagZ);
    EXPECT_TRUE(decode(0x8A, 0xF040, 0x83FE).conditional_branch());
    // The register that CBZ tests is in rn. It makes the branch conditional without reading a
    // flag, so an empty `flags_read` does not mean that a branch is always taken.
    EXPECT_EQ(decode(0x7E, 0xB118, 0).rn, 0);
    EXPECT_TRUE(decode(0x7E, 0xB118, 0).conditional_branch());
    // B.W shares its kind and op with the conditional form, so conditional_branch() is what tells
    // them apart.
    EXPECT_FALSE(decode(0x82, 0xF000, 0xBFFE).conditional_branch());
    EXPECT_EQ(decode(0x82, 0xF000, 0xBFFE).flags_read, 0);
}

// The same 16 bits are ADDS outside an IT block and ADD inside one, so the decoder cannot settle
// the flags from the encoding. The caller passes whether the instruction stands in a block.
TEST(ThumbDecoder, FlagsInsideAnItBlock) {
    // The 16-bit forms that write a register set no flags inside an IT
    // block; the compares and tests still do; 32-bit forms keep their S.
    EXPECT_EQ(decode(0, 0x1CC8, 0).flags_written_in(true), 0);                // adds r0, r1, #3
    EXPECT_EQ(decode(0, 0x2001, 0).flags_written_in(true), 0);                // movs r0, #1
    EXPECT_EQ(decode(0, 0x4363, 0).flags_written_in(true), 0);                // muls
    EXPECT_EQ(decode(0, 0x2805, 0).flags_written_in(true), kNzcv);            // cmp r0, #5
    EXPECT_EQ(decode(0, 0x4288, 0).flags_written_in(true), kNzcv);            // cmp r0, r1
    EXPECT_EQ(decode(0, 0x4208, 0).flags_written_in(true), kFlagN | kFlagZ);  // tst r0, r1
    EXPECT_EQ(decode(0, 0x4588, 0).flags_written_in(true), kNzcv);            // cmp r8, r1
    // A 32-bit form has its own S bit, so the block changes nothing.
    EXPECT_EQ(decode(0, 0xF5B1, 0x7080).flags_written_in(true), kNzcv);       // subs.w
    // The ADDS from the first line again, now outside a block: only the argument differs.
    EXPECT_EQ(decode(0, 0x1CC8, 0).flags_written_in(false), kNzcv);
}

// Checks how the mask of an IT instruction gives the length of the block and the condition of each
// instruction in it.
TEST(ThumbDecoder, ItBlocks) {
    struct ItCase {
        u16 hw;
        unsigned count;
        // One condition number for each instruction of the block, in order; the size must equal
        // `count`, since the loop below indexes it by k.
        std::vector<unsigned> conds;
    };
    // The lowest set bit of the mask ends the block, and the bits above it replace the last bit of
    // the condition in turn. In 0xBF33 the condition is 3 and the mask 0011: bit 0 ends it, so
    // there are four instructions, and bits 3 to 1 are 0, 0, 1, giving 3, 2, 2, 3.
    const ItCase cases[] = {
        {0xBF08, 1, {0}},               // it eq
        {0xBF1A, 3, {1, 1, 0}},         // itte ne
        {0xBFB4, 2, {11, 10}},          // ite lt
        {0xBFC1, 4, {12, 12, 12, 12}},  // itttt gt
        {0xBF33, 4, {3, 2, 2, 3}},      // iteet cc
        {0xBF55, 4, {5, 4, 5, 4}},      // itete pl
    };
    for (const ItCase& c : cases) {
        const Insn in = decode(0, c.hw, 0);
        SCOPED_TRACE(std::to_string(c.hw));
        // Fatal, because the mask and condition checked next mean nothing for another kind.
        ASSERT_EQ(in.kind, Kind::It);
        EXPECT_EQ(in.cond, c.conds[0]);
        EXPECT_EQ(it_count(in.it_mask), c.count);
        // Instruction 0 is asked for as well: it must get the first condition unchanged, whatever
        // the mask holds.
        for (unsigned k = 0; k < c.count; ++k) EXPECT_EQ(it_condition(in.cond, in.it_mask, k), c.conds[k]) << k;
    }
    EXPECT_EQ(decode(0, 0xBF00, 0).kind, Kind::Hint);  // a mask of 0 is a hint: NOP
}

// Every 16-bit encoding, and the 32-bit ones by a sample of each first
// halfword: the length follows from the first halfword alone, and what
// is decoded stays in range.
void check_sane(const Insn& in, u16 hw1) {
    // A fatal check leaves only this function, so a sweep that calls it goes on with its next
    // encoding. The failure prints the first halfword in hex to find the encoding by.
    ASSERT_EQ(in.size, is_32bit(hw1) ? 4 : 2) << std::hex << hw1;
    if (in.kind == Kind::It) {
        // An IT block covers one to four instructions, so a count of 0 would mean that an empty
        // mask was taken for IT.
        ASSERT_GE(it_count(in.it_mask), 1u);
        ASSERT_LE(it_count(in.it_mask), 4u);
    }
    // An undefined encoding must not carry half-decoded facts, so that code which looks only at
    // the masks or the access sees no effect.
    if (in.kind == Kind::Undefined) {
        ASSERT_EQ(in.access.mode, Access::None);
        ASSERT_EQ(in.reads | in.writes, 0);
    }
    const Access& a = in.access;
    if (a.mode != Access::None) {
        ASSERT_TRUE(a.size == 1 || a.size == 2 || a.size == 4) << std::hex << hw1;
        // Comes before the shift by rn below, which needs a number within the 16 bits of the mask.
        ASSERT_LE(a.rn, 15);
        ASSERT_LE(a.count, 16);
        // Shift first, then mask: bit rn of `reads`. An access whose base is missing there would
        // hide a dependency on that register.
        ASSERT_TRUE(in.reads >> a.rn & 1) << std::hex << hw1;  // the base is read
    }
    // Only the upper bound is checked, so a negative marker for "no register" passes. A larger
    // number would index past r15.
    for (const int r : {in.rd, in.rd2, in.rn, in.ra, in.operand.reg}) ASSERT_LE(r, 15);
}

// Goes through the whole 16-bit space, where the tables only pick examples, and shows that the
// halfword after an instruction has no influence on it.
TEST(ThumbDecoder, EverySixteenBitEncoding) {
    // The counter is 32 bits wide because a 16-bit one would wrap to 0 before reaching 0x10000 and
    // the loop would not end.
    for (u32 hw = 0; hw < 0x10000; ++hw) {
        // These values are the first half of a 32-bit instruction and belong to the sweep below.
        if (is_32bit(static_cast<u16>(hw))) continue;
        check_sane(decode(0x08000000, static_cast<u16>(hw), 0xFFFF), static_cast<u16>(hw));
        // The second halfword is never read.
        const Insn a = decode(0x08000000, static_cast<u16>(hw), 0),
                   b = decode(0x08000000, static_cast<u16>(hw), 0xFFFF);
        // Compares kind, operation and both masks for the two extremes of the second halfword, all
        // bits clear and all set.
        ASSERT_EQ(a.kind, b.kind);
        ASSERT_EQ(a.op, b.op);
        ASSERT_EQ(a.reads, b.reads);
        ASSERT_EQ(a.writes, b.writes);
    }
}

// Takes all 6144 first halfwords with 258 second ones each, about 1.6 million decodes, because the
// full space of over 400 million would take too long for a test.
TEST(ThumbDecoder, ThirtyTwoBitEncodingsSampled) {
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 random(18);
    // 0xE800 is the lowest first halfword of a 32-bit instruction; just below it, 0xE000 to
    // 0xE7FF, lies the 16-bit B.
    for (u32 hw1 = 0xE800; hw1 < 0x10000; ++hw1) {
        // All zeros and all ones are decoded for certain, since they put the register and
        // immediate fields at their limits and the random sample may miss them.
        check_sane(decode(0x08000000, static_cast<u16>(hw1), 0), static_cast<u16>(hw1));
        check_sane(decode(0x08000000, static_cast<u16>(hw1), 0xFFFF), static_cast<u16>(hw1));
        for (int k = 0; k < 256; ++k) {
            // The generator gives 32 bits, and the cast keeps the low 16.
            const u16 hw2 = static_cast<u16>(random());
            check_sane(decode(0x08000000, static_cast<u16>(hw1), hw2), static_cast<u16>(hw1));
        }
    }
}

}  // namespace
}  // namespace tw::thumb
