#include "core/cpu.h"

#include <cstring>
#include <sstream>

namespace tw {

namespace {

constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9;
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;
constexpr std::uint32_t kThumbBit = 1u << 24;
constexpr std::uint32_t kStackAlignBit = 1u << 9;
constexpr unsigned kHardFault = 3, kNmi = 2, kSvc = 11;

// Unicorn's exception numbers as its interrupt hook reports them.
constexpr std::uint32_t kIntrSwi = 2, kIntrPrefetchAbort = 3, kIntrBkpt = 7;

std::string hex(std::uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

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
    mmio_.set_pc_source([this] { return current_pc(); });
    std::memset(ram_.data(), 0, ram_.size());
}

Cpu::~Cpu() {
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
    costs_.clear();
    // Code translated from the previous image is stale.
    uc_ctl_remove_cache(uc_, 0, MemoryMap::kFlashSize);
    uc_ctl_remove_cache(uc_, MemoryMap::kFlashBase, MemoryMap::kFlashBase + MemoryMap::kFlashSize);
    uc_ctl_remove_cache(uc_, MemoryMap::kRamBase, MemoryMap::kRamBase + MemoryMap::kRamSize);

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
    update_exits(std::nullopt);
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

void Cpu::set_reg(Reg r, std::uint32_t value) { uc_reg_write(uc_, uc_reg_id(r), &value); }

std::uint32_t Cpu::current_pc() const { return reg(Reg::PC); }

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
        costs_.clear();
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

void Cpu::update_exits(std::optional<std::uint32_t> breakpoint) {
    std::vector<std::uint64_t> exits = park_addresses_;
    exits.push_back(MemoryMap::kReturnTrap);
    if (breakpoint) exits.push_back(*breakpoint & ~1u);
    uc_ctl_set_exits(uc_, exits.data(), exits.size());
    // Exits are compiled into the translated blocks: drop any block that
    // may hold an address whose role changed.
    if (breakpoint) uc_ctl_remove_cache(uc_, *breakpoint & ~1u, (*breakpoint & ~1u) + 4);
}

Cpu::BlockCost Cpu::cost_of(std::uint32_t address, std::uint32_t size) {
    const bool cacheable = address >= MemoryMap::kFlashBase && address < MemoryMap::kFlashBase + MemoryMap::kFlashSize;
    if (cacheable) {
        if (const auto it = costs_.find(address); it != costs_.end()) return it->second;
    }
    // An estimate of the core's timing: one cycle an instruction, one more
    // for each load or store, two more for the branch that ends the block.
    BlockCost cost{0, 2};
    std::vector<std::uint8_t> code(size);
    if (size == 0 || uc_mem_read(uc_, address, code.data(), size) != UC_ERR_OK) return BlockCost{1, 1};
    for (std::uint32_t i = 0; i + 1 < size;) {
        const std::uint16_t hw = static_cast<std::uint16_t>(code[i] | code[i + 1] << 8);
        const bool wide = (hw & 0xF800) >= 0xE800;
        bool memory;
        if (wide) memory = (hw >> 9) == 0x7C || (hw >> 9) == 0x74;  // load/store single, load/store multiple
        else memory = (hw >> 12) == 0x5 || (hw >> 12) == 0x6 || (hw >> 12) == 0x7 || (hw >> 12) == 0x8 ||
                      (hw >> 12) == 0x9 || (hw >> 11) == 0x9 || (hw >> 12) == 0xC || (hw & 0xF600) == 0xB400;
        ++cost.instructions;
        cost.cycles += memory ? 2 : 1;
        i += wide ? 4 : 2;
    }
    if (cacheable) costs_.emplace(address, cost);
    return cost;
}

void Cpu::on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self_ptr) {
    auto* self = static_cast<Cpu*>(self_ptr);
    const BlockCost cost = self->cost_of(static_cast<std::uint32_t>(address), size);
    self->instructions_ += cost.instructions;
    self->time_.advance(cost.cycles);
    if (self->time_.now() >= self->stop_at_) {
        self->time_up_ = true;
        uc_emu_stop(uc);  // the engine then leaves before the block runs
    } else if (self->code_observer_) {
        self->code_observer_->block_entered(static_cast<std::uint32_t>(address), size);
    }
}

void Cpu::on_instruction(uc_engine*, std::uint64_t, std::uint32_t, void*) {}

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

bool Cpu::on_unmapped(uc_engine* uc, uc_mem_type type, std::uint64_t address, int /*size*/, std::int64_t /*value*/,
                      void* self_ptr) {
    auto* self = static_cast<Cpu*>(self_ptr);
    if (type == UC_MEM_FETCH_UNMAPPED && address >= 0xFFFFFFE0u) {
        self->pending_ = Pending::ExceptionReturn;
        uc_emu_stop(uc);
        return false;
    }
    self->fault_pc_ = self->reg(Reg::PC);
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
    return self->mmio_.read(static_cast<std::uint32_t>(MmioBus::kBase + offset), size);
}

void Cpu::on_mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* self_ptr) {
    auto* self = static_cast<Cpu*>(self_ptr);
    self->mmio_.write(static_cast<std::uint32_t>(MmioBus::kBase + offset), size, static_cast<std::uint32_t>(value));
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
    if (uc_mem_write(uc_, sp, frame, sizeof frame) != UC_ERR_OK ||
        !in_range(sp, 32, MemoryMap::kRamBase, MemoryMap::kRamSize)) {
        last_fault_ = cause + "; then the exception frame could not be pushed at " + hex(sp);
        return false;
    }
    const std::uint32_t handler = vector(number);
    if (!(handler & 1u)) {
        last_fault_ = cause + "; then vector " + std::to_string(number) + " (" + hex(handler) + ") lacks the Thumb bit";
        return false;
    }
    set_reg(Reg::SP, sp);
    set_reg(Reg::LR, active == 0 ? kExcReturnThread : kExcReturnHandler);
    set_reg(Reg::XPSR, (xpsr & ~0x1FFu & ~kStackAlignBit) | kThumbBit | number);
    set_reg(Reg::PC, handler & ~1u);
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
    return true;
}

RunResult Cpu::run(Cycles until, std::optional<std::uint32_t> breakpoint) {
    if (!image_) throw SimError("no image loaded");
    if (breakpoint) update_exits(breakpoint);
    struct ExitGuard {
        Cpu& cpu;
        bool active;
        ~ExitGuard() {
            if (active) cpu.update_exits(std::nullopt);
        }
    } guard{*this, breakpoint.has_value()};

    stop_at_ = until;
    for (;;) {
        const std::uint32_t pc = reg(Reg::PC);
        if (breakpoint && pc == (*breakpoint & ~1u)) return {StopReason::Breakpoint, pc, {}};
        if (time_.now() >= until) return {StopReason::TimeReached, pc, {}};

        time_up_ = false;
        pending_ = Pending::None;
        fault_.clear();
        fault_cut_ = CodeObserver::CutShortBy::Nothing;
        uc_err err;
        {
            FastStores::Active stores(fast_stores_.get());
            err = uc_emu_start(uc_, pc | 1u, 0, 0, 0);
        }
        if (code_observer_)
            code_observer_->engine_stopped(fault_.empty() ? CodeObserver::CutShortBy::Nothing : fault_cut_,
                                           fault_address_);
        const std::uint32_t now_pc = reg(Reg::PC);

        std::string cause;
        std::uint32_t fault_pc = now_pc;
        switch (pending_) {
            case Pending::Svc:
                if (!take_exception(kSvc, now_pc, "SVC at " + where(now_pc - 2)))
                    return {StopReason::Lockup, now_pc, "core locked up: " + last_fault_, ipsr()};
                continue;
            case Pending::ExceptionReturn: {
                const std::uint32_t exc = reg(Reg::PC) | 0xFu;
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
            continue;
        }

        if (now_pc == MemoryMap::kReturnTrap) return {StopReason::Returned, now_pc, {}};
        if (breakpoint && now_pc == (*breakpoint & ~1u)) return {StopReason::Breakpoint, now_pc, {}};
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
