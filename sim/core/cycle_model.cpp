#include "core/cycle_model.h"

#include <algorithm>

namespace tw::cycles {

namespace {

constexpr unsigned kRefillImmediate = 1, kRefillRegister = 2, kRefillLoaded = 3;
using thumb::kPc;

std::uint16_t bit(unsigned r) {
    return static_cast<std::uint16_t>(1u << r);
}

Instruction branch(Instruction i, unsigned cycles) {
    i.kind = Instruction::Branch;
    i.cycles = static_cast<std::uint8_t>(cycles);
    return i;
}

// The multiplies and divides the table gives more than one cycle.
unsigned alu_cycles(thumb::Op op) {
    using thumb::Op;
    switch (op) {
        case Op::Mla:
        case Op::Mls: return 2;
        case Op::Smull:
        case Op::Umull: return 5;
        case Op::Umlal: return 6;
        case Op::Smlal: return 7;
        case Op::Sdiv:
        case Op::Udiv: return 12;
        default: return 1;
    }
}

// The cost of one instruction and what pipelining needs of it, from its facts.
Instruction cost_of(const thumb::Insn& f) {
    using thumb::Kind;
    Instruction i;
    i.address = f.address;
    i.size = f.size;
    i.writes = f.writes;
    i.conditional = f.conditional_branch();
    const Access& a = f.access;
    i.access = a;
    if (a.mode != Access::None)
        i.address_regs = static_cast<std::uint16_t>(bit(a.rn) | (a.rm >= 0 ? bit(static_cast<unsigned>(a.rm)) : 0));
    const unsigned words = a.count;
    switch (f.kind) {
        case Kind::Alu:
            i.cycles = static_cast<std::uint8_t>(alu_cycles(f.op));
            // ADD pc, MOV pc (no 32-bit form may write the PC)
            if (f.rd == static_cast<int>(kPc) && f.size == 2) return branch(i, 1 + kRefillRegister);
            return i;
        case Kind::Load:
            if (f.rd == static_cast<int>(kPc)) return branch(i, 2 + kRefillLoaded);
            i.kind = Instruction::Load;
            i.loads = bit(static_cast<unsigned>(f.rd));
            i.cycles = 2;
            return i;
        case Kind::Store:
            i.kind = a.rm >= 0 ? Instruction::StoreReg : Instruction::StoreImm;
            i.cycles = a.rm >= 0 ? 2 : 1;
            return i;
        case Kind::LoadExclusive:
        case Kind::StoreExclusive: i.cycles = 2; return i;
        case Kind::LoadDual: i.loads = static_cast<std::uint16_t>(bit(f.rd) | bit(f.rd2)); [[fallthrough]];
        case Kind::StoreDual: i.cycles = 3; return i;
        case Kind::LoadMultiple:
            if (f.list & bit(kPc)) return branch(i, 1 + words + kRefillLoaded);
            i.cycles = static_cast<std::uint8_t>(1 + words);
            return i;
        case Kind::StoreMultiple: i.cycles = static_cast<std::uint8_t>(1 + words); return i;
        case Kind::Branch: return branch(i, 1 + kRefillImmediate);
        case Kind::BranchRegister: return branch(i, 1 + kRefillRegister);
        case Kind::TableBranch: return branch(i, 2 + kRefillRegister);
        case Kind::It: i.kind = Instruction::It; return i;
        case Kind::Barrier: return f.op == thumb::Op::Isb ? branch(i, 1 + kRefillImmediate) : i;
        default: return i;  // hints, system, undefined
    }
}

constexpr std::uint32_t kFlashLine = 8, kFetchWord = 4;

// The unit the flash delivers code in: a line through the prefetch buffer,
// a word without it.
std::uint32_t fetch_unit(const FlashTiming& t) {
    return t.prefetch ? kFlashLine : kFetchWord;
}

// A unit reached in sequence after `spent` cycles in the one before: with
// the buffer, the read overlaps them; without it, it does not.
unsigned sequential_waits(const FlashTiming& t, unsigned spent) {
    if (!t.prefetch) return t.latency;
    return 1 + t.latency > spent ? 1 + t.latency - spent : 0;
}

// The fetch waits of a block of flash code, as entered by a taken branch,
// each charged after the instruction whose fetch or literal it is.
void add_flash_waits(Block& b) {
    const FlashTiming& t = b.flash;
    if (t.latency == 0 || b.instructions.empty()) return;
    const std::uint32_t unit = fetch_unit(t);
    std::uint32_t added = 0, current = 0;
    bool fetched = false;
    unsigned spent = 0;  // cycles run in the current unit
    for (std::size_t k = 0; k < b.instructions.size(); ++k) {
        const Instruction& i = b.instructions[k];
        const std::uint32_t next_before = k + 1 < b.instructions.size() ? b.before[k + 1] : b.cycles;
        const unsigned cost = next_before - b.before[k];
        b.before[k] += added;
        for (std::uint32_t u = i.address / unit; u <= (i.address + i.size - 1) / unit; ++u) {
            if (fetched && u == current) continue;
            added += fetched ? sequential_waits(t, spent) : t.latency;
            fetched = true;
            current = u;
            spent = 0;
        }
        spent += cost;
        if (i.kind == Instruction::Load && i.access.rn == kPc) added += t.latency;
    }
    b.cycles += added;
}

}  // namespace

Instruction decode(std::uint32_t address, std::uint16_t first, std::uint16_t second) {
    return cost_of(thumb::decode(address, first, second));
}

// Assumes that cur really ran straight after prev. With LDR r0, [r1] before it, LDR r2, [r3] costs
// 1, but LDR r2, [r0] costs 2 because it must wait for r0.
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

Block analyse(std::uint32_t address, const std::uint8_t* code, std::uint32_t size, unsigned it_at_start,
              FlashTiming flash) {
    Block b;
    b.start = address;
    b.flash = flash;
    b.it_at_start = static_cast<std::uint8_t>(it_at_start);
    unsigned it_left = it_at_start;  // instructions still covered by an IT
    std::uint32_t off = 0;
    while (off + 2 <= size) {
        const auto half = [&](std::uint32_t at) {
            return at + 2 <= size ? static_cast<std::uint16_t>(code[at] | code[at + 1] << 8) : std::uint16_t{0};
        };
        const thumb::Insn facts = thumb::decode(address + off, half(off), half(off + 2));
        Instruction i = cost_of(facts);
        b.it_before.push_back(static_cast<std::uint8_t>(it_left));
        if (it_left) {
            if (i.kind == Instruction::Branch) i.conditional = true;
            --it_left;
        }
        if (facts.kind == thumb::Kind::It) it_left = thumb::it_count(facts.it_mask);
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
    add_flash_waits(b);
    return b;
}

int entry_adjustment(const Instruction* prev, bool fell_through, const Block& next) {
    if (!prev || next.instructions.empty()) return 0;
    const Instruction& first = next.instructions.front();
    if (fell_through) {
        int adjust = static_cast<int>(cost_after(*prev, first)) - static_cast<int>(cost_alone(first));
        // In sequence the first unit is the one the instruction before was
        // in, or one read (in part) while it ran, not a branch's miss.
        const FlashTiming& t = next.flash;
        if (t.latency != 0) {
            const std::uint32_t unit = fetch_unit(t);
            const unsigned ran = prev->kind == Instruction::Branch ? 1 : prev->cycles;  // a branch not taken
            const bool same = first.address / unit == (prev->address + prev->size - 1) / unit;
            adjust -= static_cast<int>(t.latency) - static_cast<int>(same ? 0 : sequential_waits(t, ran));
        }
        return adjust;
    }
    const bool refill = prev->kind == Instruction::Branch;
    return refill && first.size == 4 && (first.address & 2u) ? 1 : 0;
}

}  // namespace tw::cycles
