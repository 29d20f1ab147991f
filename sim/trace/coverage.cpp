#include "trace/coverage.h"

#include <fstream>
#include <iomanip>

namespace tw {

namespace {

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

// The conditions of the instructions an IT governs.
std::vector<std::uint8_t> it_conditions(const thumb::Insn& it) {
    std::vector<std::uint8_t> conds;
    for (unsigned k = 0; k < thumb::it_count(it.it_mask); ++k)
        conds.push_back(thumb::it_condition(it.cond, it.it_mask, k));
    return conds;
}

// MOV Rd, #imm8 (16-bit)
bool is_mov_immediate(const thumb::Insn& in) {
    return in.size == 2 && in.op == thumb::Op::Mov && in.operand.reg == thumb::kNoReg;
}

// Leaves register `rd` as it is, for a value of 0-255 (16-bit forms): UXTB
// rd, rd; the compares and tests; branches; NOP.
bool keeps(const thumb::Insn& in, int rd) {
    using thumb::Op;
    if (in.size != 2) return false;
    switch (in.op) {
        case Op::Extend: return !in.sign && in.width == 1 && in.rd == rd && in.operand.reg == rd;
        case Op::Cmp:
        case Op::Cmn:
        case Op::Tst:
        case Op::B:
        case Op::Nop: return true;
        default: return false;
    }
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
        std::vector<thumb::Insn> code;
        try {
            code = decode(start, s.size);
        } catch (const SimError&) {
            continue;
        }
        for (std::size_t i = 0; i < code.size(); ++i) {
            if (code[i].kind != thumb::Kind::It) continue;
            const auto conds = it_conditions(code[i]);
            for (std::size_t k = 0; k < conds.size() && i + 1 + k < code.size(); ++k)
                conditions_[code[i + 1 + k].address] = conds[k];
        }
    }
}

std::vector<thumb::Insn> CoverageRecorder::decode(std::uint32_t address, std::uint32_t size) const {
    std::vector<thumb::Insn> out;
    const std::vector<std::uint8_t> code = cpu_.read_memory(address, size);
    for (std::size_t i = 0; i + 1 < code.size();) {
        const std::uint16_t hw = static_cast<std::uint16_t>(code[i] | code[i + 1] << 8);
        const bool wide = thumb::is_32bit(hw);
        const std::uint16_t second =
            wide && i + 3 < code.size() ? static_cast<std::uint16_t>(code[i + 2] | code[i + 3] << 8) : 0;
        out.push_back(thumb::decode(address + static_cast<std::uint32_t>(i), hw, second));
        i += wide ? 4 : 2;
    }
    return out;
}

// The registers hold what the faulting instruction found, so its address
// computes to the faulting one; an earlier access whose registers changed
// since may compute to anything, and one that computes elsewhere is not it.
// Forms not computed here (multiple, dual, exclusive, table branch) may
// always be it.
bool CoverageRecorder::may_access(const thumb::Insn& insn, std::uint32_t fault_address) const {
    const thumb::Access& a = insn.access;
    if (insn.kind != thumb::Kind::Load && insn.kind != thumb::Kind::Store) return true;
    auto r = [this](unsigned n) { return cpu_.reg(static_cast<Reg>(n)); };
    const std::uint32_t base = a.rn == thumb::kPc ? (insn.address + 4) & ~3u : r(a.rn);
    std::uint32_t at = base;
    if (a.mode == thumb::Access::Offset)
        at = a.rm >= 0 ? base + (r(static_cast<unsigned>(a.rm)) << a.shift)
                       : base + static_cast<std::uint32_t>(a.offset);
    return fault_address - at < 4;  // a word access may fault in its upper bytes
}

void CoverageRecorder::commit(std::uint32_t address, std::uint32_t size, CutShortBy cut, std::uint32_t fault_address) {
    const std::uint64_t key = std::uint64_t{address} << 32 | size;
    const bool cacheable =
        cpu_.memory_map().flash.contains(address) && cut == CutShortBy::Nothing;  // RAM code can be rewritten
    if (cacheable && (key == last_done_ || done_.count(key))) {
        last_done_ = key;  // a loop enters the same block again and again
        return;
    }
    std::vector<thumb::Insn> code;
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
        const thumb::Access& a = code[i].access;
        const bool kind = a.mode != thumb::Access::None && a.write == (cut == CutShortBy::Store);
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
        if (code[i].kind == thumb::Kind::It) {
            const auto conds = it_conditions(code[i]);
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
        const thumb::Insn &then_insn = code[i], &else_insn = code[i + 1];
        if (cond[i] < 0 || cond[i + 1] != (cond[i] ^ 1) || !is_mov_immediate(then_insn) || !is_mov_immediate(else_insn))
            continue;
        const int rd = then_insn.rd;
        const std::uint32_t a = then_insn.operand.imm, b = else_insn.operand.imm;
        if (else_insn.rd != rd || a == b) continue;
        bool kept = true;
        for (std::size_t j = i + 2; j < ran && kept; ++j) kept = keeps(code[j], rd);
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
        const thumb::Insn& insn = code[i];
        flags_later = flags_later || insn.flags_written_in(cond[i] >= 0) != 0;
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
