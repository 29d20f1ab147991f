#include "core/cpu.h"

#include <algorithm>
#include <cstring>

#include "core/format.h"

namespace tw {

namespace {

constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9;
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;
constexpr std::uint32_t kThumbBit = 1u << 24;
constexpr std::uint32_t kStackAlignBit = 1u << 9;
constexpr unsigned kHardFault = 3, kNmi = 2, kSvc = 11;
constexpr std::uint32_t kExecuteNever = 0xE0000000;  // system region and above

// Unicorn's exception numbers as its interrupt hook reports them.
constexpr std::uint32_t kIntrSwi = 2, kIntrPrefetchAbort = 3, kIntrBkpt = 7;

int uc_reg_id(Reg r) {
    switch (r) {
        case Reg::R0: return UC_ARM_REG_R0;
        case Reg::R1: return UC_ARM_REG_R1;
        case Reg::R2: return UC_ARM_REG_R2;
        case Reg::R3: return UC_ARM_REG_R3;
        case Reg::R4: return UC_ARM_REG_R4;
        case Reg::R5: return UC_ARM_REG_R5;
        case Reg::R6: return UC_ARM_REG_R6;
        case Reg::R7: return UC_ARM_REG_R7;
        case Reg::R8: return UC_ARM_REG_R8;
        case Reg::R9: return UC_ARM_REG_R9;
        case Reg::R10: return UC_ARM_REG_R10;
        case Reg::R11: return UC_ARM_REG_R11;
        case Reg::R12: return UC_ARM_REG_R12;
        case Reg::SP: return UC_ARM_REG_SP;
        case Reg::LR: return UC_ARM_REG_LR;
        case Reg::PC: return UC_ARM_REG_PC;
        case Reg::XPSR: return UC_ARM_REG_XPSR;
        case Reg::MSP: return UC_ARM_REG_MSP;
        case Reg::PSP: return UC_ARM_REG_PSP;
        case Reg::PRIMASK: return UC_ARM_REG_PRIMASK;
        case Reg::BASEPRI: return UC_ARM_REG_BASEPRI;
        case Reg::FAULTMASK: return UC_ARM_REG_FAULTMASK;
        case Reg::CONTROL: return UC_ARM_REG_CONTROL;
    }
    return UC_ARM_REG_INVALID;
}

bool in_range(std::uint64_t start, std::uint64_t size, std::uint64_t base, std::uint64_t region) {
    return start >= base && size <= region && start - base <= region - size;
}

const char* access_name(uc_mem_type type) {
    switch (type) {
        case UC_MEM_READ_UNMAPPED: return "read from unmapped address";
        case UC_MEM_WRITE_UNMAPPED: return "write to unmapped address";
        case UC_MEM_FETCH_UNMAPPED: return "instruction fetch from unmapped address";
        case UC_MEM_WRITE_PROT: return "write to read-only address";
        case UC_MEM_READ_PROT: return "read from protected address";
        case UC_MEM_FETCH_PROT: return "instruction fetch from non-executable address";
        default: return "bad access to";
    }
}

}  // namespace

Cpu::Cpu(Scheduler& time, MmioBus& mmio, Diagnostics& diag, CpuOptions options)
    : time_(time), mmio_(mmio), diag_(diag),
      flash_(MemoryMap::kFlashSize, 0xFF),
      ram_(MemoryMap::kRamSize),
      system_memory_(1024) {
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open the CPU engine");
    // Must be the first call after opening (later calls are refused).
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select the Cortex-M3 core");

    // Flash answers at its own address and, as the chip boots from it, at 0.
    check(uc_mem_map_ptr(uc_, MemoryMap::kFlashBase, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash");
    check(uc_mem_map_ptr(uc_, 0, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map the flash alias");
    check(uc_mem_map_ptr(uc_, MemoryMap::kRamBase, ram_.size(), UC_PROT_ALL, ram_.data()), "map RAM");
    for (std::size_t i = 0; i + 1 < system_memory_.size(); i += 2) {  // b .
        system_memory_[i] = 0xFE;
        system_memory_[i + 1] = 0xE7;
    }
    check(uc_mem_map_ptr(uc_, MemoryMap::kSystemMemoryBase, system_memory_.size(), UC_PROT_READ | UC_PROT_EXEC,
                         system_memory_.data()), "map system memory");
    check(uc_mmio_map(uc_, MmioBus::kBase, MmioBus::kSize, &Cpu::on_mmio_read, this, &Cpu::on_mmio_write, this),
          "map the peripherals");

    // Probed before any hook is in place: the probe's instructions are not the board's.
    if (options.fast_stores) {
        fast_stores_ = std::make_unique<FastStores>(
            uc_, FastStores::Region{MemoryMap::kRamBase, ram_.data(), ram_.size()},
            FastStores::Region{MemoryMap::kSystemMemoryBase, system_memory_.data(), system_memory_.size()});
        if (!fast_stores_->enabled()) {
            diag_.once("fast-stores", "warning: RAM stores take the engine's slow path (" +
                                          fast_stores_->unavailable_reason() + ")");
            fast_stores_.reset();
        }
    }

    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Cpu::on_block), this, 1, 0), "hook blocks");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&Cpu::on_interrupt), this, 1, 0), "hook exceptions");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void*>(&Cpu::on_unmapped),
                      this, 1, 0), "hook bad accesses");
    check(uc_ctl_exits_enable(uc_), "enable exits");
    // Code outside flash (RAM may be rewritten at any time) is always
    // followed instruction by instruction; flash code only where it needs it.
    follow_exactly(0, MemoryMap::kFlashBase);
    follow_exactly(MemoryMap::kFlashBase + MemoryMap::kFlashSize, 0);
    mmio_.set_pc_source([this] { return current_pc(); });
    fast_forward_ = options.fast_forward;
    std::memset(ram_.data(), 0, ram_.size());
}

Cpu::~Cpu() {
    if (mmio_watch_observer_) mmio_.remove_observer(mmio_watch_observer_);
    mmio_.set_pc_source({});
    fast_stores_.reset();  // before the engine goes, so no other engine can be taken for it
    if (uc_) uc_close(uc_);
}

void Cpu::check(uc_err err, const char* what) const {
    if (err != UC_ERR_OK) throw SimError(std::string("cannot ") + what + ": " + uc_strerror(err));
}

void Cpu::load(const ElfImage& image) {
    for (const auto& seg : image.segments()) {
        const auto& path = image.path();
        const bool vma_ok = in_range(seg.virtual_address, seg.memory_size, MemoryMap::kFlashBase, MemoryMap::kFlashSize) ||
                            in_range(seg.virtual_address, seg.memory_size, MemoryMap::kRamBase, MemoryMap::kRamSize);
        const bool lma_flash = in_range(seg.load_address, seg.bytes.size(), MemoryMap::kFlashBase, MemoryMap::kFlashSize);
        const bool lma_ram = in_range(seg.load_address, seg.bytes.size(), MemoryMap::kRamBase, MemoryMap::kRamSize);
        if (!vma_ok || !(lma_flash || lma_ram || seg.bytes.empty()))
            throw ElfError(path + ": segment at " + hex(vma_ok ? seg.load_address : seg.virtual_address) + " (" +
                           std::to_string(vma_ok ? seg.bytes.size() : seg.memory_size) +
                           " bytes) lies outside flash (0x08000000, 64 KiB) and RAM (0x20000000, 20 KiB)");
    }
    std::fill(flash_.begin(), flash_.end(), 0xFF);  // erased flash
    for (std::size_t i = 0; i + 3 < ram_.size(); i += 4) std::memcpy(&ram_[i], &MemoryMap::kRamPattern, 4);
    for (const auto& seg : image.segments()) {
        if (seg.bytes.empty()) continue;
        auto& mem = seg.load_address >= MemoryMap::kRamBase ? ram_ : flash_;
        const std::uint32_t base = seg.load_address >= MemoryMap::kRamBase ? MemoryMap::kRamBase : MemoryMap::kFlashBase;
        std::memcpy(&mem[seg.load_address - base], seg.bytes.data(), seg.bytes.size());
    }
    image_ = &image;
    forget_code();
    scan_park_addresses();
    update_exits(std::nullopt);
}

void Cpu::forget_code() {
    while (exact_hooks_.size() > 2) {
        uc_hook_del(uc_, exact_hooks_.back());
        exact_hooks_.pop_back();
    }
    exact_ranges_.clear();
    exact_wanted_.clear();
    exact_spans_.clear();
    flash_blocks_.clear();
    flash_blocks_.resize(MemoryMap::kFlashSize / 2);
    running_ = nullptr;
    running_flash_ = nullptr;
    forget_flow();
    loops_.forget();
    arrivals_.fill({});
    // Code translated from the old contents is stale.
    drop_translations();
}

void Cpu::scan_park_addresses() {
    // A branch to itself in flash is a place the core can only stay in.
    park_addresses_.clear();
    for (std::uint32_t off = 0; off + 2 <= flash_.size(); off += 2) {
        const std::uint16_t hw = static_cast<std::uint16_t>(flash_[off] | flash_[off + 1] << 8);
        const bool b16 = hw == 0xE7FE;
        bool b32 = false;
        if (off + 4 <= flash_.size() && hw == 0xF7FF)
            b32 = (flash_[off + 2] | flash_[off + 3] << 8) == 0xBFFE;
        if (b16 || b32) park_addresses_.push_back(MemoryMap::kFlashBase + off);
    }
}

std::uint32_t Cpu::vector(unsigned number) const {
    std::uint32_t v;
    std::memcpy(&v, &flash_[number * 4u], 4);
    return v;
}

void Cpu::reset() {
    for (Reg r : {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R4, Reg::R5, Reg::R6, Reg::R7, Reg::R8, Reg::R9,
                  Reg::R10, Reg::R11, Reg::R12})
        set_reg(r, 0);
    set_reg(Reg::LR, 0xFFFFFFFF);
    set_reg(Reg::XPSR, kThumbBit);
    set_reg(Reg::SP, vector(0) & ~3u);
    set_reg(Reg::PC, vector(1) & ~1u);
    last_fault_.clear();
}

std::uint32_t Cpu::reg(Reg r) const {
    std::uint32_t v = 0;
    uc_reg_read(uc_, uc_reg_id(r), &v);
    return v;
}

void Cpu::set_reg(Reg r, std::uint32_t value) {
    if (r == Reg::PC) forget_flow();
    uc_reg_write(uc_, uc_reg_id(r), &value);
}

std::uint32_t Cpu::current_pc() const { return in_access_ ? access_pc_ : reg(Reg::PC); }

std::vector<std::uint8_t> Cpu::read_memory(std::uint32_t address, std::size_t size) const {
    std::vector<std::uint8_t> out(size);
    if (in_range(address, size, MmioBus::kBase, MmioBus::kSize)) {
        for (std::size_t i = 0; i < size; ++i)
            out[i] = static_cast<std::uint8_t>(mmio_.read(static_cast<std::uint32_t>(address + i), 1));
        return out;
    }
    if (uc_mem_read(uc_, address, out.data(), size) != UC_ERR_OK)
        throw SimError("nothing is mapped at " + hex(address) + " (" + std::to_string(size) + " bytes)");
    return out;
}

void Cpu::write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    if (in_range(address, bytes.size(), MmioBus::kBase, MmioBus::kSize)) {
        for (std::size_t i = 0; i < bytes.size(); ++i) mmio_.write(static_cast<std::uint32_t>(address + i), 1, bytes[i]);
        return;
    }
    if (in_range(address, bytes.size(), MemoryMap::kFlashBase, MemoryMap::kFlashSize)) {
        std::memcpy(&flash_[address - MemoryMap::kFlashBase], bytes.data(), bytes.size());
        uc_ctl_remove_cache(uc_, address, address + bytes.size());
        for (auto& b : flash_blocks_) b.reset();
        loops_.forget();
        arrivals_.fill({});
        running_ = nullptr;
        running_flash_ = nullptr;
        flow_block_ = nullptr;
        return;
    }
    if (uc_mem_write(uc_, address, bytes.data(), bytes.size()) != UC_ERR_OK)
        throw SimError("cannot write " + std::to_string(bytes.size()) + " bytes at " + hex(address));
}

std::uint32_t Cpu::read32(std::uint32_t address) const {
    if (in_range(address, 4, MmioBus::kBase, MmioBus::kSize)) return mmio_.read(address, 4);
    const auto b = read_memory(address, 4);
    return static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
}

void Cpu::write32(std::uint32_t address, std::uint32_t value) {
    if (in_range(address, 4, MmioBus::kBase, MmioBus::kSize)) return mmio_.write(address, 4, value);
    write_memory(address, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                           static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}

void Cpu::drop_translations() {
    // Dropping the blocks of every place code can run from is far cheaper
    // than the engine's flush of its whole cache.
    uc_ctl_remove_cache(uc_, 0, MemoryMap::kFlashSize);
    uc_ctl_remove_cache(uc_, MemoryMap::kSystemMemoryBase, MemoryMap::kSystemMemoryBase + 1024);
    uc_ctl_remove_cache(uc_, MemoryMap::kFlashBase, MemoryMap::kFlashBase + MemoryMap::kFlashSize);
    uc_ctl_remove_cache(uc_, MemoryMap::kRamBase, MemoryMap::kRamBase + MemoryMap::kRamSize);
}

void Cpu::update_exits(std::optional<std::uint32_t> breakpoint) {
    std::vector<std::uint64_t> exits = park_addresses_;
    exits.push_back(MemoryMap::kReturnTrap);
    if (breakpoint) exits.push_back(*breakpoint & ~1u);
    exits.insert(exits.end(), breakpoints_.begin(), breakpoints_.end());
    if (skip_exit_) std::erase(exits, *skip_exit_);
    uc_ctl_set_exits(uc_, exits.data(), exits.size());
    // Exits are compiled into the translated blocks: drop any block that
    // may hold an address whose role changed.
    if (breakpoint) uc_ctl_remove_cache(uc_, *breakpoint & ~1u, (*breakpoint & ~1u) + 4);
}

const cycles::Block& Cpu::block_at(std::uint32_t address, std::uint32_t size, unsigned it_at_start, bool& replaced) {
    const bool in_flash = address >= MemoryMap::kFlashBase && address - MemoryMap::kFlashBase < MemoryMap::kFlashSize;
    replaced = false;
    if (in_flash && !flash_blocks_.empty()) {
        auto& slot = flash_blocks_[(address - MemoryMap::kFlashBase) / 2];
        if (!slot || slot->cost.end - slot->cost.start != (size & ~1u) || slot->cost.it_at_start != it_at_start) {
            replaced = slot != nullptr;
            const std::uint32_t bytes = std::min<std::uint32_t>(size, MemoryMap::kFlashBase + MemoryMap::kFlashSize - address);
            slot = std::make_unique<FlashBlock>(FlashBlock{
                cycles::analyse(address, &flash_[address - MemoryMap::kFlashBase], bytes, it_at_start), {}});
        }
        return slot->cost;
    }
    std::vector<std::uint8_t> code(size);
    if (size == 0 || uc_mem_read(uc_, address, code.data(), size) != UC_ERR_OK) code.clear();
    scratch_block_ = cycles::analyse(address, code.data(), static_cast<std::uint32_t>(code.size()), it_at_start);
    return scratch_block_;
}

void Cpu::settle(std::uint32_t next) {
    if (!running_) return;
    const cycles::Block& b = *running_;
    running_ = nullptr;
    const cycles::Instruction* last = b.last();
    if (!last) return;
    Cycles total = static_cast<Cycles>(static_cast<std::int64_t>(b.cycles) + running_adjust_) + running_waits_;
    if (last->kind == cycles::Instruction::Branch && last->conditional && next == b.end) total -= b.untaken_saving;
    time_.advance_to(running_start_ + total);
    instructions_ += b.instructions.size();
    flow_known_ = true;
    flow_block_ = running_flash_;
    flow_end_ = b.end;
    flow_last_ = *last;
    flow_it_ = b.it_at_end;
}

const Cpu::FlashBlock* Cpu::cached_successor(const Successor& s, std::uint32_t at, std::uint32_t size) const {
    if (!s.block || s.at != at || s.size != size) return nullptr;
    // The slot may hold another block since (a shape the engine cut
    // differently); the entry is good only for the one it names.
    const FlashBlock* current = flash_blocks_[(at - MemoryMap::kFlashBase) / 2].get();
    return current == s.block ? current : nullptr;
}

void Cpu::settle_before(std::uint32_t pc) {
    if (!running_) return;
    const cycles::Block& b = *running_;
    const std::size_t k = b.index_of(pc);
    if (k == b.instructions.size()) return settle(pc);
    running_ = nullptr;
    const std::int64_t before = static_cast<std::int64_t>(b.before[k]) + (k ? running_adjust_ : 0);
    time_.advance_to(running_start_ + static_cast<Cycles>(before) + running_waits_);
    instructions_ += k;
    // Resumed at `pc`, the engine starts a block there: it falls through
    // from the instruction before, so pipelining, folding and the IT state
    // come out as they would have inside this block. Stopped before its
    // first instruction, the flow into it stands as it was.
    if (k == 0) return;
    flow_known_ = true;
    flow_block_ = nullptr;
    flow_end_ = pc;
    flow_last_ = b.instructions[k - 1];
    flow_it_ = b.it_before[k];
}

bool Cpu::stopped_inside_block(std::uint32_t asked, std::uint32_t pc) const {
    if (!running_) return false;
    // Inside an IT block the engine defers a stop to the block's end, so it
    // may stop past `asked`; falling through to `pc` it ran part of the
    // block, branching there (a target inside an IT block is unpredictable
    // code) it ran all of it.
    const std::size_t a = running_->index_of(asked), k = running_->index_of(pc);
    return a < running_->instructions.size() && k < running_->instructions.size() && k >= a;
}

void Cpu::settle_asked_stop(std::uint32_t asked, std::uint32_t pc) {
    if (stopped_inside_block(asked, pc)) settle_before(pc);
    else settle(pc);
}

void Cpu::on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self_ptr) {
    auto* self = static_cast<Cpu*>(self_ptr);
    const auto at = static_cast<std::uint32_t>(address);
    self->settle(at);
    const bool in_flash = at >= MemoryMap::kFlashBase && at - MemoryMap::kFlashBase < MemoryMap::kFlashSize;
    FlashBlock* from = in_flash && self->flow_known_ ? self->flow_block_ : nullptr;
    Successor* successor = from ? &from->next[at == from->cost.end ? 0 : 1] : nullptr;
    const FlashBlock* known = successor ? self->cached_successor(*successor, at, size) : nullptr;
    const cycles::Block* costed;
    int adjust = 0;
    if (known) {
        costed = &known->cost;
        adjust = successor->adjust;
    } else {
        const bool jumped = self->flow_last_.kind == cycles::Instruction::Branch && !self->flow_last_.conditional;
        const bool fell_through = self->flow_known_ && at == self->flow_end_ && !jumped;
        bool replaced = false;
        costed = &self->block_at(at, size, fell_through ? self->flow_it_ : 0, replaced);
        if (fell_through || (self->flow_known_ && self->flow_last_.kind == cycles::Instruction::Branch))
            adjust = cycles::entry_adjustment(&self->flow_last_, fell_through, *costed);
        // A replaced block may have been the one the flow came from.
        if (replaced) successor = nullptr;
    }
    const cycles::Block& b = *costed;
    FlashBlock* flash_block = in_flash && !self->flash_blocks_.empty()
                                  ? self->flash_blocks_[(at - MemoryMap::kFlashBase) / 2].get()
                                  : nullptr;
    if (in_flash && b.needs_exact_pc && !(flash_block && flash_block->followed)) {
        const auto range = std::make_pair(b.start, b.end);
        if (std::find(self->exact_ranges_.begin(), self->exact_ranges_.end(), range) != self->exact_ranges_.end()) {
            if (flash_block) flash_block->followed = true;
        } else {
            // Not run yet: translated again with the PC reported, then run.
            self->exact_wanted_.push_back(range);
            self->stopped_at_block_ = at;
            uc_emu_stop(uc);
            return;
        }
    }
    self->running_ = &b;
    self->running_flash_ = flash_block;
    if (successor && !known) *successor = {at, size, self->running_flash_, adjust};
    self->running_exact_ = !in_flash || b.needs_exact_pc;
    self->running_start_ = self->time_.now();
    self->running_adjust_ = adjust;
    self->running_waits_ = 0;
    self->running_at_ = 0;
    const bool time_up = self->time_.now() >= self->stop_at_;
    // A step ignores halts: it always runs its instruction.
    const bool halt = !self->stepping_ && self->halt_requested_.load(std::memory_order_relaxed);
    if (time_up || halt || self->debug_stop_wanted()) {
        // Stopping here keeps the block from running; it is entered afresh.
        self->running_ = nullptr;
        self->time_up_ = time_up;
        self->stopped_at_block_ = at;
        uc_emu_stop(uc);
    } else if (self->code_observer_) {
        self->code_observer_->block_entered(at, size);
    } else if (self->fast_forward_ && in_flash) {
        self->fast_forward(at, size, b, adjust);
    }
}

LoopMemory::Kind Cpu::LoopView::kind(std::uint32_t address) const {
    if (address < MemoryMap::kFlashSize || in_range(address, 1, MemoryMap::kFlashBase, MemoryMap::kFlashSize) ||
        in_range(address, 1, MemoryMap::kSystemMemoryBase, cpu_.system_memory_.size()))
        return Kind::Code;
    if (in_range(address, 1, MemoryMap::kRamBase, MemoryMap::kRamSize)) return Kind::Ram;
    if (in_range(address, 1, MmioBus::kBase, MmioBus::kSize)) return Kind::Peripheral;
    return Kind::Unmapped;
}

std::uint32_t Cpu::LoopView::read(std::uint32_t address, unsigned size) const {
    // The analyser asks only for what kind() calls code or RAM, never
    // across the end of one.
    const std::uint8_t* bytes = nullptr;
    if (address < MemoryMap::kFlashSize) bytes = &cpu_.flash_[address];
    else if (address >= MemoryMap::kRamBase) bytes = &cpu_.ram_[address - MemoryMap::kRamBase];
    else if (address >= MemoryMap::kSystemMemoryBase) bytes = &cpu_.system_memory_[address - MemoryMap::kSystemMemoryBase];
    else bytes = &cpu_.flash_[address - MemoryMap::kFlashBase];
    std::uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return v;
}

std::optional<std::uint32_t> Cpu::LoopView::stable_read(std::uint32_t address, unsigned size) const {
    // An observer of the bus (a trace, a peripheral watchpoint) would miss
    // the reads left out.
    if (cpu_.mmio_.observed()) return std::nullopt;
    return cpu_.mmio_.repeat_read(address, size);
}

bool Cpu::may_skip(const LoopSkip& skip) const {
    if (stepping_ || debug_stop_wanted() || !watches_.empty() || trace_ || code_observer_) return false;
    for (const LoopStep& step : skip.round) {
        if (breakpoints_.contains(step.pc) || (run_breakpoint_ && step.pc == (*run_breakpoint_ & ~1u))) return false;
        // Code in RAM could be rewritten by the very rounds skipped.
        if (!in_range(step.pc, step.size, MemoryMap::kFlashBase, MemoryMap::kFlashSize)) return false;
    }
    return true;
}

void Cpu::fast_forward(std::uint32_t at, std::uint32_t size, const cycles::Block& head, int adjust) {
    Arrival& arrival = arrivals_[(at >> 1) % arrivals_.size()];
    const Arrival before = arrival;
    arrival = {at, &head, adjust};
    const auto round = loops_.on_block(at, size, time_.now(), instructions_);
    if (!round) return;
    // The round measured began with the head entered as now; else its cost
    // is not that of the rounds to come.
    if (before.at != at || before.block != &head || before.adjust != adjust) return;
    if (stepping_ || halt_requested_.load(std::memory_order_relaxed) || !watches_.empty() || trace_) return;
    const Cycles limit = std::min(time_.next_due(), stop_at_);
    if (limit <= time_.now() + 1) return;
    LoopState start;
    for (std::size_t i = 0; i < 13; ++i) start.r[i] = reg(static_cast<Reg>(i));
    start.r[13] = reg(Reg::SP);
    start.r[14] = reg(Reg::LR);
    start.xpsr = reg(Reg::XPSR);
    LoopSkip skip = loops_.skip(*round, start, LoopView(*this), limit - time_.now() - 1);
    if (skip.rounds > 0 && !may_skip(skip)) skip = LoopSkip{};
    loops_.tried(at, skip);
    if (skip.rounds == 0) return;
    for (std::size_t i = 0; i < 13; ++i) set_reg(static_cast<Reg>(i), skip.state.r[i]);
    set_reg(Reg::SP, skip.state.r[13]);
    set_reg(Reg::LR, skip.state.r[14]);
    set_reg(Reg::XPSR, skip.state.xpsr);
    if (!skip.writes.empty()) {
        std::uint32_t low = skip.writes[0].address, high = low;
        for (const LoopWrite& w : skip.writes) {
            if (in_range(w.address, w.size, MemoryMap::kRamBase, MemoryMap::kRamSize)) {
                // The engine maps RAM from ram_: the bytes go there as they are.
                std::uint8_t* bytes = &ram_[w.address - MemoryMap::kRamBase];
                for (unsigned i = 0; i < w.size; ++i) bytes[i] = static_cast<std::uint8_t>(w.value >> (8 * i));
            } else {
                check(uc_mem_write(uc_, w.address, &w.value, w.size), "apply a loop's stores");
            }
            low = std::min(low, w.address);
            high = std::max(high, w.address + w.size);
        }
        // Code the engine translated from RAM there is stale (one call for
        // all: a loop filling RAM leaves a write a round).
        uc_ctl_remove_cache(uc_, low, high);
    }
    time_.advance_to(time_.now() + skip.cycles);
    instructions_ += skip.instructions;
    rounds_skipped_ += skip.rounds;
    running_start_ = time_.now();
}

std::size_t Cpu::accessor(std::uint32_t address, unsigned size, bool write) const {
    if (running_exact_) {
        const std::size_t k = running_->index_of(exact_pc_);
        if (k < running_->instructions.size()) return k;
    }
    // The engine writes the guest registers back before every load or store
    // that may fault or reach a device, and a base register's write-back
    // comes after the access: the registers read here form the address of
    // the instruction making it, and the first such instruction from the
    // last one found is it.
    const cycles::Block& b = *running_;
    for (std::size_t k = running_at_; k < b.instructions.size(); ++k) {
        const cycles::Access& a = b.instructions[k].access;
        if (a.mode == cycles::Access::None || a.write != write || a.rn == 15) continue;
        if (a.count == 1 && a.size != size) continue;
        const std::uint32_t base = reg(static_cast<Reg>(a.rn));
        std::uint32_t first = base;
        const std::uint32_t span = static_cast<std::uint32_t>(a.size) * a.count;
        switch (a.mode) {
            case cycles::Access::Offset:
                first = base + (a.rm >= 0 ? reg(static_cast<Reg>(a.rm)) << a.shift : static_cast<std::uint32_t>(a.offset));
                break;
            case cycles::Access::Descending: first = base - span; break;
            default: break;
        }
        if (address - first < span) return k;
    }
    return b.instructions.size();
}

void Cpu::place_access(std::uint32_t address, unsigned size, bool write) {
    in_access_ = true;
    access_pc_ = reg(Reg::PC);
    access_began_ = time_.now();
    if (!running_) return;
    const cycles::Block& b = *running_;
    const std::size_t k = accessor(address, size, write);
    if (k == b.instructions.size()) return;
    running_at_ = k;
    access_pc_ = b.instructions[k].address;
    const std::int64_t before = static_cast<std::int64_t>(b.before[k]) + (k ? running_adjust_ : 0);
    time_.advance_to(running_start_ + static_cast<Cycles>(before) + running_waits_);
    access_began_ = time_.now();
}

void Cpu::end_access(std::uint32_t address) {
    in_access_ = false;
    // A model that let time pass during the access stalled the core: the
    // rest of the block runs that much later.
    if (const Cycles moved = time_.now() - access_began_; moved) {
        running_start_ += moved;
        time_in_accesses_ += moved;
    }
    if (address >= cycles::kApbBase && address < cycles::kApbEnd) {
        running_waits_ += cycles::kApbWaitStates;
        if (!running_) time_.advance(cycles::kApbWaitStates);
    }
}

void Cpu::follow_exactly(std::uint32_t start, std::uint32_t end) {
    uc_hook hook;
    // Unicorn takes an inclusive end; begin > end would mean everything.
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_exact_pc), this, start,
                      static_cast<std::uint32_t>(end - 1)),
          "follow code exactly");
    exact_hooks_.push_back(hook);
}

void Cpu::follow_flash_spans() {
    // Only ranges that touch share a hook: hooking code between them would
    // put a hot loop that needs no PC on the slow path (measured: 10x).
    auto ranges = exact_ranges_;
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    for (const auto& r : ranges) {
        if (!spans.empty() && r.first <= spans.back().second) spans.back().second = std::max(spans.back().second, r.second);
        else spans.push_back(r);
    }
    if (spans == exact_spans_) return;
    while (exact_hooks_.size() > 2) {
        uc_hook_del(uc_, exact_hooks_.back());
        exact_hooks_.pop_back();
    }
    // Hooks are compiled into translated code: what either set covers is
    // translated again.
    for (const auto& [start, end] : exact_spans_) uc_ctl_remove_cache(uc_, start, end);
    for (const auto& [start, end] : spans) {
        follow_exactly(start, end);
        uc_ctl_remove_cache(uc_, start, end);
    }
    exact_spans_ = std::move(spans);
}

void Cpu::on_exact_pc(uc_engine*, std::uint64_t address, std::uint32_t, void* self_ptr) {
    static_cast<Cpu*>(self_ptr)->exact_pc_ = static_cast<std::uint32_t>(address);
}

void Cpu::on_instruction(uc_engine*, std::uint64_t address, std::uint32_t, void* self_ptr) {
    auto* self = static_cast<Cpu*>(self_ptr);
    if (self->trace_) self->trace_(static_cast<std::uint32_t>(address));
}

void Cpu::set_instruction_trace(std::function<void(std::uint32_t)> trace) {
    trace_ = std::move(trace);
    if (trace_ && !trace_hook_) {
        check(uc_hook_add(uc_, &trace_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_instruction), this, 1, 0),
              "trace instructions");
    } else if (!trace_ && trace_hook_) {
        uc_hook_del(uc_, trace_hook_);
        trace_hook_ = 0;
    }
    drop_translations();
}

void Cpu::set_exact_pc(bool exact) {
    if (exact == (code_hook_ != 0)) return;
    if (exact) {
        // With any code hook in place the engine keeps the PC exact at every
        // instruction; it halves the speed, so it is off unless asked for.
        check(uc_hook_add(uc_, &code_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_instruction), this, 1, 0),
              "hook instructions");
    } else {
        uc_hook_del(uc_, code_hook_);
        code_hook_ = 0;
    }
    drop_translations();  // hooks are compiled into the translated code
}

void Cpu::on_interrupt(uc_engine* uc, std::uint32_t intno, void* self_ptr) {
    auto* self = static_cast<Cpu*>(self_ptr);
    switch (intno) {
        case kIntrSwi: self->pending_ = Pending::Svc; break;
        case kIntrPrefetchAbort: self->pending_ = Pending::ExceptionReturn; break;
        case kIntrBkpt: self->pending_ = Pending::Breakpoint; break;
        default: self->pending_ = Pending::Unknown; break;
    }
    uc_emu_stop(uc);
}

bool Cpu::on_unmapped(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t /*value*/,
                      void* self_ptr) {
    auto* self = static_cast<Cpu*>(self_ptr);
    if (type == UC_MEM_FETCH_UNMAPPED && address >= 0xFFFFFFE0u) {
        self->pending_ = Pending::ExceptionReturn;
        uc_emu_stop(uc);
        return false;
    }
    self->fault_pc_ = self->reg(Reg::PC);
    const bool data = type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT ||
                      type == UC_MEM_READ_PROT;
    if (data && self->running_) {
        const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        const std::size_t k = self->accessor(static_cast<std::uint32_t>(address), static_cast<unsigned>(size), write);
        if (k < self->running_->instructions.size()) self->fault_pc_ = self->running_->instructions[k].address;
    }
    self->fault_ = std::string(access_name(type)) + " " + hex(address);
    self->fault_cut_ = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT ? CodeObserver::CutShortBy::Store
                       : type == UC_MEM_READ_UNMAPPED || type == UC_MEM_READ_PROT ? CodeObserver::CutShortBy::Load
                                                                                  : CodeObserver::CutShortBy::Nothing;
    self->fault_address_ = static_cast<std::uint32_t>(address);
    if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) self->fault_pc_ = static_cast<std::uint32_t>(address);
    return false;
}

std::uint64_t Cpu::on_mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* self_ptr) {
    auto* self = static_cast<Cpu*>(self_ptr);
    const auto address = static_cast<std::uint32_t>(MmioBus::kBase + offset);
    self->place_access(address, size, false);
    const std::uint32_t value = self->mmio_.read(address, size);
    self->end_access(address);
    return value;
}

void Cpu::on_mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* self_ptr) {
    auto* self = static_cast<Cpu*>(self_ptr);
    const auto address = static_cast<std::uint32_t>(MmioBus::kBase + offset);
    self->place_access(address, size, true);
    self->mmio_.write(address, size, static_cast<std::uint32_t>(value));
    self->end_access(address);
}

std::string Cpu::where(std::uint32_t pc) const {
    const std::string name = image_ ? image_->describe(pc) : hex(pc);
    return name == hex(pc & ~1u) ? name : name + " (" + hex(pc) + ")";
}

bool Cpu::take_exception(unsigned number, std::uint32_t return_pc, const std::string& cause) {
    const unsigned active = ipsr();
    if (active != 0 && number != kHardFault) number = kHardFault;  // escalates
    if (number == kHardFault && (active == kHardFault || active == kNmi)) return false;

    std::uint32_t sp = reg(Reg::SP);
    std::uint32_t xpsr = reg(Reg::XPSR);
    const bool pad = sp & 4u;
    if (pad) sp -= 4;
    sp -= 32;
    const std::uint32_t frame[8] = {reg(Reg::R0), reg(Reg::R1), reg(Reg::R2), reg(Reg::R3), reg(Reg::R12),
                                    reg(Reg::LR), return_pc & ~1u, (xpsr | kThumbBit) | (pad ? kStackAlignBit : 0)};
    // Both checks come before anything is written, so a core that locks up
    // here leaves memory as it was: the frame goes only into RAM.
    const std::uint32_t handler = vector(number);
    if (!in_range(sp, 32, MemoryMap::kRamBase, MemoryMap::kRamSize)) {
        last_fault_ = cause + "; then the exception frame could not be pushed at " + hex(sp);
        return false;
    }
    if (!(handler & 1u)) {
        last_fault_ = cause + "; then vector " + std::to_string(number) + " (" + hex(handler) + ") lacks the Thumb bit";
        return false;
    }
    check(uc_mem_write(uc_, sp, frame, sizeof frame), "push an exception frame");
    forget_flow();
    set_reg(Reg::SP, sp);
    set_reg(Reg::LR, active == 0 ? kExcReturnThread : kExcReturnHandler);
    set_reg(Reg::XPSR, (xpsr & ~0x1FFu & ~kStackAlignBit) | kThumbBit | number);
    set_reg(Reg::PC, handler & ~1u);
    time_.advance(cycles::kExceptionEntry);
    return true;
}

bool Cpu::exception_return(std::uint32_t exc_return) {
    if (ipsr() == 0 || (exc_return & 0xFFFFFFF0u) != 0xFFFFFFF0u) return false;
    std::uint32_t sp = reg(Reg::SP);
    std::uint32_t frame[8];
    if (uc_mem_read(uc_, sp, frame, sizeof frame) != UC_ERR_OK) return false;
    set_reg(Reg::R0, frame[0]);
    set_reg(Reg::R1, frame[1]);
    set_reg(Reg::R2, frame[2]);
    set_reg(Reg::R3, frame[3]);
    set_reg(Reg::R12, frame[4]);
    set_reg(Reg::LR, frame[5]);
    sp += 32 + ((frame[7] & kStackAlignBit) ? 4 : 0);
    set_reg(Reg::SP, sp);
    set_reg(Reg::XPSR, (frame[7] & ~kStackAlignBit) | kThumbBit);
    set_reg(Reg::PC, frame[6] & ~1u);
    time_.advance(cycles::kExceptionReturn);
    return true;
}

RunResult Cpu::run(Cycles until, std::optional<std::uint32_t> breakpoint) {
    if (!image_) throw SimError("no image loaded");
    if (breakpoint) update_exits(breakpoint);
    run_breakpoint_ = breakpoint;
    struct ExitGuard {
        Cpu& cpu;
        bool active;
        ~ExitGuard() {
            if (active) cpu.update_exits(std::nullopt);
        }
    } guard{*this, breakpoint.has_value()};

    stop_at_ = until;
    bool stepped = false;  // a step's instruction ran, or the exception it led to was entered
    for (;;) {
        const std::uint32_t pc = reg(Reg::PC);
        // A step always runs its instruction; after it, nothing more.
        if (stepping_ && stepped) return {StopReason::Stepped, pc, {}, ipsr()};
        if (!stepping_) {
            if (halt_requested_.exchange(false, std::memory_order_relaxed)) return {StopReason::Halted, pc, {}, ipsr()};
            if ((breakpoint && pc == (*breakpoint & ~1u)) || breakpoints_.contains(pc))
                return {StopReason::Breakpoint, pc, {}, ipsr()};
            if (time_.now() >= until) return {StopReason::TimeReached, pc, {}};
        }

        time_up_ = false;
        pending_ = Pending::None;
        fault_.clear();
        running_ = nullptr;
        watch_hit_.reset();
        step_started_ = false;
        stopped_at_block_.reset();
        stop_asked_at_.reset();
        fault_cut_ = CodeObserver::CutShortBy::Nothing;
        std::string cause;
        uc_err err = UC_ERR_OK;
        if (pc >= kExecuteNever) {
            // Reached by reset or a vector, not by a branch (a branch there
            // is an exception return, seen while running): the system
            // region never executes.
            cause = "instruction fetch from execute-never address " + hex(pc);
        } else {
            FastStores::Active stores(fast_stores_.get());
            in_engine_ = true;
            err = uc_emu_start(uc_, pc | 1u, 0, 0, 0);
            in_engine_ = false;
            // With any code hook in place the engine leaves the PC of the
            // block before when stopped from a block hook.
            if (stopped_at_block_) uc_reg_write(uc_, UC_ARM_REG_PC, &*stopped_at_block_);
        }
        if (step_started_) stepped = true;
        const std::uint32_t now_pc = reg(Reg::PC);
        if (code_observer_) {
            if (!fault_.empty()) code_observer_->engine_stopped(fault_cut_, fault_address_);
            else if (stop_asked_at_ && stopped_inside_block(*stop_asked_at_, now_pc))
                code_observer_->engine_stopped(CodeObserver::CutShortBy::Stop, now_pc);
            else code_observer_->engine_stopped(CodeObserver::CutShortBy::Nothing, fault_address_);
        }
        std::uint32_t fault_pc = now_pc;
        if (!exact_wanted_.empty()) {
            exact_ranges_.insert(exact_ranges_.end(), exact_wanted_.begin(), exact_wanted_.end());
            exact_wanted_.clear();
            follow_flash_spans();
        }

        // Charge what ran of the last block entered: up to a faulting
        // instruction or the one a hook stopped before, else all of it.
        if (!fault_.empty()) settle_before(fault_pc_);
        else if (err != UC_ERR_OK || pending_ == Pending::Breakpoint || pending_ == Pending::Unknown) settle_before(now_pc);
        else if (stop_asked_at_) settle_asked_stop(*stop_asked_at_, now_pc);
        else settle(now_pc);

        if (watch_hit_ && pending_ == Pending::None && fault_.empty() && err == UC_ERR_OK) {
            RunResult hit{StopReason::Watched, now_pc, {}, ipsr()};
            hit.watch = watch_hit_;
            hit.watch_address = watch_hit_address_;
            hit.watch_value = watch_hit_value_;
            return hit;
        }

        switch (pending_) {
            case Pending::Svc:
                if (!take_exception(kSvc, now_pc, "SVC at " + where(now_pc - 2)))
                    return {StopReason::Lockup, now_pc, "core locked up: " + last_fault_, ipsr()};
                continue;
            case Pending::ExceptionReturn: {
                const std::uint32_t exc = reg(Reg::PC) | 0xFu;
                forget_flow();
                if (exception_return(exc)) continue;
                cause = "branch to invalid address " + hex(now_pc);
                break;
            }
            case Pending::Breakpoint: cause = "BKPT instruction with no debugger attached"; break;
            case Pending::Unknown: cause = "unhandled core exception"; break;
            case Pending::None: break;
        }
        if (cause.empty() && !fault_.empty()) {
            cause = fault_;
            fault_pc = fault_pc_;
        }
        if (cause.empty() && err == UC_ERR_INSN_INVALID) cause = "undefined instruction";
        if (cause.empty() && err != UC_ERR_OK) cause = std::string(uc_strerror(err));
        if (!cause.empty()) {
            const std::string full = cause + " at PC " + where(fault_pc);
            const unsigned active = ipsr();
            last_fault_ = full;
            if (!take_exception(kHardFault, fault_pc, full)) {
                std::string text = "core locked up: " + last_fault_;
                if (active) text += " while in the handler of exception " + std::to_string(active);
                return {StopReason::Lockup, fault_pc, text, active};
            }
            stepped = true;  // a step that faults ends at the handler's entry
            if (stop_on_fault_) return {StopReason::Fault, reg(Reg::PC), full, ipsr()};
            continue;
        }

        if (stepping_) continue;
        if (now_pc == MemoryMap::kReturnTrap) return {StopReason::Returned, now_pc, {}};
        if ((breakpoint && now_pc == (*breakpoint & ~1u)) || breakpoints_.contains(now_pc))
            return {StopReason::Breakpoint, now_pc, {}, ipsr()};
        if (std::binary_search(park_addresses_.begin(), park_addresses_.end(), now_pc)) {
            std::string text = "core parked in " + where(now_pc);
            if (ipsr()) text += ", handling exception " + std::to_string(ipsr());
            if (!last_fault_.empty()) text += ", after a HardFault: " + last_fault_;
            if (code_observer_) code_observer_->parked_at(now_pc);
            return {StopReason::Parked, now_pc, text, ipsr()};
        }
        // Otherwise the time slice ended; the loop head decides.
    }
}

std::uint32_t Cpu::call(std::uint32_t address, const std::vector<std::uint32_t>& args, Cycles limit) {
    if (args.size() > 4) throw SimError("a call takes at most four arguments");
    constexpr Reg kSaved[] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R4, Reg::R5, Reg::R6, Reg::R7, Reg::R8,
                              Reg::R9, Reg::R10, Reg::R11, Reg::R12, Reg::SP, Reg::LR, Reg::PC, Reg::XPSR};
    std::array<std::uint32_t, std::size(kSaved)> saved{};
    for (std::size_t i = 0; i < saved.size(); ++i) saved[i] = reg(kSaved[i]);
    auto restore = [&] {
        for (std::size_t i = 0; i < saved.size(); ++i) set_reg(kSaved[i], saved[i]);
    };
    for (std::size_t i = 0; i < args.size(); ++i) set_reg(static_cast<Reg>(i), args[i]);
    set_reg(Reg::LR, MemoryMap::kReturnTrap | 1u);
    set_reg(Reg::PC, address & ~1u);
    const RunResult r = run(time_.now() + limit);
    const std::uint32_t result = reg(Reg::R0);
    restore();
    if (r.reason == StopReason::Returned) return result;
    if (r.reason == StopReason::TimeReached)
        throw SimError("call of " + where(address) + " did not return within " + std::to_string(limit) + " cycles");
    throw SimError("call of " + where(address) + ": " + r.detail);
}

}  // namespace tw
