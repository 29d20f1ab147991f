#include "trace/coverage.h"

#include <fstream>
#include <iomanip>
#include <optional>

namespace tw {

namespace {

bool is_wide(std::uint16_t first_half) {
    return (first_half & 0xF800) >= 0xE800;
}

// The Thumb-2 encodings that read memory, and those that write it (ARMv7-M
// Architecture Reference Manual, A5.2 and A5.3).
bool loads(std::uint16_t hw, bool wide) {
    if (wide) {
        if ((hw & 0xFE40) == 0xE800) return hw & 0x0010;  // LDM/STM (and RFE/SRS)
        if ((hw & 0xFE40) == 0xE840) return hw & 0x0010;  // LDRD/STRD, LDREX/STREX, TBB/TBH
        if ((hw & 0xFE00) == 0xF800) return hw & 0x0010;  // load/store single (PLD included)
        return false;
    }
    if ((hw >> 12) == 0x5) return ((hw >> 9) & 7) >= 3;  // LDRSB, LDR, LDRH, LDRB, LDRSH (register)
    if ((hw >> 11) == 0x09) return true;                 // LDR literal
    if ((hw >> 13) == 0x3 || (hw >> 12) == 0x8 || (hw >> 12) == 0x9 || (hw >> 12) == 0xC)
        return hw & 0x0800;          // immediate and SP-relative forms, LDM
    return (hw & 0xFE00) == 0xBC00;  // POP
}

bool stores(std::uint16_t hw, bool wide) {
    if (wide) {
        if ((hw & 0xFE40) == 0xE800 || (hw & 0xFE40) == 0xE840) return !(hw & 0x0010);
        if ((hw & 0xFF00) == 0xF800) return !(hw & 0x0010);  // STR, STRB, STRH
        return false;
    }
    if ((hw >> 12) == 0x5) return ((hw >> 9) & 7) < 3;  // STR, STRH, STRB (register)
    if ((hw >> 13) == 0x3 || (hw >> 12) == 0x8 || (hw >> 12) == 0x9 || (hw >> 12) == 0xC) return !(hw & 0x0800);
    return (hw & 0xFE00) == 0xB400;  // PUSH
}

// Whether an instruction may write the flags (APSR.NZCV); inside an IT block
// the 16-bit data-processing forms do not, except the compares and tests.
// Any doubt counts as a write.
bool may_write_flags(std::uint16_t hw, std::uint16_t second, bool wide, bool in_it) {
    if (!wide) {
        if ((hw >> 14) == 0) return !in_it || (hw >> 11) == 0x5;  // shifts, add, sub, mov, cmp immediate
        if ((hw >> 10) == 0x10) {                                 // data-processing register
            const unsigned op = (hw >> 6) & 0xF;
            return !in_it || op == 0x8 || op == 0xA || op == 0xB;  // TST, CMP, CMN
        }
        return (hw & 0xFF00) == 0x4500;  // CMP of high registers
    }
    if ((hw & 0xFE00) == 0xEA00) return hw & 0x0010;  // data-processing shifted register, S bit
    if ((hw & 0xF800) == 0xF000) {
        if (second & 0x8000) return (hw & 0xFFE0) == 0xF380;  // MSR; branches and hints do not
        return !(hw & 0x0200) && (hw & 0x0010);               // modified immediate with S (plain binary: none)
    }
    if ((hw & 0xFF80) == 0xFA00) return hw & 0x0010;  // shifts by register with S
    return false;
}

// The condition codes of the ARMv7-M Architecture Reference Manual, A7.3.
bool condition_holds(unsigned cond, std::uint32_t xpsr) {
    const bool n = xpsr >> 31 & 1, z = xpsr >> 30 & 1, c = xpsr >> 29 & 1, v = xpsr >> 28 & 1;
    bool holds = true;
    switch (cond >> 1) {
        case 0: holds = z; break;
        case 1: holds = c; break;
        case 2: holds = n; break;
        case 3: holds = v; break;
        case 4: holds = c && !z; break;
        case 5: holds = n == v; break;
        case 6: holds = !z && n == v; break;
        default: return true;  // AL
    }
    return (cond & 1) ? !holds : holds;
}

// The instructions an IT governs: how many (the mask's lowest set bit) and
// the condition of each (a mask bit equal to firstcond's low bit is "then").
std::vector<std::uint8_t> it_conditions(std::uint16_t it) {
    const unsigned first = (it >> 4) & 0xF, mask = it & 0xF;
    const unsigned count = mask & 1 ? 4 : mask & 2 ? 3 : mask & 4 ? 2 : 1;
    std::vector<std::uint8_t> conds{static_cast<std::uint8_t>(first)};
    for (unsigned k = 1; k < count; ++k) {
        const unsigned bit = (mask >> (4 - k)) & 1;
        conds.push_back(static_cast<std::uint8_t>(bit == (first & 1) ? first : first ^ 1));
    }
    return conds;
}

bool is_it(std::uint16_t hw) {
    return (hw & 0xFF00) == 0xBF00 && (hw & 0xF) != 0;
}

// MOV Rd, #imm8
bool is_mov_immediate(std::uint16_t hw) {
    return (hw & 0xF800) == 0x2000;
}

// Leaves register `rd` as it is, for a value of 0-255: UXTB rd, rd; the
// compares and tests; branches; NOP.
bool keeps(std::uint16_t hw, unsigned rd) {
    return hw == (0xB2C0 | rd << 3 | rd) || (hw & 0xF800) == 0x2800 || (hw & 0xFFC0) == 0x4280 ||
           (hw & 0xFFC0) == 0x4200 || (hw & 0xFFC0) == 0x42C0 || (hw & 0xFF00) == 0x4500 ||
           ((hw & 0xF000) == 0xD000 && ((hw >> 8) & 0xF) < 0xE) || (hw & 0xF800) == 0xE000 || hw == 0xBF00;
}

}  // namespace

CoverageRecorder::CoverageRecorder(Cpu& cpu, const ElfImage& image) : cpu_(cpu), image_path_(image.path()) {
    find_it_blocks(image);
    cpu_.set_code_observer(this);
}

CoverageRecorder::~CoverageRecorder() {
    cpu_.set_code_observer(nullptr);
}

// This finds the conditional instructions of a block that starts inside an
// IT block, whose IT lies in the block before. Each function is decoded from
// its first instruction, so the stream is the real one up to a literal pool;
// a pool word that looks like an IT names what follows it (never past the
// function's end) as conditional, which can only leave an instruction that
// ran unmarked, never mark one that did not.
void CoverageRecorder::find_it_blocks(const ElfImage& image) {
    std::set<std::uint32_t> starts;
    for (const ElfSymbol& s : image.symbols()) {
        const std::uint32_t start = s.value & ~1u;
        if (!s.function || s.size == 0 || !cpu_.memory_map().flash.contains(start) || !starts.insert(start).second)
            continue;
        std::vector<Instruction> code;
        try {
            code = decode(start, s.size);
        } catch (const SimError&) {
            continue;
        }
        for (std::size_t i = 0; i < code.size(); ++i) {
            if (code[i].wide || !is_it(code[i].first)) continue;
            const auto conds = it_conditions(code[i].first);
            for (std::size_t k = 0; k < conds.size() && i + 1 + k < code.size(); ++k)
                conditions_[code[i + 1 + k].address] = conds[k];
        }
    }
}

std::vector<CoverageRecorder::Instruction> CoverageRecorder::decode(std::uint32_t address, std::uint32_t size) const {
    std::vector<Instruction> out;
    const std::vector<std::uint8_t> code = cpu_.read_memory(address, size);
    for (std::size_t i = 0; i + 1 < code.size();) {
        const std::uint16_t hw = static_cast<std::uint16_t>(code[i] | code[i + 1] << 8);
        const bool wide = is_wide(hw);
        const std::uint16_t second =
            wide && i + 3 < code.size() ? static_cast<std::uint16_t>(code[i + 2] | code[i + 3] << 8) : 0;
        out.push_back({address + static_cast<std::uint32_t>(i), hw, second, wide});
        i += wide ? 4 : 2;
    }
    return out;
}

// The registers hold what the faulting instruction found, so its address
// computes to the faulting one; an earlier access whose registers changed
// since may compute to anything, and one that computes elsewhere is not it.
// Forms not computed here (multiple, dual, exclusive) may always be it.
bool CoverageRecorder::may_access(const Instruction& insn, std::uint32_t fault_address) const {
    const std::uint16_t hw = insn.first, hw2 = insn.second;
    auto r = [this](unsigned n) { return cpu_.reg(static_cast<Reg>(n)); };
    auto literal = [&](std::uint32_t offset, bool up) {
        const std::uint32_t base = (insn.address + 4) & ~3u;
        return up ? base + offset : base - offset;
    };
    std::optional<std::uint32_t> at;
    if (!insn.wide) {
        const unsigned rn = (hw >> 3) & 7, rm = (hw >> 6) & 7, imm5 = (hw >> 6) & 0x1F;
        if ((hw >> 12) == 0x5)
            at = r(rn) + r(rm);
        else if ((hw >> 11) == 0x09)
            at = literal((hw & 0xFFu) * 4, true);
        else if ((hw >> 12) == 0x6)
            at = r(rn) + imm5 * 4;
        else if ((hw >> 12) == 0x7)
            at = r(rn) + imm5;
        else if ((hw >> 12) == 0x8)
            at = r(rn) + imm5 * 2;
        else if ((hw >> 12) == 0x9)
            at = r(13) + (hw & 0xFFu) * 4;
    } else if ((hw & 0xFE00) == 0xF800) {
        const unsigned rn = hw & 0xF;
        if (rn == 15)
            at = literal(hw2 & 0xFFFu, hw & 0x0080);
        else if (hw & 0x0080)
            at = r(rn) + (hw2 & 0xFFFu);
        else if (hw2 & 0x0800) {
            const bool index = hw2 & 0x0400, up = hw2 & 0x0200;
            const std::uint32_t imm8 = hw2 & 0xFFu;
            at = index ? (up ? r(rn) + imm8 : r(rn) - imm8) : r(rn);
        } else if ((hw2 & 0x0FC0) == 0) {
            at = r(rn) + (r(hw2 & 0xFu) << ((hw2 >> 4) & 3));
        }
    }
    return !at || fault_address - *at < 4;  // a word access may fault in its upper bytes
}

void CoverageRecorder::commit(std::uint32_t address, std::uint32_t size, CutShortBy cut, std::uint32_t fault_address) {
    const std::uint64_t key = std::uint64_t{address} << 32 | size;
    const bool cacheable =
        cpu_.memory_map().flash.contains(address) && cut == CutShortBy::Nothing;  // RAM code can be rewritten
    if (cacheable && (key == last_done_ || done_.count(key))) {
        last_done_ = key;  // a loop enters the same block again and again
        return;
    }
    std::vector<Instruction> code;
    try {
        code = decode(address, size);
    } catch (const SimError&) {
        return;
    }
    // What ran: all of it, or up to the faulting access, and nothing of a
    // block none of whose instructions can have made the fault.
    std::size_t ran = cut == CutShortBy::Nothing ? code.size() : 0;
    // A debugger's stop: everything before the instruction it stopped at.
    if (cut == CutShortBy::Stop)
        while (ran < code.size() && code[ran].address != fault_address) ++ran;
    for (std::size_t i = 0; i < code.size() && (cut == CutShortBy::Load || cut == CutShortBy::Store); ++i) {
        const bool kind =
            cut == CutShortBy::Load ? loads(code[i].first, code[i].wide) : stores(code[i].first, code[i].wide);
        if (kind && may_access(code[i], fault_address)) {
            ran = i + 1;
            break;
        }
    }
    // The condition of each instruction under an IT: known from the image,
    // or from an IT in this block (code in RAM, or outside any function).
    std::vector<int> cond(ran, -1);
    for (std::size_t i = 0; i < ran; ++i) {
        if (const auto it = conditions_.find(code[i].address); it != conditions_.end()) cond[i] = it->second;
        if (!code[i].wide && is_it(code[i].first)) {
            const auto conds = it_conditions(code[i].first);
            for (std::size_t k = 0; k < conds.size() && i + 1 + k < ran; ++k)
                if (cond[i + 1 + k] < 0) cond[i + 1 + k] = conds[k];
        }
    }
    // An unoptimised build turns a comparison into 0 or 1 so: ITE c;
    // MOV<c> rd, #a; MOV<not c> rd, #b; then only instructions that keep
    // rd. Exactly one of the two moves runs, and rd at the end says which,
    // even where a compare has overwritten the flags.
    bool learn_more = false;
    for (std::size_t i = 0; i + 1 < ran; ++i) {
        const Instruction &then_insn = code[i], &else_insn = code[i + 1];
        if (cond[i] < 0 || cond[i + 1] != (cond[i] ^ 1) || then_insn.wide || else_insn.wide ||
            !is_mov_immediate(then_insn.first) || !is_mov_immediate(else_insn.first))
            continue;
        const unsigned rd = (then_insn.first >> 8) & 7;
        const unsigned a = then_insn.first & 0xFF, b = else_insn.first & 0xFF;
        if (((else_insn.first >> 8) & 7) != rd || a == b) continue;
        bool kept = true;
        for (std::size_t j = i + 2; j < ran && kept; ++j) kept = !code[j].wide && keeps(code[j].first, rd);
        if (!kept) continue;
        const std::uint32_t value = cpu_.reg(static_cast<Reg>(rd));
        if (value == a) executed_.insert(then_insn.address);
        if (value == b) executed_.insert(else_insn.address);
        learn_more = learn_more || !executed_.count(then_insn.address) || !executed_.count(else_insn.address);
    }
    // Backwards, so that it is known whether the flags change after an
    // instruction: if not, the flags now decided its condition.
    bool flags_later = false, have_flags = false;
    std::uint32_t xpsr = 0;
    for (std::size_t i = ran; i-- > 0;) {
        const Instruction& insn = code[i];
        flags_later = flags_later || may_write_flags(insn.first, insn.second, insn.wide, cond[i] >= 0);
        if (cond[i] < 0) {
            executed_.insert(insn.address);
            continue;
        }
        if (flags_later || executed_.count(insn.address)) continue;
        if (!have_flags) {
            xpsr = cpu_.reg(Reg::XPSR);
            have_flags = true;
        }
        if (condition_holds(static_cast<unsigned>(cond[i]), xpsr))
            executed_.insert(insn.address);
        else
            learn_more = true;
    }
    if (cacheable && !learn_more) {
        done_.insert(key);
        last_done_ = key;
    }
}

void CoverageRecorder::block_entered(std::uint32_t address, std::uint32_t size) {
    if (pending_) commit(pending_address_, pending_size_, CutShortBy::Nothing);
    pending_ = true;
    pending_address_ = address;
    pending_size_ = size;
}

void CoverageRecorder::engine_stopped(CutShortBy cut, std::uint32_t fault_address) {
    if (pending_) commit(pending_address_, pending_size_, cut, fault_address);
    pending_ = false;
}

void CoverageRecorder::parked_at(std::uint32_t address) {
    executed_.insert(address);
}

std::vector<std::uint32_t> CoverageRecorder::executed() const {
    return {executed_.begin(), executed_.end()};
}

bool CoverageRecorder::ran(std::uint32_t address) const {
    return executed_.count(address & ~1u) != 0;
}

void CoverageRecorder::write(std::ostream& out) const {
    out << "# tickwell coverage\nimage " << image_path_ << "\n" << std::hex << std::setfill('0');
    for (const std::uint32_t a : executed_) out << "0x" << std::setw(8) << a << "\n";
    out << std::dec;
}

void CoverageRecorder::write_file(const std::string& path) const {
    std::ofstream out(path);
    write(out);
    out.close();
    if (!out) throw SimError("cannot write the coverage file " + path);
}

}  // namespace tw
