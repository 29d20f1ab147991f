#include "core/mmio_bus.h"

#include <stdexcept>

#include "core/format.h"

namespace tw {

void MmioBus::add(Peripheral& model, ClockGate clock_enabled) {
    const auto within = [&model](const MemoryRegion& area) {
        return model.base() >= area.base && model.size() <= area.size &&
               model.base() - area.base <= area.size - model.size();
    };
    if (!within(window_) && !within(system_))
        throw std::logic_error(model.name() + " lies outside the peripheral area");
    slots_[model.base()] = Slot{&model, std::move(clock_enabled)};
    last_ = nullptr;
}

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
    } else if (!slot->gate || slot->gate()) {
        const std::uint32_t offset = address - slot->model->base();
        const std::uint32_t word = slot->model->read(offset & ~3u);
        const unsigned shift = (offset & 3u) * 8;
        value = word >> shift;
        if (size < 4) value &= (1u << (size * 8)) - 1;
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
    if (slot->gate && !slot->gate()) return 0;
    const std::uint32_t offset = address - slot->model->base();
    const std::optional<std::uint32_t> word = slot->model->repeat_read(offset & ~3u);
    if (!word) return std::nullopt;
    std::uint32_t value = *word >> ((offset & 3u) * 8);
    if (size < 4) value &= (1u << (size * 8)) - 1;
    return value;
}

void MmioBus::write(std::uint32_t address, unsigned size, std::uint32_t value) {
    if (size < 4) value &= (1u << (size * 8)) - 1;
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
    diag_.unmodelled("unmodelled:" + hex(address), what + " " + by + " (reads 0, writes ignored)", what,
                     "the emulator models no block there");
}

}  // namespace tw
