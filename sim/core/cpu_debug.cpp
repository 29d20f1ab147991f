// The core's debugging side: breakpoints, watchpoints, single steps, and
// reads of memory that change nothing.
#include <algorithm>
#include <iterator>

#include "core/cpu.h"
#include "core/format.h"

namespace tw {

namespace {

bool overlaps(const Watchpoint& w, std::uint64_t address, std::uint64_t size) {
    return address < std::uint64_t{w.address} + w.length && w.address < address + size;
}

bool kind_matches(WatchKind kind, bool write) {
    return kind == WatchKind::Access || (kind == WatchKind::Write) == write;
}

bool same(const Watchpoint& a, const Watchpoint& b) {
    return a.address == b.address && a.length == b.length && a.kind == b.kind;
}

}  // namespace

void Cpu::add_breakpoint(std::uint32_t address) {
    address &= ~1u;
    if (!breakpoints_.insert(address).second) return;
    update_exits(std::nullopt);
    // Exits are compiled into translated blocks.
    engine_->drop_translations(address, address + 4);
}

void Cpu::remove_breakpoint(std::uint32_t address) {
    address &= ~1u;
    if (breakpoints_.erase(address) == 0) return;
    update_exits(std::nullopt);
    engine_->drop_translations(address, address + 4);
}

void Cpu::set_breakpoints(const std::set<std::uint32_t>& addresses) {
    std::set<std::uint32_t> wanted;
    for (const std::uint32_t a : addresses) wanted.insert(wanted.end(), a & ~1u);
    if (wanted == breakpoints_) return;
    std::vector<std::uint32_t> changed;
    std::set_symmetric_difference(wanted.begin(), wanted.end(), breakpoints_.begin(), breakpoints_.end(),
                                  std::back_inserter(changed));
    breakpoints_ = std::move(wanted);
    update_exits(std::nullopt);
    for (const std::uint32_t a : changed) engine_->drop_translations(a, a + 4);
}

RunResult Cpu::step() {
    if (!image_) throw SimError("no image loaded");
    const std::uint32_t pc = reg(Reg::PC);
    // An exit at the PC (a breakpoint, a branch to itself) would stop the
    // engine before the instruction; leave it out for this one step.
    skip_exit_ = pc;
    update_exits(std::nullopt);
    engine_->drop_translations(pc, pc + 4);
    add_debug_hook();
    stepping_ = true;
    update_attention();
    struct Restore {
        Cpu& cpu;
        std::uint32_t pc;
        ~Restore() {
            cpu.stepping_ = false;
            cpu.update_attention();
            cpu.skip_exit_.reset();
            cpu.update_exits(std::nullopt);
            cpu.engine_->drop_translations(pc, pc + 4);
        }
    } restore{*this, pc};
    // The instruction is charged as in any run: the part of its block up
    // to the instruction the hook stops before (see settle_before).
    return run(kNever);
}

void Cpu::add_watchpoint(const Watchpoint& watch) {
    if (watch.length == 0) throw SimError("a watchpoint needs at least one byte");
    if (std::any_of(watches_.begin(), watches_.end(), [&](const Watchpoint& w) { return same(w, watch); })) return;
    watches_.push_back(watch);
    rebuild_watch_hooks();
}

void Cpu::remove_watchpoint(const Watchpoint& watch) {
    const auto before = watches_.size();
    std::erase_if(watches_, [&](const Watchpoint& w) { return same(w, watch); });
    if (watches_.size() != before) rebuild_watch_hooks();
}

void Cpu::rebuild_watch_hooks() {
    if (ram_watch_hook_) {
        engine_->remove_hook(ram_watch_hook_);
        ram_watch_hook_ = 0;
    }
    std::uint64_t low = ~std::uint64_t{0}, high = 0;
    bool peripheral = false;
    for (const auto& w : watches_) {
        if (on_bus(w.address, w.length)) {
            peripheral = true;
        } else {
            low = std::min<std::uint64_t>(low, w.address);
            high = std::max<std::uint64_t>(high, std::uint64_t{w.address} + w.length - 1);
        }
    }
    // The engine matches a memory hook's range against where an access
    // begins: one of up to a word that begins below the range and reaches
    // into it must be reported too (memory_access keeps only those that
    // overlap a watch).
    constexpr std::uint64_t kReachBelow = 3;
    if (low <= high)
        ram_watch_hook_ = engine_->watch_memory(static_cast<std::uint32_t>(low >= kReachBelow ? low - kReachBelow : 0),
                                                static_cast<std::uint32_t>(high));
    // Translated loads only call memory hooks that existed when translated.
    drop_translations();

    if (peripheral && !mmio_watch_observer_) {
        mmio_watch_observer_ = mmio_.add_observer([this](const RegisterAccess& a) {
            for (const auto& w : watches_)
                if (overlaps(w, a.address, a.size) && kind_matches(w.kind, a.write))
                    return watch_hit(a.address, a.size, a.write, a.value);
        });
    } else if (!peripheral && mmio_watch_observer_) {
        mmio_.remove_observer(mmio_watch_observer_);
        mmio_watch_observer_ = 0;
    }

    // A stop asked for from a memory hook would leave the engine's PC on the
    // accessing instruction, done though it is. The instruction hook of the
    // next one stops with the PC exact, before that instruction runs.
    if (!watches_.empty()) add_debug_hook();
}

void Cpu::add_debug_hook() {
    if (debug_hook_) return;
    debug_hook_ = engine_->hook_code(CodeHook::Debug, 0, 0);
    // Instruction hooks are compiled into translated code: translate afresh.
    drop_translations();
}

void Cpu::release_debug_hook() {
    if (!debug_hook_ || !watches_.empty()) return;
    engine_->remove_hook(debug_hook_);
    debug_hook_ = 0;
    drop_translations();
}

void Cpu::set_step_range(std::optional<std::pair<std::uint32_t, std::uint32_t>> range) {
    for (const Engine::Hook hook : range_hooks_) engine_->remove_hook(hook);
    range_hooks_.clear();
    range_left_ = false;
    step_range_ = range;
    if (range) {
        // Only what lies outside the range is hooked: the range's own code
        // runs as in any run.
        if (range->first != 0) range_hooks_.push_back(engine_->hook_code(CodeHook::Debug, 0, range->first));
        if (range->second != 0) range_hooks_.push_back(engine_->hook_code(CodeHook::Debug, range->second, 0));
    }
    // Hooks are compiled into translated code.
    drop_translations();
}

void Cpu::debug_instruction(std::uint32_t address) {
    if (step_range_ && !range_left_ && (address < step_range_->first || address >= step_range_->second)) {
        // The run ends before this instruction, as a halt would end it.
        range_left_ = true;
        request_halt();
        if (!stop_asked_at_) stop_asked_at_ = address;
        engine_->stop();
        return;
    }
    // A stop asked for here comes before this instruction runs, with the
    // engine's PC exact; inside an IT block it comes once the IT block is
    // done (the engine runs it as one). run() charges what ran.
    if (debug_stop_wanted()) {
        if (!stop_asked_at_) stop_asked_at_ = address;
        engine_->stop();
    } else if (stepping_) {
        step_started_ = true;
    }
}

void Cpu::memory_access(bool write, std::uint32_t address, unsigned size, std::uint32_t value) {
    for (const auto& w : watches_)
        if (overlaps(w, address, size) && kind_matches(w.kind, write)) return watch_hit(address, size, write, value);
}

void Cpu::watch_hit(std::uint32_t address, unsigned size, bool write, std::uint32_t value) {
    // Accesses made by the host (a test, a debugger) are not the core's.
    if (!in_engine_ || watch_hit_) return;
    for (const auto& w : watches_) {
        if (overlaps(w, address, size) && kind_matches(w.kind, write)) {
            watch_hit_ = w;
            update_attention();
            watch_hit_address_ = std::max(address, w.address);
            watch_hit_value_ = value;
            return;
        }
    }
}

std::vector<std::uint8_t> Cpu::peek_memory(std::uint32_t address, std::size_t size) const {
    std::vector<std::uint8_t> out(size);
    if (size == 0) return out;
    if (on_bus(address, size)) {
        for (std::size_t i = 0; i < size; ++i)
            out[i] = static_cast<std::uint8_t>(bus_peek(static_cast<std::uint32_t>(address + i), 1));
        return out;
    }
    if (std::uint64_t{address} + size <= (std::uint64_t{1} << 32) && engine_->read(address, out.data(), size))
        return out;
    throw SimError("nothing is mapped at " + hex(address) + " (" + std::to_string(size) + " bytes)");
}

void Cpu::flash_rewritten() {
    forget_code();
    scan_park_addresses();
    update_exits(std::nullopt);
}

}  // namespace tw
