#include "core/cpu.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "core/bit_band.h"
#include "core/format.h"
#include "core/unicorn_engine.h"

namespace tw {

namespace {

// The default memory map's execute-never regions: peripherals, devices, the system.
bool execute_never(std::uint32_t address) {
    return (address >= 0x40000000 && address < 0x60000000) || address >= 0xA0000000;
}

bool in_range(std::uint64_t start, std::uint64_t size, std::uint64_t base, std::uint64_t region) {
    return start >= base && size <= region && start - base <= region - size;
}

// "0x08000000, 64 KiB", for reports.
std::string region_text(const MemoryRegion& r) {
    char base[16];
    std::snprintf(base, sizeof base, "0x%08x", static_cast<unsigned>(r.base));
    const bool kib = r.size % 1024 == 0;
    return std::string(base) + ", " + std::to_string(kib ? r.size / 1024 : r.size) + (kib ? " KiB" : " bytes");
}

const char* access_name(const BadAccess& a) {
    switch (a.op) {
        case BadAccess::Read: return a.unmapped ? "read from unmapped address" : "read from protected address";
        case BadAccess::Write: return a.unmapped ? "write to unmapped address" : "write to read-only address";
        case BadAccess::Fetch:
            return a.unmapped ? "instruction fetch from unmapped address"
                              : "instruction fetch from non-executable address";
    }
    return "bad access to";
}

}  // namespace

Cpu::Cpu(const ChipDescription& chip, Scheduler& time, MmioBus& mmio, Diagnostics& diag, CpuOptions options)
    : map_(chip),
      time_(time),
      mmio_(mmio),
      diag_(diag),
      flash_(map_.flash.size, 0xFF),
      ram_(map_.ram.size),
      system_memory_(MemoryMap::kSystemMemorySize) {
    for (std::size_t i = 0; i + 1 < system_memory_.size(); i += 2) {  // b .
        system_memory_[i] = 0xFE;
        system_memory_[i + 1] = 0xE7;
    }
    EngineLayout layout;
    // Flash answers at its own address and, as the chip boots from it, at 0.
    constexpr unsigned kCode = EngineRegion::Read | EngineRegion::Execute;
    layout.regions = {
        {map_.flash.base, flash_.data(), map_.flash.size, kCode},
        {0, flash_.data(), map_.flash.size, kCode},
        {map_.ram.base, ram_.data(), map_.ram.size, kCode | EngineRegion::Write},
        {MemoryMap::kSystemMemoryBase, system_memory_.data(), static_cast<std::uint32_t>(system_memory_.size()), kCode},
    };
    layout.peripheral_base = map_.peripherals.base;
    layout.peripheral_size = map_.peripherals.size;
    layout.system_base = map_.system_control.base;
    layout.system_size = map_.system_control.size;
    layout.windows = {{bit_band::kSram.alias.base, bit_band::kSram.alias.size},
                      {bit_band::kPeripheral.alias.base, bit_band::kPeripheral.alias.size}};
    EngineClient& client = *this;
    engine_ = std::make_unique<UnicornEngine>(client, layout, diag_, options.fast_stores, options.direct_hooks);
    period_ = time_.core_period();
    time_.on_core_clock([this] { core_clock_changed(); });
    exceptions_ = std::make_unique<ExceptionModel>(*engine_, time_, map_.ram);
    system_ = std::make_unique<SystemControlSpace>(diag_, time_, *exceptions_, [this] { system_reset_requested(); });
    exceptions_->on_change([this] { exceptions_changed(); });
    mmio_.serve(map_.system_control);
    for (Peripheral* block : system_->blocks()) mmio_.add(*block);

    // Code outside flash (RAM may be rewritten at any time) is always
    // followed instruction by instruction; flash code only where it needs it.
    follow_exactly(0, map_.flash.base);
    follow_exactly(map_.flash.base + map_.flash.size, 0);
    // Outside the engine an access is the host's (a debugger's), not the core's.
    mmio_.set_pc_source([this]() -> std::optional<std::uint32_t> {
        if (!in_engine_) return std::nullopt;
        return current_pc();
    });
    fast_forward_ = options.fast_forward;
    std::memset(ram_.data(), 0, ram_.size());
}

Cpu::~Cpu() {
    if (mmio_watch_observer_) mmio_.remove_observer(mmio_watch_observer_);
    mmio_.set_pc_source({});
}

const UnicornEngine* Cpu::unicorn() const {
    return dynamic_cast<const UnicornEngine*>(engine_.get());
}

const FastStores* Cpu::fast_stores() const {
    return unicorn() ? unicorn()->fast_stores() : nullptr;
}

bool Cpu::direct_hooks() const {
    return unicorn() && unicorn()->direct_hooks();
}

bool Cpu::direct_registers() const {
    return unicorn() && unicorn()->direct_registers();
}

void Cpu::load(const ElfImage& image) {
    for (const auto& seg : image.segments()) {
        const auto& path = image.path();
        const bool vma_ok = in_range(seg.virtual_address, seg.memory_size, map_.flash.base, map_.flash.size) ||
                            in_range(seg.virtual_address, seg.memory_size, map_.ram.base, map_.ram.size);
        const bool lma_flash = in_range(seg.load_address, seg.bytes.size(), map_.flash.base, map_.flash.size);
        const bool lma_ram = in_range(seg.load_address, seg.bytes.size(), map_.ram.base, map_.ram.size);
        if (!vma_ok || !(lma_flash || lma_ram || seg.bytes.empty()))
            throw ElfError(path + ": segment at " + hex(vma_ok ? seg.load_address : seg.virtual_address) + " (" +
                           std::to_string(vma_ok ? seg.bytes.size() : seg.memory_size) +
                           " bytes) lies outside flash (" + region_text(map_.flash) + ") and RAM (" +
                           region_text(map_.ram) + ")");
    }
    std::fill(flash_.begin(), flash_.end(), 0xFF);  // erased flash
    for (std::size_t i = 0; i + 3 < ram_.size(); i += 4) std::memcpy(&ram_[i], &MemoryMap::kRamPattern, 4);
    for (const auto& seg : image.segments()) {
        if (seg.bytes.empty()) continue;
        const bool to_ram = map_.ram.contains(seg.load_address);
        auto& mem = to_ram ? ram_ : flash_;
        const std::uint32_t base = to_ram ? map_.ram.base : map_.flash.base;
        std::memcpy(&mem[seg.load_address - base], seg.bytes.data(), seg.bytes.size());
    }
    image_ = &image;
    forget_code();
    scan_park_addresses();
    update_exits(std::nullopt);
}

void Cpu::forget_code() {
    while (exact_hooks_.size() > 2) {
        engine_->remove_hook(exact_hooks_.back());
        exact_hooks_.pop_back();
    }
    exact_ranges_.clear();
    exact_wanted_.clear();
    exact_spans_.clear();
    copy_flow_last();
    flash_blocks_.clear();
    flash_blocks_.resize(map_.flash.size / 2);
    next_code_generation();
    running_ = nullptr;
    running_flash_ = nullptr;
    forget_flow();
    loops_.forget();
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
        if (off + 4 <= flash_.size() && hw == 0xF7FF) b32 = (flash_[off + 2] | flash_[off + 3] << 8) == 0xBFFE;
        if (b16 || b32) park_addresses_.push_back(map_.flash.base + off);
    }
}

void Cpu::reset() {
    if (irq_hook_) {
        engine_->remove_hook(irq_hook_);
        irq_hook_ = 0;
        engine_->drop_translations(map_.flash.base, map_.flash.base + map_.flash.size);
    }
    exceptions_->reset();
    system_->reset();
    sleep_ = Sleep::Awake;
    forget_flow();
    last_fault_.clear();
}

bool Cpu::on_bus(std::uint64_t address, std::uint64_t size) const {
    return in_range(address, size, map_.peripherals.base, map_.peripherals.size) ||
           in_range(address, size, map_.system_control.base, map_.system_control.size) ||
           in_range(address, size, bit_band::kSram.alias.base, bit_band::kSram.alias.size) ||
           in_range(address, size, bit_band::kPeripheral.alias.base, bit_band::kPeripheral.alias.size);
}

std::uint32_t Cpu::band_target_read(std::uint32_t address, unsigned size, bool peek) const {
    if (address >= bit_band::kPeripheral.target) return peek ? mmio_.peek(address, size) : mmio_.read(address, size);
    if (!in_range(address, size, map_.ram.base, map_.ram.size)) {
        if (!peek) {
            const std::string what = "bit-band access to " + hex(address) + ", where there is no RAM,";
            diag_.unmodelled("bit-band:" + hex(address), what + " (reads 0, writes ignored)", what,
                             "the chip's SRAM ends at " + hex(map_.ram.end()));
        }
        return 0;
    }
    std::uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i)
        value |= static_cast<std::uint32_t>(ram_[address - map_.ram.base + i]) << (8 * i);
    return value;
}

namespace {
constexpr std::uint16_t kSev = 0xBF40, kWfi = 0xBF30;  // the hints' 16-bit encodings

// Whether the instruction of `size` bytes at `at` is the hint `hint`, in either width.
bool is_hint(const std::uint8_t* at, unsigned size, std::uint16_t hint) {
    const std::uint16_t first = static_cast<std::uint16_t>(at[0] | at[1] << 8);
    if (size == 2) return first == hint;
    return size == 4 && first == 0xF3AF && (at[2] | at[3] << 8) == (0x8000 | ((hint >> 4) & 0xF));
}

// Where an access lands: a bit-band alias's target, else its own address.
std::uint32_t band_or_own(std::uint32_t address, unsigned size) {
    const std::optional<bit_band::Target> target = bit_band::target(address, size);
    return target ? target->address : address;
}
}  // namespace

std::uint32_t Cpu::bus_read(std::uint32_t address, unsigned size) const {
    const std::optional<bit_band::Target> target = bit_band::target(address, size);
    if (!target) return mmio_.read(address, size);
    return (band_target_read(target->address, size, false) >> target->bit) & 1u;
}

std::uint32_t Cpu::bus_peek(std::uint32_t address, unsigned size) const {
    const std::optional<bit_band::Target> target = bit_band::target(address, size);
    if (!target) return mmio_.peek(address, size);
    return (band_target_read(target->address, size, true) >> target->bit) & 1u;
}

void Cpu::bus_write(std::uint32_t address, unsigned size, std::uint32_t value) {
    const std::optional<bit_band::Target> target = bit_band::target(address, size);
    if (!target) return mmio_.write(address, size, value);
    // The read and the write of the target, nothing between them.
    const std::uint32_t before = band_target_read(target->address, size, false);
    const std::uint32_t bit = 1u << target->bit;
    const std::uint32_t after = (value & 1u) ? before | bit : before & ~bit;
    if (target->address >= bit_band::kPeripheral.target) return mmio_.write(target->address, size, after);
    if (!in_range(target->address, size, map_.ram.base, map_.ram.size)) return;
    std::uint8_t bytes[4];
    for (unsigned i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(after >> (8 * i));
    engine_->write(target->address, bytes, size);
}

void Cpu::system_reset_requested() {
    if (system_reset_) system_reset_();
    // The run ends at the next block.
    set_stop(std::min(stop_at_, time_.now()));
}

std::uint32_t Cpu::reg(Reg r) const {
    return engine_->reg(r);
}

void Cpu::set_reg(Reg r, std::uint32_t value) {
    if (r == Reg::PC) forget_flow();
    engine_->set_reg(r, value);
    if (r == Reg::XPSR) exceptions_->adopt_ipsr();
}

std::uint32_t Cpu::current_pc() const {
    return in_access_ ? access_pc_ : reg(Reg::PC);
}

std::vector<std::uint8_t> Cpu::read_memory(std::uint32_t address, std::size_t size) const {
    std::vector<std::uint8_t> out(size);
    if (on_bus(address, size)) {
        for (std::size_t i = 0; i < size; ++i)
            out[i] = static_cast<std::uint8_t>(bus_read(static_cast<std::uint32_t>(address + i), 1));
        return out;
    }
    if (!engine_->read(address, out.data(), size))
        throw SimError("nothing is mapped at " + hex(address) + " (" + std::to_string(size) + " bytes)");
    return out;
}

void Cpu::write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return;  // (an empty vector's data() may be null, which memcpy must not see)
    if (on_bus(address, bytes.size())) {
        for (std::size_t i = 0; i < bytes.size(); ++i) bus_write(static_cast<std::uint32_t>(address + i), 1, bytes[i]);
        return;
    }
    if (in_range(address, bytes.size(), map_.flash.base, map_.flash.size)) {
        std::memcpy(&flash_[address - map_.flash.base], bytes.data(), bytes.size());
        copy_flow_last();
        engine_->drop_translations(address, static_cast<std::uint32_t>(address + bytes.size()));
        for (auto& b : flash_blocks_) b.reset();
        next_code_generation();
        loops_.forget();
        running_ = nullptr;
        running_flash_ = nullptr;
        flow_block_ = nullptr;
        return;
    }
    if (!engine_->write(address, bytes.data(), bytes.size()))
        throw SimError("cannot write " + std::to_string(bytes.size()) + " bytes at " + hex(address));
}

std::uint32_t Cpu::read32(std::uint32_t address) const {
    if (on_bus(address, 4)) return bus_read(address, 4);
    const auto b = read_memory(address, 4);
    return static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
}

void Cpu::write32(std::uint32_t address, std::uint32_t value) {
    if (on_bus(address, 4)) return bus_write(address, 4, value);
    write_memory(address, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                           static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}

void Cpu::drop_translations() {
    // Dropping the blocks of every place code can run from is far cheaper
    // than the engine's flush of its whole cache.
    engine_->drop_translations(0, map_.flash.size);
    engine_->drop_translations(MemoryMap::kSystemMemoryBase,
                               MemoryMap::kSystemMemoryBase + MemoryMap::kSystemMemorySize);
    engine_->drop_translations(map_.flash.base, map_.flash.base + map_.flash.size);
    engine_->drop_translations(map_.ram.base, map_.ram.base + map_.ram.size);
}

void Cpu::update_exits(std::optional<std::uint32_t> breakpoint) {
    std::vector<std::uint32_t> exits = park_addresses_;
    exits.push_back(MemoryMap::kReturnTrap);
    if (breakpoint) exits.push_back(*breakpoint & ~1u);
    exits.insert(exits.end(), breakpoints_.begin(), breakpoints_.end());
    if (skip_exit_) std::erase(exits, *skip_exit_);
    engine_->set_stop_addresses(exits);
    // Exits are compiled into the translated blocks: drop any block that
    // may hold an address whose role changed.
    if (breakpoint) engine_->drop_translations(*breakpoint & ~1u, (*breakpoint & ~1u) + 4);
}

void Cpu::next_code_generation() {
    // Come round again, the count could match a successor left from the
    // last time it had this value: none is kept.
    if (++code_generation_ != 0) return;
    for (auto& b : flash_blocks_)
        if (b) b->next = {};
}

void Cpu::set_flash_timing(cycles::FlashTiming timing) {
    if (timing == flash_timing_) return;
    flash_timing_ = timing;
    // No successor found under the old timing is taken, and a loop's rounds
    // are measured afresh: each block is costed again where next entered.
    next_code_generation();
    loops_.forget();
}

const cycles::Block& Cpu::block_at(std::uint32_t address, std::uint32_t size, unsigned it_at_start, bool& replaced) {
    const bool in_flash = address >= map_.flash.base && address - map_.flash.base < map_.flash.size;
    replaced = false;
    if (in_flash && !flash_blocks_.empty()) {
        auto& slot = flash_blocks_[(address - map_.flash.base) / 2];
        if (!slot || slot->cost.end - slot->cost.start != (size & ~1u) || slot->cost.it_at_start != it_at_start ||
            slot->cost.flash != flash_timing_) {
            replaced = slot != nullptr;
            if (replaced) {
                copy_flow_last();
                next_code_generation();
            }
            const std::uint32_t bytes = std::min<std::uint32_t>(size, map_.flash.base + map_.flash.size - address);
            slot = std::make_unique<FlashBlock>();
            FlashBlock& f = *slot;
            f.cost = cycles::analyse(address, &flash_[address - map_.flash.base], bytes, it_at_start, flash_timing_);
            f.end = f.cost.end;
            const std::size_t count = f.cost.instructions.size();
            f.instructions = count <= UINT16_MAX ? static_cast<std::uint16_t>(count) : 0;
            f.it_at_end = f.cost.it_at_end;
            f.charge = {f.cost.cycles - f.cost.untaken_saving, f.cost.cycles};
            // An SEV is seen by its instruction's hook as it runs (not where
            // its IT block skips it): the block is followed up to it.
            for (std::size_t k = 0; k < count; ++k) {
                const cycles::Instruction& i = f.cost.instructions[k];
                if (!is_hint(&flash_[i.address - map_.flash.base], i.size, kSev)) continue;
                f.sev = true;
                f.cost.exact_until = f.cost.needs_exact_pc ? std::max(f.cost.exact_until, k) : k;
                f.cost.needs_exact_pc = true;
            }
            if (count) {
                const cycles::Instruction& last = f.cost.instructions.back();
                f.wfi = is_hint(&flash_[last.address - map_.flash.base], last.size, kWfi);
            }
        }
        return slot->cost;
    }
    std::vector<std::uint8_t> code(size);
    if (size == 0 || !engine_->read(address, code.data(), size)) code.clear();
    scratch_block_ = cycles::analyse(address, code.data(), static_cast<std::uint32_t>(code.size()), it_at_start);
    // Followed throughout, as all code outside flash: its SEVs are seen by their hooks.
    scratch_sev_ = false;
    for (const cycles::Instruction& i : scratch_block_.instructions)
        if (is_hint(&code[i.address - address], i.size, kSev)) scratch_sev_ = true;
    return scratch_block_;
}

void Cpu::settle(std::uint32_t next) {
    if (!running_) return;
    const cycles::Block& b = *running_;
    running_ = nullptr;
    const cycles::Instruction* last = b.last();
    if (!last) return;
    std::int64_t total = static_cast<std::int64_t>(b.cycles) + running_adjust_ + running_waits_;
    if (last->kind == cycles::Instruction::Branch && last->conditional && next == b.end) total -= b.untaken_saving;
    charge_to(total);
    instructions_ += b.instructions.size();
    flow_known_ = true;
    flow_block_ = running_flash_;
    flow_end_ = b.end;
    flow_last_ = *last;
    flow_lazy_ = false;
    flow_it_ = b.it_at_end;
}

const Cpu::FlashBlock* Cpu::cached_successor(const Successor& s, std::uint32_t at, std::uint32_t size) const {
    if (!s.block || s.at != at || s.size != size) return nullptr;
    // The slot may hold another block since (a shape the engine cut
    // differently); the entry is good only for the one it names.
    const FlashBlock* current = flash_blocks_[(at - map_.flash.base) / 2].get();
    return current == s.block ? current : nullptr;
}

void Cpu::settle_before(std::uint32_t pc) {
    if (!running_) return;
    const cycles::Block& b = *running_;
    const std::size_t k = b.index_of(pc);
    if (k == b.instructions.size()) return settle(pc);
    running_ = nullptr;
    const std::int64_t before = static_cast<std::int64_t>(b.before[k]) + (k ? running_adjust_ : 0);
    charge_to(before + running_waits_);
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
    flow_lazy_ = false;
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
    if (stopped_inside_block(asked, pc))
        settle_before(pc);
    else
        settle(pc);
}

void Cpu::enter(std::uint32_t at, std::uint32_t size) {
    if (enter_successor(at, size)) return after_entry(at, size);
    enter_block(at, size);
}

void Cpu::block_entered(std::uint32_t at, std::uint32_t size) {
    enter(at, size);
}

void Cpu::block_entry_of(void*, std::uint64_t address, std::uint32_t size, void* client) {
    static_cast<Cpu*>(static_cast<EngineClient*>(client))->enter(static_cast<std::uint32_t>(address), size);
}

void Cpu::enter_block(std::uint32_t at, std::uint32_t size) {
    copy_flow_last();
    settle(at);
    const bool in_flash = at >= map_.flash.base && at - map_.flash.base < map_.flash.size;
    FlashBlock* from = in_flash && flow_known_ ? flow_block_ : nullptr;
    Successor* successor = from ? &from->next[at == from->end ? 0 : 1] : nullptr;
    const FlashBlock* known = successor ? cached_successor(*successor, at, size) : nullptr;
    const cycles::Block* costed;
    int adjust = 0;
    if (known) {
        costed = &known->cost;
        adjust = successor->adjust;
    } else {
        const bool jumped = flow_last_.kind == cycles::Instruction::Branch && !flow_last_.conditional;
        const bool fell_through = flow_known_ && at == flow_end_ && !jumped;
        bool replaced = false;
        costed = &block_at(at, size, fell_through ? flow_it_ : 0, replaced);
        if (fell_through || (flow_known_ && flow_last_.kind == cycles::Instruction::Branch))
            adjust = cycles::entry_adjustment(&flow_last_, fell_through, *costed);
        // A replaced block may have been the one the flow came from.
        if (replaced) successor = nullptr;
    }
    const cycles::Block& b = *costed;
    FlashBlock* flash_block =
        in_flash && !flash_blocks_.empty() ? flash_blocks_[(at - map_.flash.base) / 2].get() : nullptr;
    if (in_flash && b.needs_exact_pc && !(flash_block && flash_block->followed)) {
        // Followed up to the instruction after the last one that needs it:
        // its PC tells the rest of the block that the registers take over.
        const std::size_t after = b.exact_until + 1;
        const std::uint32_t end =
            after < b.instructions.size() ? b.instructions[after].address + b.instructions[after].size : b.end;
        const auto range = std::make_pair(b.start, end);
        if (std::find(exact_ranges_.begin(), exact_ranges_.end(), range) != exact_ranges_.end()) {
            if (flash_block) flash_block->followed = true;
        } else {
            // Not run yet: translated again with the PC reported, then run.
            exact_wanted_.push_back(range);
            engine_->stop_before_block(at);
            return;
        }
    }
    running_ = &b;
    running_flash_ = flash_block;
    // Found again after the blocks changed, it is filled afresh: the short
    // path takes only successors of the current generation.
    if (successor && (!known || successor->generation != code_generation_)) {
        // An adjustment is a few cycles; one that would not fit is left to the general path.
        if (adjust >= INT16_MIN && adjust <= INT16_MAX)
            *successor = {
                at, size, running_flash_, code_generation_, static_cast<std::int16_t>(adjust), b.needs_exact_pc};
        else
            *successor = {};
    }
    running_exact_ = !in_flash || b.needs_exact_pc;
    running_start_ = time_.now_fine();
    running_adjust_ = adjust;
    running_waits_ = 0;
    running_at_ = 0;
    after_entry(at, size);
}

bool Cpu::enter_successor(std::uint32_t at, std::uint32_t size) {
    // The common case, kept to a few loads and no call: a flash block ran
    // to its end, the flow goes on the way it went the last time and no
    // event falls due. The same result as the general path (enter_block),
    // which takes every other case.
    FlashBlock* const prev = running_flash_;
    if (!prev || running_ != &prev->cost || prev->instructions == 0) return false;
    // The block entered is found by its address, not through the one
    // before: each entry's loads then wait on nothing the last one stored.
    const std::uint32_t offset = at - map_.flash.base;
    if (offset >= map_.flash.size) return false;
    FlashBlock* const next = flash_blocks_[offset / 2].get();
    const std::size_t way = at == prev->end ? 0 : 1;
    const Successor& s = prev->next[way];
    if (s.at != at || s.size != size || s.generation != code_generation_ || s.block != next || !next) return false;
    const Fine target = block_time(static_cast<std::int64_t>(prev->charge[way]) + running_adjust_ + running_waits_);
    if (target < time_.now_fine() || target >= time_.next_due_fine()) return false;
    time_.advance_quietly(target);
    instructions_ += prev->instructions;
    flow_block_ = prev;
    flow_lazy_ = true;  // what flow_block_ ended with
    running_ = &next->cost;
    running_flash_ = next;
    running_exact_ = s.exact;
    running_start_ = target;
    running_adjust_ = s.adjust;
    running_waits_ = 0;
    running_at_ = 0;
    return true;
}

void Cpu::advance_firing_events(std::int64_t charged) {
    charge_to(charged);
}

void Cpu::charge_to(std::int64_t charged) {
    // An event on the way may change the core's clock: core_clock_changed
    // then moves the target to what these cycles come to at the new rate.
    charging_ = charged;
    time_.advance_to_fine(block_time(charged));
    charging_ = -1;
}

void Cpu::core_clock_changed() {
    const Fine old = period_;
    period_ = time_.core_period();
    if (!running_ && charging_ < 0) return;
    // The cycles of the running block begun before the change ran at the
    // old rate; the rest run at the new one, from where they begin.
    const Fine now = time_.now_fine();
    const Fine begun = now > running_start_ ? (now - running_start_ + old - 1) / old : 0;
    running_start_ = running_start_ + begun * old - begun * period_;
    if (charging_ >= 0) time_.retarget(block_time(charging_));
}

void Cpu::after_entry(std::uint32_t at, std::uint32_t size) {
    if (running_start_ < stop_fine_ && !attention_ && !halt_requested_.load(std::memory_order_relaxed)) {
        if (!fast_forward_) return;
        if (running_flash_ && running_flash_->loop_quiet)
            loops_.unseen();
        else
            watch_loops(at, size);
        return;
    }
    attend_entry(at, size);
}

void Cpu::watch_loops(std::uint32_t at, std::uint32_t size) {
    if (at - map_.flash.base >= map_.flash.size) return;
    fast_forward(at, size, *running_, running_adjust_);
    if (loops_.take_quiet() && running_flash_ && running_ == &running_flash_->cost) running_flash_->loop_quiet = true;
}

void Cpu::attend_entry(std::uint32_t at, std::uint32_t size) {
    const bool time_up = time_.now() >= stop_at_;
    // A step ignores halts: it always runs its instruction.
    const bool halt = !stepping_ && halt_requested_.load(std::memory_order_relaxed);
    if (time_up || halt || debug_stop_wanted()) {
        // Stopping here keeps the block from running; it is entered afresh.
        running_ = nullptr;
        time_up_ = time_up;
        engine_->stop_before_block(at);
        return;
    }
    if (irq_watch_ && interrupt_before_block(at)) return;
    if (code_observer_) {
        code_observer_->block_entered(at, size);
    } else if (fast_forward_ && at >= map_.flash.base && at - map_.flash.base < map_.flash.size) {
        fast_forward(at, size, *running_, running_adjust_);
        // A skip may have moved time to where an interrupt is taken.
        if (irq_watch_ && running_) interrupt_before_block(at);
    }
}

void Cpu::end_run() {
    set_stop(std::min(stop_at_, time_.now()));
    end_asked_ = true;
    irq_changed_ = true;  // looked at before the next instruction
}

void Cpu::set_end_watch(bool on) {
    if (on == end_watch_) return;
    end_watch_ = on;
    exceptions_changed();
}

void Cpu::exceptions_changed() {
    irq_changed_ = true;
    irq_watch_ = exceptions_->may_interrupt() || end_watch_;
    if (!irq_watch_) irq_in_block_ = false;
    update_attention();
}

void Cpu::follow_for_interrupts() {
    irq_hook_ = engine_->hook_code(CodeHook::ExactPc, map_.flash.base, map_.flash.base + map_.flash.size);
    engine_->drop_translations(map_.flash.base, map_.flash.base + map_.flash.size);
}

bool Cpu::hint_before(std::uint32_t pc, std::uint16_t hint) const {
    std::uint16_t code[2] = {0, 0};
    if (engine_->read(pc - 2, &code[1], 2) && code[1] == hint) return true;
    return engine_->read(pc - 4, code, 4) && code[0] == 0xF3AF && code[1] == (0x8000 | ((hint >> 4) & 0xF));
}

bool Cpu::running_followed() const {
    const cycles::Block& b = *running_;
    if (irq_hook_ || b.start - map_.flash.base >= map_.flash.size) return true;
    for (const auto& span : exact_spans_)
        if (span.first <= b.start && b.end <= span.second) return true;
    return false;
}

bool Cpu::interrupt_before_block(std::uint32_t at) {
    irq_in_block_ = false;
    wfi_at_ = 0;
    if (!running_) return false;
    // The core's flash code is followed instruction by instruction from the
    // first time an interrupt may come on: the engine stops before the next
    // block and runs on with the hook in place. (Not from inside the access
    // that armed it: a stop there runs the accessing instruction again.)
    if (!irq_hook_) {
        running_ = nullptr;
        engine_->stop_before_block(at);
        return true;
    }
    if (exceptions_->takeable()) {
        running_ = nullptr;
        if (interrupt_in_engine(at)) return true;
        pending_ = Pending::Interrupt;
        engine_->stop_before_block(at);
        return true;
    }
    // An event due inside the block may pend one: its instructions are
    // looked at from then on (a flash block not followed yet is translated
    // again, followed, first).
    const Fine due = time_.next_due_fine();
    const cycles::Block& b = *running_;
    if (running_flash_ && running_flash_->wfi && &running_flash_->cost == running_ && running_followed()) {
        // Its WFI is looked at before it runs (the sleep done there).
        irq_in_block_ = true;
        irq_due_ = due;
        wfi_at_ = b.instructions.back().address;
        return false;
    }
    const std::int64_t longest = static_cast<std::int64_t>(b.cycles) + running_adjust_;
    if (due >= block_time(std::max<std::int64_t>(longest, 0))) return false;
    if (!running_followed()) {
        exact_wanted_.emplace_back(b.start, b.end);
        running_ = nullptr;
        engine_->stop_before_block(at);
        return true;
    }
    irq_in_block_ = true;
    irq_due_ = due;
    return false;
}

void Cpu::sev_before(std::uint32_t address) {
    const cycles::Block& b = *running_;
    const std::size_t k = b.index_of(address);
    if (k == b.instructions.size()) return;
    std::uint8_t code[4] = {};
    if (engine_->read(address, code, b.instructions[k].size) && is_hint(code, b.instructions[k].size, kSev))
        exceptions_->set_event();
}

bool Cpu::interrupt_boundary(std::uint32_t address) {
    if (!running_) return false;
    const cycles::Block& b = *running_;
    const std::size_t k = b.index_of(address);
    if (k == b.instructions.size()) return false;
    const std::int64_t before = static_cast<std::int64_t>(b.before[k]) + (k ? running_adjust_ : 0);
    const bool wfi = address == wfi_at_;
    if (block_time(before + running_waits_) < irq_due_ && !irq_changed_ && !wfi) return false;
    charge_to(before + running_waits_);
    irq_due_ = time_.next_due_fine();
    irq_changed_ = false;
    if (end_asked_ && time_.now() >= stop_at_) {
        // The run ends before this instruction (a watchdog's reset).
        time_up_ = true;
        if (!stop_asked_at_) stop_asked_at_ = address;
        engine_->stop();
        return true;
    }
    if (!exceptions_->takeable()) return wfi && sleep_in_engine(address, k);
    // Inside an IT block the engine takes it at the block's end, stopped.
    if (b.it_before[k] == 0 && interrupt_in_engine(address)) return true;
    pending_ = Pending::Interrupt;
    if (!stop_asked_at_) stop_asked_at_ = address;
    engine_->stop();
    return true;
}

bool Cpu::exceptions_in_engine() const {
    return !stepping_ && !code_observer_ && !trace_ && watches_.empty() && breakpoints_.empty() && !run_breakpoint_ &&
           !watch_hit_ && pending_ == Pending::None && !stop_asked_at_ &&
           !halt_requested_.load(std::memory_order_relaxed);
}

bool Cpu::interrupt_in_engine(std::uint32_t address) {
    if (!exceptions_in_engine()) return false;
    // As the run loop finds it after a stop before the instruction: the
    // block charged up to it (nothing of it, from its block's entry).
    if (running_) settle_before(address);
    // At the run's end the loop stops with the interrupt still pending.
    if (time_.now() >= stop_at_) return false;
    const unsigned number = exceptions_->takeable();
    // A frame that cannot be pushed: the run loop takes it again and locks up.
    return take_exception(number, address, [] { return std::string(); });
}

bool Cpu::sleep_in_engine(std::uint32_t address, std::size_t k) {
    const cycles::Block& b = *running_;
    if (!exceptions_in_engine() || b.it_before[k] != 0 || k + 1 != b.instructions.size() ||
        !exceptions_->may_interrupt() || stop_at_ == kNever)
        return false;
    // As the run loop has it after the engine ran the WFI and stopped past it.
    const std::uint32_t past = address + b.instructions[k].size;
    settle(past);
    for (;;) {
        if (time_.now() >= stop_at_) {
            // Asleep at the run's end: the run loop goes on from there.
            sleep_ = Sleep::Wfi;
            engine_->stop_at(past);
            return true;
        }
        if (exceptions_->wakes_from_wfi()) break;
        const Fine next = std::min(time_.next_due_fine(), to_fine(stop_at_));
        time_.advance_to_fine(next);
    }
    const unsigned number = exceptions_->takeable();
    if (number == 0) {
        // Woken with the interrupt masked: it runs on past the WFI.
        engine_->set_reg(Reg::PC, past);
        return true;
    }
    // A frame that cannot be pushed: the run loop takes it again and locks up.
    if (!take_exception(number, past, [] { return std::string(); })) engine_->stop_at(past);
    return true;
}

bool Cpu::return_in_engine(std::uint32_t pc) {
    // SLEEPONEXIT may put the core to sleep, which only the run loop does.
    if (!exceptions_in_engine() || ipsr() == 0 || exceptions_->sleep_on_exit()) return false;
    settle(pc);
    copy_flow_last();
    // A value no entry left: the run loop faults at the branch, with the flow kept.
    if (!exceptions_->exception_return(pc | 1u)) return false;
    forget_flow();
    return true;
}

void Cpu::interrupt_after_access() {
    if (!irq_changed_) return;
    // What the access changed is looked at before the next instruction:
    // by its hook where the block is followed, else where the block ends
    // (and the block is followed from its next run on).
    if (!exceptions_->takeable() && !end_asked_) {
        irq_changed_ = false;
        return;
    }
    // (Not followed yet, the block runs to its end: the first time an
    // interrupt may come on, in the block that armed it.)
    if (running_ && running_followed()) irq_in_block_ = true;
}

LoopMemory::Kind Cpu::LoopView::kind(std::uint32_t address) const {
    if (address - cpu_.map_.ram.base < cpu_.map_.ram.size) return Kind::Ram;
    if (cpu_.on_bus(address, 1)) return Kind::Peripheral;
    if (address < cpu_.map_.flash.size || address - cpu_.map_.flash.base < cpu_.map_.flash.size ||
        address - MemoryMap::kSystemMemoryBase < cpu_.system_memory_.size())
        return Kind::Code;
    return Kind::Unmapped;
}

std::uint32_t Cpu::LoopView::read(std::uint32_t address, unsigned size) const {
    // The analyser asks only for what kind() calls code or RAM, never
    // across the end of one.
    const std::uint8_t* bytes = nullptr;
    if (address < cpu_.map_.flash.size)
        bytes = &cpu_.flash_[address];
    else if (address >= cpu_.map_.ram.base)
        bytes = &cpu_.ram_[address - cpu_.map_.ram.base];
    else if (address >= MemoryMap::kSystemMemoryBase)
        bytes = &cpu_.system_memory_[address - MemoryMap::kSystemMemoryBase];
    else
        bytes = &cpu_.flash_[address - cpu_.map_.flash.base];
    std::uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return v;
}

const std::uint8_t* Cpu::LoopView::bytes(std::uint32_t address, std::uint32_t size) const {
    if (in_range(address, size, cpu_.map_.ram.base, cpu_.map_.ram.size))
        return &cpu_.ram_[address - cpu_.map_.ram.base];
    if (in_range(address, size, cpu_.map_.flash.base, cpu_.map_.flash.size))
        return &cpu_.flash_[address - cpu_.map_.flash.base];
    return nullptr;
}

std::optional<std::uint32_t> Cpu::LoopView::stable_read(std::uint32_t address, unsigned size) const {
    // An observer of the bus (a trace, a peripheral watchpoint) would miss
    // the reads left out.
    if (cpu_.mmio_.observed()) return std::nullopt;
    for (std::size_t i = 0; i < answered_; ++i)
        if (answers_[i].address == address && answers_[i].size == size) return answers_[i].value;
    const std::optional<std::uint32_t> value = cpu_.mmio_.repeat_read(address, size);
    if (answered_ < answers_.size()) answers_[answered_++] = {address, size, value};
    return value;
}

bool Cpu::may_skip(const LoopSkip& skip) const {
    if (stepping_ || debug_stop_wanted() || !watches_.empty() || trace_ || code_observer_) return false;
    for (const LoopStep& step : skip.round) {
        if (breakpoints_.contains(step.pc) || (run_breakpoint_ && step.pc == (*run_breakpoint_ & ~1u))) return false;
        // Code in RAM could be rewritten by the very rounds skipped.
        if (!in_range(step.pc, step.size, map_.flash.base, map_.flash.size)) return false;
    }
    return true;
}

void Cpu::fast_forward(std::uint32_t at, std::uint32_t size, const cycles::Block& head, int adjust) {
    if (const auto round = loops_.on_block(at, size, time_.now_fine(), instructions_, &head, adjust))
        try_skip(at, *round);
}

void Cpu::try_skip(std::uint32_t at, const LoopDetector::Round& round) {
    if (stepping_ || halt_requested_.load(std::memory_order_relaxed) || !watches_.empty() || trace_) return;
    // In fine steps of board time, as the rounds' cost is measured.
    const Fine now = time_.now_fine(), stop = to_fine(stop_at_);
    Fine due = time_.next_due_fine();
    if (due <= now || stop <= now + period_) return;
    // Where an interrupt may come, or the clock may switch (the rounds after
    // the switch would run at another rate), no skipped instruction starts
    // at or after the event.
    const bool before_event = irq_watch_ || clock_switch_pending_;
    const Fine tail = unseen_tail(round.cost.cycles);
    // The rounds end before the run does. An event may fall inside the last
    // of them as long as no peripheral access of theirs comes at or after
    // it: it fires as the skip moves time past it, as it would have while
    // the rounds ran, and the first round that can see it runs as usual.
    const auto budget_to = [&](Fine next_due, Fine run_end) -> Fine {
        if (run_end <= now + 1) return 0;
        const Fine budget = run_end - 1 - now;
        if (next_due >= run_end) return budget;
        return std::min(budget, before_event ? next_due - now : next_due - 1 - now + tail);
    };
    const Fine budget = budget_to(due, stop);
    if (budget == 0) return;
    // r0-r12, sp, lr, as LoopState holds them, then xPSR. Only those the
    // loop's code names are read (each costs the engine): the analyser
    // reads no other, and leaves the others as they are (0 here).
    static constexpr std::array<Reg, 16> kLoopRegs = {Reg::R0,  Reg::R1, Reg::R2, Reg::R3,  Reg::R4,  Reg::R5,
                                                      Reg::R6,  Reg::R7, Reg::R8, Reg::R9,  Reg::R10, Reg::R11,
                                                      Reg::R12, Reg::SP, Reg::LR, Reg::XPSR};
    const LoopView view(*this);
    const std::uint16_t named = loops_.registers(round, view);
    // The scratch arrays are filled before they are read (zeroing them
    // would cost as much as the rest of a try's bookkeeping).
    std::array<Reg, 16> wanted;
    std::array<std::uint8_t, 16> slot;
    std::size_t count = 0;
    for (std::size_t i = 0; i < kLoopRegs.size(); ++i) {
        if (i < 15 && !(named & (1u << i))) continue;
        slot[count] = static_cast<std::uint8_t>(i);
        wanted[count++] = kLoopRegs[i];
    }
    std::array<std::uint32_t, 16> read;
    engine_->read_registers(std::span(wanted).first(count), std::span(read).first(count));
    std::array<std::uint32_t, 16> regs{};
    for (std::size_t k = 0; k < count; ++k) regs[slot[k]] = read[k];
    LoopState start;
    std::copy_n(regs.begin(), start.r.size(), start.r.begin());
    start.xpsr = regs[15];
    LoopSkip& skip = loops_.skip(round, start, view, budget, !before_event);
    if (skip.rounds > 0 && !may_skip(skip)) {
        clear_skip(skip, start);
        skip.for_now = true;
    }
    if (skip.rounds == 0) return loops_.tried(at, skip);
    // The rounds' time passes, and the events due in it fire, each at its
    // own time. Where they leave every read of the loop answering as it
    // did (and nothing else it depends on moved), the rounds after them do
    // what the rounds before did: the same skip goes on to the next event.
    // Nothing is applied to the core or RAM until it ends (no model's event
    // looks at them, and the analysis reads the start it was made from).
    time_.advance_to_fine(now + skip.cycles);
    std::uint64_t rounds = skip.rounds;
    const Fine period = period_;
    while (!before_event && !irq_watch_ && !clock_switch_pending_ && period_ == period &&
           !halt_requested_.load(std::memory_order_relaxed)) {
        due = time_.next_due_fine();
        const LoopView later(*this);
        const std::uint64_t further = resumable_rounds(skip, later, round.cost, budget_to(due, to_fine(stop_at_)));
        if (further <= rounds) break;
        rounds = further;
        time_.advance_to_fine(now + rounds * round.cost.cycles);
    }
    if (rounds > skip.rounds && !loops_.resume(round, start, view, rounds))
        throw SimError("the loop at " + hex(at) + " skipped past an event did not come to its rounds (analyser fault)");
    // Only what the rounds changed goes back: a poll loop moves a counter
    // and the flags at most, and each register written costs the engine.
    std::array<Reg, 16> changed;
    std::array<std::uint32_t, 16> values;
    std::size_t n = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = slot[k];
        const std::uint32_t value = i < skip.state.r.size() ? skip.state.r[i] : skip.state.xpsr;
        if (value == regs[i]) continue;
        changed[n] = kLoopRegs[i];
        values[n++] = value;
    }
    engine_->write_registers(std::span(changed).first(n), std::span(values).first(n));
    if (!skip.writes.empty() || !skip.fills.empty() || !skip.patch.empty()) {
        std::uint32_t low = ~std::uint32_t{0}, high = 0;
        for (const LoopWrite& w : skip.writes) {
            if (in_range(w.address, w.size, map_.ram.base, map_.ram.size)) {
                // The engine maps RAM from ram_: the bytes go there as they are.
                std::uint8_t* bytes = &ram_[w.address - map_.ram.base];
                for (unsigned i = 0; i < w.size; ++i) bytes[i] = static_cast<std::uint8_t>(w.value >> (8 * i));
            } else {
                if (!engine_->write(w.address, &w.value, w.size))
                    throw SimError("cannot apply a loop's stores at " + hex(w.address));
            }
            low = std::min(low, w.address);
            high = std::max(high, w.address + w.size);
        }
        for (const LoopFill& f : skip.fills) apply_fill(f, low, high);
        apply_patch(skip, ram_, map_.ram.base, low, high);
        // Code the engine translated from RAM there is stale (one call for
        // all: a loop filling RAM leaves a write a round).
        engine_->drop_translations(low, high);
    }
    instructions_ += skip.instructions;
    rounds_skipped_ += skip.rounds;
    instructions_skipped_ += skip.instructions;
    running_start_ = time_.now_fine();
    loops_.tried(at, skip, time_.now_fine() >= due);
}

void Cpu::apply_fill(const LoopFill& f, std::uint32_t& low, std::uint32_t& high) {
    // The analyser keeps every slot in RAM.
    const std::uint32_t first = f.address, last = f.slot(f.count - 1);
    if (!in_range(std::min(first, last), f.size, map_.ram.base, map_.ram.size) ||
        !in_range(std::max(first, last), f.size, map_.ram.base, map_.ram.size))
        throw SimError("a loop's walking stores leave RAM at " + hex(first));
    // A slot is its value's low bytes in the guest's order, the host's.
    static_assert(std::endian::native == std::endian::little);
    std::uint8_t* at = &ram_[first - map_.ram.base];
    const std::ptrdiff_t step = f.step;
    auto fill = [&](auto slot) {
        auto value = static_cast<decltype(slot)>(f.value);
        const auto value_step = static_cast<decltype(slot)>(f.value_step);
        for (std::uint64_t i = 0; i < f.count; ++i, at += step) {
            std::memcpy(at, &value, sizeof value);
            value = static_cast<decltype(slot)>(value + value_step);
        }
    };
    switch (f.size) {
        case 1: fill(std::uint8_t{}); break;
        case 2: fill(std::uint16_t{}); break;
        default: fill(std::uint32_t{}); break;
    }
    low = std::min(low, std::min(first, last));
    high = std::max(high, std::max(first, last) + f.size);
}

std::size_t Cpu::accessor(std::uint32_t address, unsigned size, bool write) const {
    std::size_t from = running_at_;
    if (running_exact_) {
        // Code outside flash is followed throughout; a flash block up to
        // the instruction after its last ambiguous access.
        const std::size_t k = running_->index_of(exact_pc_);
        const bool in_flash = running_->start - map_.flash.base < map_.flash.size;
        if (k < running_->instructions.size() && (!in_flash || k <= running_->exact_until)) return k;
        if (k < running_->instructions.size()) from = std::max(from, k);
    }
    // The engine writes the guest registers back before every load or store
    // that may fault or reach a device, and a base register's write-back
    // comes after the access: the registers read here form the address of
    // the instruction making it, and the first such instruction from the
    // last one found is it.
    const cycles::Block& b = *running_;
    for (std::size_t k = from; k < b.instructions.size(); ++k) {
        const cycles::Access& a = b.instructions[k].access;
        if (a.mode == cycles::Access::None || a.write != write || a.rn == 15) continue;
        if (a.count == 1 && a.size != size) continue;
        const std::uint32_t base = reg(static_cast<Reg>(a.rn));
        std::uint32_t first = base;
        const std::uint32_t span = static_cast<std::uint32_t>(a.size) * a.count;
        switch (a.mode) {
            case cycles::Access::Offset:
                first =
                    base + (a.rm >= 0 ? reg(static_cast<Reg>(a.rm)) << a.shift : static_cast<std::uint32_t>(a.offset));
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
    const std::size_t k = running_ ? accessor(address, size, write) : 0;
    if (!running_ || k == running_->instructions.size()) {
        access_pc_ = reg(Reg::PC);
        return;
    }
    const cycles::Block& b = *running_;
    running_at_ = k;
    access_pc_ = b.instructions[k].address;
    const std::int64_t before = static_cast<std::int64_t>(b.before[k]) + (k ? running_adjust_ : 0);
    charge_to(before + running_waits_);
}

Fine Cpu::unseen_tail(Fine round_cycles) const {
    const Fine round_start = time_.now_fine() - round_cycles;
    if (last_access_at_ == kNever || last_access_at_ < round_start) return round_cycles;
    return round_cycles - (last_access_at_ - round_start);
}

void Cpu::end_access(std::uint32_t address) {
    in_access_ = false;
    last_access_at_ = time_.now_fine();  // the models let no time pass in an access
    if (map_.apb.contains(address)) {
        running_waits_ += cycles::kApbWaitStates;
        if (!running_) time_.advance_core(cycles::kApbWaitStates);
    }
}

void Cpu::follow_exactly(std::uint32_t start, std::uint32_t end) {
    exact_hooks_.push_back(engine_->hook_code(CodeHook::ExactPc, start, end));
}

void Cpu::follow_flash_spans() {
    // Only ranges that touch share a hook: hooking code between them would
    // put a hot loop that needs no PC on the slow path (measured: 10x).
    auto ranges = exact_ranges_;
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    for (const auto& r : ranges) {
        if (!spans.empty() && r.first <= spans.back().second)
            spans.back().second = std::max(spans.back().second, r.second);
        else
            spans.push_back(r);
    }
    if (spans == exact_spans_) return;
    // Hooks are compiled into translated code: a span that goes or comes is
    // translated again; one that stays keeps its hook and its code. (The
    // spans' hooks follow the two outside flash, in the spans' order.)
    std::vector<Engine::Hook> hooks(spans.size(), 0);
    for (std::size_t i = 0; i < exact_spans_.size(); ++i) {
        const Engine::Hook hook = exact_hooks_[2 + i];
        if (const auto kept = std::find(spans.begin(), spans.end(), exact_spans_[i]); kept != spans.end()) {
            hooks[static_cast<std::size_t>(kept - spans.begin())] = hook;
            continue;
        }
        engine_->remove_hook(hook);
        engine_->drop_translations(exact_spans_[i].first, exact_spans_[i].second);
    }
    exact_hooks_.resize(2);
    for (std::size_t j = 0; j < spans.size(); ++j) {
        if (!hooks[j]) {
            hooks[j] = engine_->hook_code(CodeHook::ExactPc, spans[j].first, spans[j].second);
            engine_->drop_translations(spans[j].first, spans[j].second);
        }
        exact_hooks_.push_back(hooks[j]);
    }
    exact_spans_ = std::move(spans);
}

void Cpu::instruction(CodeHook why, std::uint32_t address) {
    switch (why) {
        case CodeHook::ExactPc:
            exact_pc_ = address;
            // An exception taken first, the instruction does not run now.
            if (irq_in_block_ && interrupt_boundary(address)) break;
            if ((running_flash_ ? running_flash_->sev : scratch_sev_) && running_ && running_exact_ &&
                (!running_flash_ || running_ == &running_flash_->cost) && !debug_stop_wanted())
                sev_before(address);
            break;
        case CodeHook::Trace:
            if (trace_) trace_(address);
            break;
        case CodeHook::Debug: debug_instruction(address); break;
    }
}

void Cpu::set_instruction_trace(std::function<void(std::uint32_t)> trace) {
    trace_ = std::move(trace);
    if (trace_ && !trace_hook_) {
        trace_hook_ = engine_->hook_code(CodeHook::Trace, 0, 0);
    } else if (!trace_ && trace_hook_) {
        engine_->remove_hook(trace_hook_);
        trace_hook_ = 0;
    }
    drop_translations();
}

void Cpu::set_exact_pc(bool exact) {
    if (exact == (code_hook_ != 0)) return;
    if (exact) {
        // With any code hook in place the engine keeps the PC exact at every
        // instruction; it halves the speed, so it is off unless asked for.
        code_hook_ = engine_->hook_code(CodeHook::Trace, 0, 0);
    } else {
        engine_->remove_hook(code_hook_);
        code_hook_ = 0;
    }
    drop_translations();  // hooks are compiled into the translated code
}

void Cpu::core_event(CoreEvent event) {
    switch (event) {
        case CoreEvent::Svc: pending_ = Pending::Svc; break;
        case CoreEvent::ExceptionReturn:
            if (return_in_engine(reg(Reg::PC))) return;
            pending_ = Pending::ExceptionReturn;
            break;
        case CoreEvent::Breakpoint: pending_ = Pending::Breakpoint; break;
        case CoreEvent::Unknown: pending_ = Pending::Unknown; break;
    }
    engine_->stop();
}

void Cpu::bad_access(const BadAccess& a) {
    if (a.op == BadAccess::Fetch && a.unmapped && a.address >= 0xFFFFFFE0u) {
        pending_ = Pending::ExceptionReturn;
        engine_->stop();
        return;
    }
    fault_pc_ = reg(Reg::PC);
    if (a.op != BadAccess::Fetch && running_) {
        const std::size_t k = accessor(a.address, a.size, a.op == BadAccess::Write);
        if (k < running_->instructions.size()) fault_pc_ = running_->instructions[k].address;
    }
    fault_ = std::string(access_name(a)) + " " + hex(a.address);
    fault_cut_ = a.op == BadAccess::Write  ? CodeObserver::CutShortBy::Store
                 : a.op == BadAccess::Read ? CodeObserver::CutShortBy::Load
                                           : CodeObserver::CutShortBy::Nothing;
    fault_address_ = a.address;
    fault_fetch_ = a.op == BadAccess::Fetch;
    if (fault_fetch_) fault_pc_ = a.address;
}

std::uint32_t Cpu::peripheral_read(std::uint32_t address, unsigned size) {
    place_access(address, size, false);
    const std::uint32_t value = bus_read(address, size);
    end_access(band_or_own(address, size));
    if (irq_watch_) interrupt_after_access();
    return value;
}

void Cpu::peripheral_write(std::uint32_t address, unsigned size, std::uint32_t value) {
    place_access(address, size, true);
    bus_write(address, size, value);
    end_access(band_or_own(address, size));
    if (irq_watch_) interrupt_after_access();
}

std::string Cpu::where(std::uint32_t pc) const {
    const std::string name = image_ ? image_->describe(pc) : hex(pc);
    return name == hex(pc & ~1u) ? name : name + " (" + hex(pc) + ")";
}

bool Cpu::take_exception(unsigned number, std::uint32_t return_pc, const std::function<std::string()>& cause) {
    if (!exceptions_->enter(number, return_pc, cause)) {
        last_fault_ = exceptions_->lockup_reason();
        return false;
    }
    forget_flow();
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

    set_stop(until);
    end_asked_ = false;
    bool stepped = false;  // a step's instruction ran, or the exception it led to was entered
    for (;;) {
        const std::uint32_t pc = reg(Reg::PC);
        // A step always runs its instruction; after it, nothing more.
        if (stepping_ && stepped) return {StopReason::Stepped, pc, {}, ipsr()};
        if (!stepping_) {
            if (halt_requested_.exchange(false, std::memory_order_relaxed)) return {StopReason::Halted, pc, {}, ipsr()};
            if ((breakpoint && pc == (*breakpoint & ~1u)) || breakpoints_.contains(pc))
                return {StopReason::Breakpoint, pc, {}, ipsr()};
            if (time_.now() >= stop_at_) return {StopReason::TimeReached, pc, {}};
        }
        if (irq_watch_ && !irq_hook_) follow_for_interrupts();
        if (sleep_ != Sleep::Awake) {
            const bool woken = exceptions_->wakes_from_wfi() || (sleep_ == Sleep::Wfe && exceptions_->take_event());
            if (!woken) {
                // Straight to the next event (or the end of the run), which may wake it.
                const Fine next = std::min(time_.next_due_fine(), to_fine(stop_at_));
                const std::string what =
                    std::string("core asleep in ") + (sleep_ == Sleep::Wfe ? "WFE" : "WFI") + " before " + where(pc);
                const bool event_may_come =
                    sleep_ == Sleep::Wfe && (exceptions_->sev_on_pend() || exceptions_->external_events_armed());
                if (!exceptions_->may_interrupt() && !event_may_come)
                    diag_.once("asleep:" + hex(pc),
                               what + " with no interrupt enabled that could wake it: it sleeps until the run ends");
                if (next == kNever) return {StopReason::Parked, pc, what + ", with nothing to wake it", ipsr()};
                time_.advance_to_fine(next);
                continue;
            }
            sleep_ = Sleep::Awake;
        }
        // An exception that can be taken is, before the instruction at the PC
        // (a step that takes one ends at its handler).
        if (irq_watch_) {
            if (const unsigned number = exceptions_->takeable()) {
                if (!take_exception(number, pc,
                                    [&] { return "exception " + std::to_string(number) + " taken at " + where(pc); }))
                    return {StopReason::Lockup, pc, "core locked up: " + last_fault_, ipsr()};
                if (stepping_) stepped = true;
                continue;
            }
        }

        time_up_ = false;
        pending_ = Pending::None;
        fault_.clear();
        running_ = nullptr;
        watch_hit_.reset();
        update_attention();
        step_started_ = false;
        stop_asked_at_.reset();
        fault_cut_ = CodeObserver::CutShortBy::Nothing;
        std::string cause;
        std::optional<Fault> fault;  // what the fault status registers are to say
        Engine::Outcome outcome;
        std::uint64_t ran_before = instructions_;
        if (execute_never(pc)) {
            // Reached by reset or a vector, not by a branch (a branch there
            // is an exception return, seen while running): the system
            // region never executes.
            cause = "instruction fetch from execute-never address " + hex(pc);
            fault = Fault{Fault::ExecuteNever};
        } else if (!exceptions_->thumb()) {
            // EPSR.T clear (a vector without bit 0, a return to such a
            // frame): the instruction does not run (INVSTATE).
            cause = "instruction run with the Thumb bit clear (INVSTATE)";
            fault = Fault{Fault::InvalidState};
        } else {
            ran_before = instructions_;
            in_engine_ = true;
            outcome = engine_->run(pc);
            in_engine_ = false;
        }
        if (step_started_) stepped = true;
        const std::uint32_t now_pc = reg(Reg::PC);
        if (code_observer_) {
            if (!fault_.empty())
                code_observer_->engine_stopped(fault_cut_, fault_address_);
            else if (stop_asked_at_ && stopped_inside_block(*stop_asked_at_, now_pc))
                code_observer_->engine_stopped(CodeObserver::CutShortBy::Stop, now_pc);
            else
                code_observer_->engine_stopped(CodeObserver::CutShortBy::Nothing, fault_address_);
        }
        std::uint32_t fault_pc = now_pc;
        if (!exact_wanted_.empty()) {
            exact_ranges_.insert(exact_ranges_.end(), exact_wanted_.begin(), exact_wanted_.end());
            exact_wanted_.clear();
            follow_flash_spans();
        }

        // Charge what ran of the last block entered: up to a faulting
        // instruction or the one a hook stopped before, else all of it.
        if (!fault_.empty())
            settle_before(fault_pc_);
        else if (outcome.kind != Engine::Outcome::Stopped || pending_ == Pending::Breakpoint ||
                 pending_ == Pending::Unknown)
            settle_before(now_pc);
        else if (stop_asked_at_)
            settle_asked_stop(*stop_asked_at_, now_pc);
        else
            settle(now_pc);

        if (watch_hit_ && (pending_ == Pending::None || pending_ == Pending::Interrupt) && fault_.empty() &&
            outcome.kind == Engine::Outcome::Stopped) {
            RunResult hit{StopReason::Watched, now_pc, {}, ipsr()};
            hit.watch = watch_hit_;
            hit.watch_address = watch_hit_address_;
            hit.watch_value = watch_hit_value_;
            return hit;
        }

        switch (pending_) {
            case Pending::Svc:
                if (!take_exception(exc::kSvc, now_pc, [&] { return "SVC at " + where(now_pc - 2); }))
                    return {StopReason::Lockup, now_pc, "core locked up: " + last_fault_, ipsr()};
                continue;
            case Pending::ExceptionReturn: {
                // The engine holds the value branched to with bit 0 clear.
                const std::uint32_t exc_return = now_pc | 1u;
                copy_flow_last();
                const std::uint32_t branch = flow_known_ ? flow_last_.address : now_pc;
                forget_flow();
                if (ipsr() == 0) {
                    // In Thread mode it is an ordinary branch, into a region that never executes.
                    cause = "branch to invalid address " + hex(now_pc);
                    fault = Fault{Fault::ExecuteNever};
                    break;
                }
                if (exceptions_->exception_return(exc_return)) {
                    // SLEEPONEXIT: back in Thread mode, the core sleeps as in WFI.
                    if (ipsr() == 0 && exceptions_->sleep_on_exit()) sleep_ = Sleep::Wfi;
                    continue;
                }
                // A value no entry left here (INVPC): the fault is the branch's.
                cause = "exception return to " + hex(exc_return) + ", which no exception entry left there (INVPC)";
                fault_pc = branch;
                fault = Fault{Fault::InvalidReturn};
                break;
            }
            case Pending::Breakpoint:
                cause = "BKPT instruction with no debugger attached";
                fault = Fault{Fault::Breakpoint};
                break;
            case Pending::Unknown: cause = "unhandled core exception"; break;
            case Pending::Interrupt:  // taken at the loop's head
            case Pending::None: break;
        }
        if (cause.empty() && !fault_.empty()) {
            cause = fault_;
            fault_pc = fault_pc_;
            fault = !fault_fetch_                   ? Fault{Fault::DataBus, fault_address_}
                    : execute_never(fault_address_) ? Fault{Fault::ExecuteNever}
                                                    : Fault{Fault::FetchBus};
        }
        if (cause.empty() && outcome.kind == Engine::Outcome::UndefinedInstruction && hint_before(now_pc, 0xBF20)) {
            // WFE (which the engine refuses, its PC past it): the event
            // register taken, or sleep until an event.
            if (!exceptions_->take_event()) sleep_ = Sleep::Wfe;
            if (stepping_) stepped = true;
            continue;
        }
        if (cause.empty() && outcome.kind == Engine::Outcome::UndefinedInstruction) {
            // A branch to an even address leaves the engine in ARM state,
            // where it can run nothing: on the core, EPSR.T is clear (INVSTATE).
            const bool thumb = reg(Reg::XPSR) & (1u << 24);
            cause = thumb ? "undefined instruction" : "instruction run with the Thumb bit clear (INVSTATE)";
            fault = Fault{thumb ? Fault::UndefinedInstruction : Fault::InvalidState};
        }
        if (cause.empty() && outcome.kind == Engine::Outcome::Failed) cause = outcome.error;
        if (!cause.empty() && stepping_ && stepped && fault_fetch_ && cause == fault_) {
            // The stepped instruction branched (or ran on) to where nothing
            // can be fetched: as on the core, its step ends there, and the
            // fetch and its fault belong to the next instruction.
            set_reg(Reg::PC, fault_pc);
            return {StopReason::Stepped, fault_pc, {}, ipsr()};
        }
        if (!cause.empty()) {
            const std::string full = cause + " at PC " + where(fault_pc);
            const unsigned active = ipsr();
            last_fault_ = full;
            const bool taken = fault ? exceptions_->fault(*fault, fault_pc, full)
                                     : exceptions_->enter(exc::kHardFault, fault_pc, full);
            if (!taken) {
                last_fault_ = exceptions_->lockup_reason();
                std::string text = "core locked up: " + last_fault_;
                if (active) text += " while in the handler of exception " + std::to_string(active);
                return {StopReason::Lockup, fault_pc, text, active};
            }
            forget_flow();
            stepped = true;  // a step that faults ends at the handler's entry
            if (stop_on_fault_) return {StopReason::Fault, reg(Reg::PC), full, ipsr()};
            continue;
        }

        // WFI ends the engine's run just past it.
        if (outcome.kind == Engine::Outcome::Stopped && pending_ == Pending::None && !time_up_ && !stop_asked_at_ &&
            instructions_ != ran_before) {
            copy_flow_last();
            if (flow_known_ && flow_last_.address + flow_last_.size == now_pc && hint_before(now_pc, 0xBF30))
                sleep_ = Sleep::Wfi;
        }
        if (stepping_) continue;
        if (now_pc == MemoryMap::kReturnTrap) return {StopReason::Returned, now_pc, {}};
        if ((breakpoint && now_pc == (*breakpoint & ~1u)) || breakpoints_.contains(now_pc))
            return {StopReason::Breakpoint, now_pc, {}, ipsr()};
        if (std::binary_search(park_addresses_.begin(), park_addresses_.end(), now_pc)) {
            // A branch to itself that an interrupt can still leave runs on to it.
            if (exceptions_->may_interrupt() && run_parked(now_pc)) continue;
            std::string text = "core parked in " + where(now_pc);
            if (ipsr()) text += ", handling exception " + std::to_string(ipsr());
            if (!last_fault_.empty()) text += ", after a HardFault: " + last_fault_;
            if (code_observer_) code_observer_->parked_at(now_pc);
            return {StopReason::Parked, now_pc, text, ipsr()};
        }
        // Otherwise the time slice ended; the loop head decides.
    }
}

bool Cpu::run_parked(std::uint32_t pc) {
    // Its rounds run up to the first that starts at or after the next event
    // (or the end of the run): where that pends an exception that can be
    // taken, the loop's head takes it.
    const Fine next = std::min(time_.next_due_fine(), to_fine(stop_at_));
    if (next == kNever) return false;
    const std::uint8_t* code = &flash_[pc - map_.flash.base];
    const std::uint32_t size = (code[0] | code[1] << 8) == 0xE7FE ? 2 : 4;
    const Fine round = std::max<Fine>(cycles::analyse(pc, code, size, 0, flash_timing_).cycles, 1) * period_;
    const Fine now = time_.now_fine();
    const Fine rounds = next > now ? (next - now + round - 1) / round : 0;
    time_.advance_to_fine(now + rounds * round);
    instructions_ += rounds;
    forget_flow();
    return true;
}

std::uint32_t Cpu::call(std::uint32_t address, const std::vector<std::uint32_t>& args, Cycles limit) {
    if (args.size() > 4) throw SimError("a call takes at most four arguments");
    constexpr Reg kSaved[] = {Reg::R0, Reg::R1,  Reg::R2,  Reg::R3,  Reg::R4, Reg::R5, Reg::R6, Reg::R7,  Reg::R8,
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
