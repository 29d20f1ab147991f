#include "trace/coverage.h"

#include <fstream>
#include <iomanip>

namespace tw {

namespace {

bool is_wide(std::uint16_t first_half) { return (first_half & 0xF800) >= 0xE800; }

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
    if ((hw >> 11) == 0x09) return true;                  // LDR literal
    if ((hw >> 13) == 0x3 || (hw >> 12) == 0x8 || (hw >> 12) == 0x9 || (hw >> 12) == 0xC)
        return hw & 0x0800;  // immediate and SP-relative forms, LDM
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

bool in_flash(std::uint32_t address) {
    return address >= MemoryMap::kFlashBase && address - MemoryMap::kFlashBase < MemoryMap::kFlashSize;
}

}  // namespace

CoverageRecorder::CoverageRecorder(Cpu& cpu, const ElfImage& image) : cpu_(cpu), image_path_(image.path()) {
    find_it_blocks(image);
    cpu_.set_code_observer(this);
}

CoverageRecorder::~CoverageRecorder() {
    cpu_.set_code_observer(nullptr);
    for (const Watch& w : watches_)
        if (w.handle >= 0) cpu_.unwatch_instructions(w.handle);
}

// Each function is decoded from its first instruction, so the instruction
// stream is the real one up to its literal pool; a pool word that looks like
// an IT only adds a watch on data, which never runs.
void CoverageRecorder::find_it_blocks(const ElfImage& image) {
    std::set<std::uint32_t> starts;
    for (const ElfSymbol& s : image.symbols()) {
        const std::uint32_t start = s.value & ~1u;
        if (!s.function || s.size == 0 || !in_flash(start) || !starts.insert(start).second) continue;
        std::vector<std::uint8_t> code;
        try {
            code = cpu_.read_memory(start, s.size);
        } catch (const SimError&) {
            continue;  // a symbol larger than flash
        }
        for (std::size_t i = 0; i + 1 < code.size();) {
            const std::uint16_t hw = static_cast<std::uint16_t>(code[i] | code[i + 1] << 8);
            i += is_wide(hw) ? 4 : 2;
            const unsigned mask = hw & 0xF;
            if ((hw & 0xFF00) != 0xBF00 || mask == 0) continue;
            // The mask's lowest set bit says how many instructions follow: 1 to 4.
            const unsigned count = mask & 1 ? 4 : mask & 2 ? 3 : mask & 4 ? 2 : 1;
            const std::uint32_t first = start + static_cast<std::uint32_t>(i);
            std::uint32_t last = first;
            for (unsigned n = 0; n < count && i + 1 < code.size(); ++n) {
                const std::uint16_t c = static_cast<std::uint16_t>(code[i] | code[i + 1] << 8);
                last = start + static_cast<std::uint32_t>(i);
                conditional_.insert(last);
                i += is_wide(c) ? 4 : 2;
            }
            watches_.push_back({first, last, cpu_.watch_instructions(first, last)});
        }
    }
}

std::vector<CoverageRecorder::Instruction> CoverageRecorder::decode(std::uint32_t address, std::uint32_t size) const {
    std::vector<Instruction> out;
    std::vector<std::uint8_t> code;
    try {
        code = cpu_.read_memory(address, size);
    } catch (const SimError&) {
        return out;
    }
    for (std::size_t i = 0; i + 1 < code.size();) {
        const std::uint16_t hw = static_cast<std::uint16_t>(code[i] | code[i + 1] << 8);
        const bool wide = is_wide(hw);
        out.push_back({address + static_cast<std::uint32_t>(i), hw, wide});
        i += wide ? 4 : 2;
    }
    return out;
}

void CoverageRecorder::commit(std::uint32_t address, std::uint32_t size, CutShortBy cut) {
    const std::uint64_t key = std::uint64_t{address} << 32 | size;
    const bool cacheable = in_flash(address) && cut == CutShortBy::Nothing;  // RAM code can be rewritten
    if (cacheable && committed_.count(key)) return;
    for (const Instruction& insn : decode(address, size)) {
        if (!conditional(insn.address)) executed_.insert(insn.address);
        // The faulting access is the first of its kind in the block, as far
        // as the block tells: later ones are not claimed.
        if (cut == CutShortBy::Load && loads(insn.first_half, insn.wide)) break;
        if (cut == CutShortBy::Store && stores(insn.first_half, insn.wide)) break;
    }
    if (cacheable) committed_.insert(key);
}

void CoverageRecorder::block_entered(std::uint32_t address, std::uint32_t size) {
    if (pending_) commit(pending_address_, pending_size_, CutShortBy::Nothing);
    pending_ = true;
    pending_address_ = address;
    pending_size_ = size;
}

void CoverageRecorder::instruction_entered(std::uint32_t address) {
    if (executed_.insert(address).second) watch_done_ = true;
}

void CoverageRecorder::engine_stopped(CutShortBy cut) {
    if (pending_) commit(pending_address_, pending_size_, cut);
    pending_ = false;
    if (watch_done_) drop_finished_watches();
}

void CoverageRecorder::parked_at(std::uint32_t address) { executed_.insert(address); }

// Safe here only: the engine is not running the code whose translation goes.
void CoverageRecorder::drop_finished_watches() {
    watch_done_ = false;
    for (Watch& w : watches_) {
        if (w.handle < 0) continue;
        bool all = true;
        for (std::uint32_t a = w.first; a <= w.last && all; a += 2)
            if (conditional(a) && !executed_.count(a)) all = false;
        if (!all) continue;
        cpu_.unwatch_instructions(w.handle);
        w.handle = -1;
    }
}

std::vector<std::uint32_t> CoverageRecorder::executed() const { return {executed_.begin(), executed_.end()}; }

bool CoverageRecorder::ran(std::uint32_t address) const { return executed_.count(address & ~1u) != 0; }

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
