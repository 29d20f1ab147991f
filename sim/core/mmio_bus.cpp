/*
 * Routes each peripheral access to the model whose address range holds it, and gives 0 where no
 * model answers or the block's clock gate is closed. Reads, writes, peeks and repeat reads share
 * one lookup, then hand the model a word-aligned offset and shift the bytes into place. Reads and
 * writes also tell the observers and keep a small record of consecutive unmodelled reads, from
 * which the endless-wait message is built. Peeks and repeat reads leave that record alone.
 */
#include "core/mmio_bus.h"

#include <stdexcept>

#include "core/format.h"

namespace tw {

void MmioBus::add(Peripheral& model, ClockGate clock_enabled) {
    // Subtracts instead of adding base and size, so a block near the top of the address space
    // cannot wrap past the check. The size test comes first because it keeps the last subtraction
    // from going below zero.
    const auto within = [&model](const MemoryRegion& area) {
        return model.base() >= area.base && model.size() <= area.size &&
               model.base() - area.base <= area.size - model.size();
    };
    if (!within(window_) && !within(system_))
        throw std::logic_error(model.name() + " lies outside the peripheral area");
    slots_[model.base()] = Slot{&model, std::move(clock_enabled)};
    last_ = nullptr;
}

// The unsigned difference tests both ends at once, since an address below the base wraps to a huge
// offset. With blocks of 0x400 bytes at 0x1000 and 0x2000, address 0x1404 steps back to the first,
// finds offset 0x404 and yields null.
const MmioBus::Slot* MmioBus::find(std::uint32_t address) const {
    if (last_ && address - last_->model->base() < last_->model->size()) return last_;
    auto it = slots_.upper_bound(address);
    if (it == slots_.begin()) return nullptr;
    --it;
    const auto& slot = it->second;
    if (address - slot.model->base() >= slot.model->size()) return nullptr;
    last_ = &slot;
    return &slot;
}

std::uint32_t MmioBus::read(std::uint32_t address, unsigned size) {
    const Slot* slot = find(address);
    std::uint32_t value = 0;
    if (!slot) {
        unmodelled(address, false);
        note_unmodelled_read(address);
    } else if (!slot->gate || slot->gate()) {
        const std::uint32_t offset = address - slot->model->base();
        // A count that moves during the model's read means the model itself reported something
        // unmodelled, so the read extends the wait although a block answered.
        const std::uint64_t unmodelled_before = diag_.unmodelled_accesses();
        const std::uint32_t word = slot->model->read(offset & ~3u);
        const unsigned shift = (offset & 3u) * 8;
        value = word >> shift;
        // A halfword at offset 6 reads the word at 4, shifts by 16 and keeps 0xFFFF. Size 4 skips
        // the mask, as shifting a 32-bit 1 by 32 is undefined.
        if (size < 4) value &= (1u << (size * 8)) - 1;
        if (diag_.unmodelled_accesses() != unmodelled_before)
            note_unmodelled_read(address);
        else
            wait_.reads = 0;
    } else {
        wait_.reads = 0;
    }
    notify(address, value, size, false);
    return value;
}

std::uint32_t MmioBus::peek(std::uint32_t address, unsigned size) const {
    const Slot* slot = find(address);
    if (!slot || (slot->gate && !slot->gate())) return 0;
    const std::uint32_t offset = address - slot->model->base();
    std::uint32_t value = slot->model->peek(offset & ~3u) >> ((offset & 3u) * 8);
    if (size < 4) value &= (1u << (size * 8)) - 1;
    return value;
}

std::optional<std::uint32_t> MmioBus::repeat_read(std::uint32_t address, unsigned size) const {
    const Slot* slot = find(address);
    if (!slot) return std::nullopt;
    // A closed gate is a firm answer of 0, unlike the nullopt for an address with no model.
    if (slot->gate && !slot->gate()) return 0;
    const std::uint32_t offset = address - slot->model->base();
    const std::optional<std::uint32_t> word = slot->model->repeat_read(offset & ~3u);
    if (!word) return std::nullopt;
    std::uint32_t value = *word >> ((offset & 3u) * 8);
    if (size < 4) value &= (1u << (size * 8)) - 1;
    return value;
}

void MmioBus::write(std::uint32_t address, unsigned size, std::uint32_t value) {
    // Masking first keeps stray high bits out of neighbouring lanes: byte 0xAB at offset 1 reaches
    // the model as 0xAB00.
    if (size < 4) value &= (1u << (size * 8)) - 1;
    wait_.reads = 0;
    // Observers hear of a write before the model acts on it, and even when it is then ignored.
    notify(address, value, size, true);
    const Slot* slot = find(address);
    if (!slot) {
        unmodelled(address, true);
        return;
    }
    if (slot->gate && !slot->gate()) return;
    const std::uint32_t offset = address - slot->model->base();
    // The peripheral buses latch a whole word: a narrow store fills its own
    // lanes and leaves the others 0.
    slot->model->write(offset & ~3u, value << ((offset & 3u) * 8));
}

void MmioBus::notify(std::uint32_t address, std::uint32_t value, unsigned size, bool write) {
    if (observers_.empty()) return;
    const RegisterAccess access{address, value, size, write, pc_ ? pc_().value_or(0) : 0, time_.now()};
    observers_.notify(access);
}

void MmioBus::unmodelled(std::uint32_t address, bool write) {
    const std::optional<std::uint32_t> pc = access_pc();
    const std::string by = pc ? "at PC " + hex(*pc) : "by the debugger, not the firmware,";
    const std::string what =
        std::string(write ? "write to " : "read from ") + "unmodelled peripheral address " + hex(address);
    const AbsentBlock* block = nullptr;
    for (const AbsentBlock& b : absent_)
        if (b.area.contains(address)) block = &b;
    const std::string named =
        block ? std::string(block->name) + ", offset " + hex(address - block->area.base) + ", is not modelled" : "";
    // The key holds only the address, so reads and writes there share it whatever their PC.
    diag_.unmodelled("unmodelled:" + hex(address),
                     what + " " + by + " (reads 0, writes ignored)" + (block ? ": " + named : ""), what,
                     "the emulator models no block there" + (block ? " (" + named + ")" : ""));
}

std::string MmioBus::describe(std::uint32_t address) const {
    if (const Slot* slot = find(address))
        return slot->model->name() + "'s offset " + hex(address - slot->model->base()) + " (" + hex(address) + ")";
    for (const AbsentBlock& b : absent_)
        if (b.area.contains(address))
            return "unmodelled peripheral address " + hex(address) + " (" + std::string(b.name) + ", offset " +
                   hex(address - b.area.base) + ")";
    return "unmodelled peripheral address " + hex(address);
}

void MmioBus::note_unmodelled_read(std::uint32_t address) {
    const std::optional<std::uint32_t> pc = access_pc();
    if (!pc) return;  // a debugger's
    if (wait_.reads > 0 && wait_.address == address && wait_.pc == *pc) {
        // Stops at 2, which is all unmodelled_wait asks for, while the time of the first read is
        // kept.
        if (wait_.reads < 2) ++wait_.reads;
        return;
    }
    wait_ = {address, *pc, time_.now(), 1};
}

namespace {
// Board time in seconds, exact to the nanosecond (a cycle is 125 ns).
std::string seconds_text(Cycles t) {
    // Guarantees a whole number of nanoseconds per cycle. One cycle gives "125", padded to
    // "0.000000125 s".
    static_assert(1'000'000'000 % kCoreHz == 0);
    std::string fraction = std::to_string(t % kCoreHz * (1'000'000'000 / kCoreHz));
    fraction.insert(0, 9 - fraction.size(), '0');
    return std::to_string(t / kCoreHz) + "." + fraction + " s";
}
}  // namespace

std::optional<std::string> MmioBus::unmodelled_wait() const {
    if (wait_.reads < 2) return std::nullopt;
    return "the core has been reading " + describe(wait_.address) + " at PC " + hex(wait_.pc) + " since board time " +
           seconds_text(wait_.since) +
           " with no other peripheral access: what the emulator does not model never "
           "changes, so such a wait never ends";
}

}  // namespace tw
