#include "core/cycle_model.h"

#include <algorithm>
#include <bit>

namespace tw::cycles {

namespace {

constexpr unsigned kRefillImmediate = 1, kRefillRegister = 2, kRefillLoaded = 3;
constexpr unsigned kPc = 15, kSp = 13;

std::uint16_t bit(unsigned r) {
    return static_cast<std::uint16_t>(1u << r);
}

Instruction branch(Instruction i, unsigned cycles, bool conditional = false) {
    i.kind = Instruction::Branch;
    i.cycles = static_cast<std::uint8_t>(cycles);
    i.conditional = conditional;
    return i;
}

// A load or store single with its address registers and access.
Instruction single(Instruction i, bool load, bool immediate, unsigned rt, Access a) {
    i.access = a;
    i.address_regs = static_cast<std::uint16_t>(bit(a.rn) | (a.rm >= 0 ? bit(static_cast<unsigned>(a.rm)) : 0));
    if (load) {
        if (rt == kPc && a.size == 4) return branch(i, 2 + kRefillLoaded);
        i.kind = Instruction::Load;
        i.loads = bit(rt);
        i.cycles = 2;
    } else {
        i.kind = immediate ? Instruction::StoreImm : Instruction::StoreReg;
        i.cycles = immediate ? 1 : 2;
    }
    return i;
}

Instruction multiple(Instruction i, bool load, unsigned rn, std::uint16_t list, bool ascending) {
    const unsigned n = static_cast<unsigned>(std::popcount(list));
    i.cycles = static_cast<std::uint8_t>(1 + n);
    i.access = Access{ascending ? Access::Ascending : Access::Descending,
                      !load,
                      4,
                      static_cast<std::uint8_t>(n),
                      static_cast<std::uint8_t>(rn),
                      -1,
                      0,
                      0};
    i.address_regs = bit(rn);
    if (load && (list & bit(kPc))) return branch(i, 1 + n + kRefillLoaded);
    return i;
}

Instruction decode16(Instruction i, std::uint16_t hw) {
    const unsigned lo3 = hw & 7u, mid3 = (hw >> 3) & 7u, hi3 = (hw >> 6) & 7u, r8 = (hw >> 8) & 7u;
    if ((hw & 0xFC00) == 0x4400) {  // special data processing, BX, BLX
        const unsigned op = (hw >> 8) & 3u;
        if (op == 3) return branch(i, 1 + kRefillRegister);
        const unsigned rd = ((hw >> 4) & 8u) | lo3;
        if (op != 1 && rd == kPc) return branch(i, 1 + kRefillRegister);
        return i;
    }
    if ((hw & 0xF800) == 0x4800) {  // LDR literal
        i.kind = Instruction::Load;
        i.loads = bit(r8);
        i.cycles = 2;
        return i;
    }
    if ((hw & 0xF000) == 0x5000) {  // register offset
        const unsigned op = (hw >> 9) & 7u;
        static constexpr std::uint8_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        Access a{
            Access::Offset, op < 3, kSize[op], 1, static_cast<std::uint8_t>(mid3), static_cast<std::int8_t>(hi3), 0, 0};
        return single(i, op >= 3, false, lo3, a);
    }
    if ((hw & 0xE000) == 0x6000 || (hw & 0xF000) == 0x8000) {  // immediate offset: word, byte, halfword
        const bool load = hw & 0x0800;
        const std::uint8_t size = (hw & 0xF000) == 0x8000 ? 2 : (hw & 0x1000) ? 1 : 4;
        Access a{Access::Offset,
                 !load,
                 size,
                 1,
                 static_cast<std::uint8_t>(mid3),
                 -1,
                 0,
                 static_cast<std::int32_t>(((hw >> 6) & 31u) * size)};
        return single(i, load, true, lo3, a);
    }
    if ((hw & 0xF000) == 0x9000) {  // SP-relative
        const bool load = hw & 0x0800;
        Access a{Access::Offset, !load, 4, 1, kSp, -1, 0, static_cast<std::int32_t>((hw & 0xFFu) * 4)};
        return single(i, load, true, r8, a);
    }
    if ((hw & 0xF500) == 0xB100) return branch(i, 1 + kRefillImmediate, true);  // CBZ, CBNZ
    if ((hw & 0xFE00) == 0xB400) {                                              // PUSH
        return multiple(i, false, kSp, static_cast<std::uint16_t>((hw & 0xFFu) | ((hw & 0x100) ? bit(14) : 0)), false);
    }
    if ((hw & 0xFE00) == 0xBC00) {  // POP
        return multiple(i, true, kSp, static_cast<std::uint16_t>((hw & 0xFFu) | ((hw & 0x100) ? bit(kPc) : 0)), true);
    }
    if ((hw & 0xFF00) == 0xBF00 && (hw & 0xFu) != 0) {
        i.kind = Instruction::It;
        return i;
    }
    if ((hw & 0xF000) == 0xC000) {  // STMIA, LDMIA
        return multiple(i, hw & 0x0800, r8, static_cast<std::uint16_t>(hw & 0xFFu), true);
    }
    if ((hw & 0xF000) == 0xD000) {
        const unsigned cond = (hw >> 8) & 0xFu;
        if (cond >= 0xE) return i;  // UDF, SVC
        return branch(i, 1 + kRefillImmediate, true);
    }
    if ((hw & 0xF800) == 0xE000) return branch(i, 1 + kRefillImmediate);  // B
    return i;  // shifts, add/sub, move/compare immediate, ALU, ADR, SP adjust, extend, REV, CPS, hints
}

Instruction decode32(Instruction i, std::uint16_t hw1, std::uint16_t hw2) {
    const unsigned rn = hw1 & 0xFu, rt = hw2 >> 12;
    if ((hw1 & 0xFE40) == 0xE800) {  // load/store multiple
        const unsigned op = (hw1 >> 7) & 3u;
        if (op == 1 || op == 2) return multiple(i, hw1 & 0x10, rn, hw2, op == 1);
        return i;
    }
    if ((hw1 & 0xFE40) == 0xE840) {  // dual, exclusive, table branch
        const bool load = hw1 & 0x10;
        if ((hw1 & 0x0120) == 0 && (hw1 & 0x0180) == 0) {  // LDREX, STREX
            i.cycles = 2;
            Access a{Access::Offset,
                     !load,
                     4,
                     1,
                     static_cast<std::uint8_t>(rn),
                     -1,
                     0,
                     static_cast<std::int32_t>((hw2 & 0xFFu) * 4)};
            i.access = a;
            i.address_regs = bit(rn);
            return i;
        }
        if ((hw1 & 0x01A0) == 0x0080) {  // TBB, TBH, LDREXB/H
            const unsigned op = (hw2 >> 4) & 0xFu;
            if (op <= 1) {
                Access a{Access::Offset,
                         false,
                         static_cast<std::uint8_t>(op ? 2 : 1),
                         1,
                         static_cast<std::uint8_t>(rn),
                         static_cast<std::int8_t>(hw2 & 0xFu),
                         static_cast<std::uint8_t>(op),
                         0};
                i.access = a;
                i.address_regs = static_cast<std::uint16_t>(bit(rn) | bit(hw2 & 0xFu));
                return branch(i, 2 + kRefillRegister);
            }
            i.cycles = 2;
            Access a{Access::Offset,
                     !load,
                     static_cast<std::uint8_t>(op == 4   ? 1
                                               : op == 5 ? 2
                                                         : 4),
                     1,
                     static_cast<std::uint8_t>(rn),
                     -1,
                     0,
                     0};
            i.access = a;
            i.address_regs = bit(rn);
            return i;
        }
        // LDRD, STRD
        const bool pre = hw1 & 0x0100, up = hw1 & 0x0080;
        const std::int32_t imm = static_cast<std::int32_t>((hw2 & 0xFFu) * 4);
        i.cycles = 3;
        i.access = Access{pre ? Access::Offset : Access::Post, !load, 4, 2,
                          static_cast<std::uint8_t>(rn),       -1,    0, up ? imm : -imm};
        i.address_regs = bit(rn);
        if (load) i.loads = static_cast<std::uint16_t>(bit(rt) | bit((hw2 >> 8) & 0xFu));
        return i;
    }
    if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000)) {  // branches and miscellaneous control
        if ((hw2 & 0x5000) == 0x5000 || (hw2 & 0x5000) == 0x1000) return branch(i, 1 + kRefillImmediate);  // BL, B.W
        const unsigned cond = (hw1 >> 6) & 0xFu;
        if ((hw2 & 0x5000) == 0 && cond < 0xE) return branch(i, 1 + kRefillImmediate, true);
        if ((hw1 & 0xFFF0) == 0xF3B0 && ((hw2 >> 4) & 0xFu) == 6) return branch(i, 1 + kRefillImmediate);  // ISB
        return i;  // MSR, MRS, hints, DMB, DSB
    }
    if ((hw1 & 0xFE00) == 0xF800) {  // load/store single
        const bool load = hw1 & 0x10;
        const unsigned size_field = (hw1 >> 5) & 3u;
        const std::uint8_t size = static_cast<std::uint8_t>(1u << size_field);
        if (size_field == 3) return i;
        if (load && rt == kPc && size < 4) return i;  // PLD and its kin: hints
        if (load && rn == kPc) {                      // literal
            i.kind = Instruction::Load;
            i.loads = bit(rt);
            i.cycles = 2;
            if (rt == kPc) return branch(i, 2 + kRefillLoaded);
            return i;
        }
        if (hw1 & 0x0080) {  // 12-bit immediate
            Access a{Access::Offset,
                     !load,
                     size,
                     1,
                     static_cast<std::uint8_t>(rn),
                     -1,
                     0,
                     static_cast<std::int32_t>(hw2 & 0xFFFu)};
            return single(i, load, true, rt, a);
        }
        if ((hw2 & 0x0FC0) == 0) {  // register offset
            Access a{Access::Offset,
                     !load,
                     size,
                     1,
                     static_cast<std::uint8_t>(rn),
                     static_cast<std::int8_t>(hw2 & 0xFu),
                     static_cast<std::uint8_t>((hw2 >> 4) & 3u),
                     0};
            return single(i, load, false, rt, a);
        }
        if (hw2 & 0x0800) {  // 8-bit immediate: pre/post-indexed, negative, unprivileged
            const bool pre = hw2 & 0x0400, up = hw2 & 0x0200;
            const std::int32_t imm = static_cast<std::int32_t>(hw2 & 0xFFu);
            Access a{pre ? Access::Offset : Access::Post, !load, size, 1,
                     static_cast<std::uint8_t>(rn),       -1,    0,    up ? imm : -imm};
            return single(i, load, true, rt, a);
        }
        return i;
    }
    if ((hw1 & 0xFFF0) == 0xFB00) {  // MUL, MLA, MLS
        const bool mul = ((hw2 >> 4) & 3u) == 0 && (hw2 >> 12) == 0xF;
        i.cycles = mul ? 1 : 2;
        return i;
    }
    switch (hw1 & 0xFFF0) {
        case 0xFB80:
        case 0xFBA0: i.cycles = 5; return i;  // SMULL, UMULL
        case 0xFBE0: i.cycles = 6; return i;  // UMLAL
        case 0xFBC0: i.cycles = 7; return i;  // SMLAL
        case 0xFB90:
        case 0xFBB0: i.cycles = 12; return i;  // SDIV, UDIV
        default: break;
    }
    return i;  // data processing (register, shifted register, immediate), coprocessor
}

// Registers an instruction may write, erring towards more: for 32-bit
// instructions every field that names a destination or a written-back base
// in some encoding.
std::uint16_t writes16(std::uint16_t hw) {
    const std::uint16_t lo = bit(hw & 7u), hi = bit((hw >> 8) & 7u);
    switch (hw >> 12) {
        case 0x0:
        case 0x1: return lo;
        case 0x2:
        case 0x3: return hi;
        case 0x4:
            if ((hw & 0xFC00) == 0x4000) return lo;
            if ((hw & 0xFC00) == 0x4400) return static_cast<std::uint16_t>(bit(((hw >> 4) & 8u) | (hw & 7u)) | bit(14));
            return hi;  // LDR literal
        case 0x5:
        case 0x6:
        case 0x7:
        case 0x8: return lo;
        case 0x9:
        case 0xA: return hi;
        case 0xB: return static_cast<std::uint16_t>(bit(kSp) | lo | (hw & 0xFFu) | bit(kPc));
        case 0xC: return static_cast<std::uint16_t>(hi | (hw & 0xFFu));
        default: return 0;
    }
}

std::uint16_t writes32(std::uint16_t hw1, std::uint16_t hw2) {
    std::uint16_t w = static_cast<std::uint16_t>(bit(hw1 & 0xFu) | bit((hw2 >> 8) & 0xFu) | bit(hw2 >> 12) | bit(14));
    if ((hw1 & 0xFE40) == 0xE800) w = static_cast<std::uint16_t>(w | hw2);  // LDM: its list
    return w;
}

}  // namespace

Instruction decode(std::uint32_t address, std::uint16_t first, std::uint16_t second) {
    Instruction i;
    i.address = address;
    if ((first & 0xF800) >= 0xE800) {
        i.size = 4;
        i = decode32(i, first, second);
        i.writes = writes32(first, second);
        return i;
    }
    i = decode16(i, first);
    i.writes = writes16(first);
    return i;
}

unsigned cost_after(const Instruction& prev, const Instruction& cur) {
    if (cur.kind == Instruction::It && prev.size == 2) return 0;
    const bool pipelines = (cur.kind == Instruction::Load || cur.kind == Instruction::StoreReg) &&
                           prev.kind == Instruction::Load && (cur.address_regs & prev.loads) == 0;
    return pipelines ? 1 : cur.cycles;
}

std::size_t Block::index_of(std::uint32_t address) const {
    std::size_t lo = 0, hi = instructions.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (instructions[mid].address < address)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < instructions.size() && instructions[lo].address == address ? lo : instructions.size();
}

Block analyse(std::uint32_t address, const std::uint8_t* code, std::uint32_t size, unsigned it_at_start) {
    Block b;
    b.start = address;
    b.it_at_start = static_cast<std::uint8_t>(it_at_start);
    unsigned it_left = it_at_start;  // instructions still covered by an IT
    std::uint32_t off = 0;
    while (off + 2 <= size) {
        const auto half = [&](std::uint32_t at) {
            return at + 2 <= size ? static_cast<std::uint16_t>(code[at] | code[at + 1] << 8) : std::uint16_t{0};
        };
        Instruction i = decode(address + off, half(off), half(off + 2));
        b.it_before.push_back(static_cast<std::uint8_t>(it_left));
        if (it_left) {
            if (i.kind == Instruction::Branch) i.conditional = true;
            --it_left;
        }
        if (i.kind == Instruction::It) {
            const unsigned mask = half(off) & 0xFu;
            it_left = 4u - static_cast<unsigned>(std::countr_zero(mask));
        }
        if (i.access.mode != Access::None) b.has_access = true;
        const unsigned c = b.instructions.empty() ? cost_alone(i) : cost_after(b.instructions.back(), i);
        b.before.push_back(b.cycles);
        b.cycles += c;
        b.instructions.push_back(i);
        off += i.size;
    }
    b.end = address + off;
    b.it_at_end = static_cast<std::uint8_t>(it_left);

    // An access whose address registers change after it (by itself or a
    // later instruction), or one its IT block may skip, while a later access
    // of the same direction follows: from the registers alone the later
    // access could be taken for it. The core then follows such a block
    // instruction by instruction, up to the last such later access.
    const auto& ins = b.instructions;
    for (std::size_t j = 0; j < ins.size(); ++j) {
        if (ins[j].access.mode == Access::None || ins[j].access.rn == kPc) continue;
        std::uint16_t written = 0;
        for (std::size_t k = j; k + 1 < ins.size(); ++k) {
            written = static_cast<std::uint16_t>(written | ins[k].writes);
            const Access& later = ins[k + 1].access;
            if (later.mode != Access::None && later.rn != kPc && later.write == ins[j].access.write &&
                ((ins[j].address_regs & written) || b.it_before[j] != 0)) {
                b.needs_exact_pc = true;
                b.exact_until = std::max(b.exact_until, k + 1);
            }
        }
    }
    if (const Instruction* l = b.last(); l && l->kind == Instruction::Branch && l->conditional)
        b.untaken_saving = l->cycles - 1u;
    return b;
}

int entry_adjustment(const Instruction* prev, bool fell_through, const Block& next) {
    if (!prev || next.instructions.empty()) return 0;
    const Instruction& first = next.instructions.front();
    if (fell_through) return static_cast<int>(cost_after(*prev, first)) - static_cast<int>(cost_alone(first));
    const bool refill = prev->kind == Instruction::Branch;
    return refill && first.size == 4 && (first.address & 2u) ? 1 : 0;
}

}  // namespace tw::cycles
