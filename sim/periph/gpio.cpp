#include "periph/gpio.h"

#include <bit>
#include <stdexcept>
#include <string>

namespace tw {

namespace {
using enum Access;

// CNFy[1:0] and MODEy[1:0] for pins 0..7 (CRL) or 8..15 (CRH).
constexpr FieldList config_fields(unsigned first) {
    constexpr std::string_view kModes[] = {"MODE0",  "MODE1",  "MODE2",  "MODE3", "MODE4",  "MODE5",
                                           "MODE6",  "MODE7",  "MODE8",  "MODE9", "MODE10", "MODE11",
                                           "MODE12", "MODE13", "MODE14", "MODE15"};
    constexpr std::string_view kCnfs[] = {"CNF0", "CNF1", "CNF2",  "CNF3",  "CNF4",  "CNF5",  "CNF6",  "CNF7",
                                          "CNF8", "CNF9", "CNF10", "CNF11", "CNF12", "CNF13", "CNF14", "CNF15"};
    FieldList list;
    for (unsigned pin = 0; pin < 8; ++pin) {
        list.items[list.count++] = {kModes[first + pin], pin * 4, 2, rw};
        list.items[list.count++] = {kCnfs[first + pin], pin * 4 + 2, 2, rw};
    }
    return list;
}

constexpr Register kTable[] = {
    // Every pin a floating input after reset.
    {"CRL", 0x00, 0x44444444, config_fields(0)},
    {"CRH", 0x04, 0x44444444, config_fields(8)},
    {"IDR", 0x08, 0x00000000, {{"IDR", 0, 16, r}}},
    {"ODR", 0x0C, 0x00000000, {{"ODR", 0, 16, rw}}},
    {"BSRR", 0x10, 0x00000000, {{"BS", 0, 16, w}, {"BR", 16, 16, w}}},
    {"BRR", 0x14, 0x00000000, {{"BR", 0, 16, w}}},
    // LCKK changes only by the key sequence (the model's hooks).
    {"LCKR", 0x18, 0x00000000, {{"LCK", 0, 16, rw}, {"LCKK", 16, 1, r}}},
};

constexpr std::uint32_t kLckk = 1u << 16;
static_assert(field_mask(kTable, Gpio::LCKR, "LCKK") == kLckk);

// The CRL (pins 0-7) or CRH (8-15) bits of the pins in `pins`.
constexpr std::uint32_t config_mask(std::uint32_t pins, bool high) {
    std::uint32_t mask = 0;
    for (unsigned k = 0; k < 8; ++k)
        if ((pins >> (k + (high ? 8 : 0))) & 1u) mask |= 0xFu << (k * 4);
    return mask;
}
}  // namespace

const std::span<const Register> Gpio::kRegisters{kTable};

Gpio::Gpio(char port, std::uint32_t base, Diagnostics& diag)
    : RegisterBlock(std::string("GPIO") + port, base, 0x400, kTable, diag), diag_(diag) {
    for (const std::uint32_t config : {CRL, CRH})
        regs_.on_write(config, [this, config](std::uint32_t, std::uint32_t before) {
            keep_locked(config, before);
            outputs_written();
        });
    regs_.on_write(ODR, [this](std::uint32_t, std::uint32_t) { outputs_written(); });
    regs_.on_write(LCKR, [this](std::uint32_t value, std::uint32_t before) {
        if (before & kLckk)
            regs_.set(LCKR, before);  // locked until reset: LCK no longer takes writes
        else
            lock_key_written(value);
    });
    // The read after the sequence's three writes locks (it still reads LCKK
    // 0); a read in the middle of the sequence breaks it.
    regs_.on_read(LCKR, [this](std::uint32_t value) {
        if (lock_step_ == 3) regs_.set_bits(LCKR, kLckk);
        lock_step_ = 0;
        return value;
    });
    // Set wins over reset when both bits of a pin are written 1.
    regs_.on_write(BSRR, [this](std::uint32_t value, std::uint32_t) {
        regs_.set(ODR, (regs_.get(ODR) & ~(value >> 16)) | (value & 0xFFFFu));
        outputs_written();
    });
    regs_.on_write(BRR, [this](std::uint32_t value, std::uint32_t) {
        regs_.clear_bits(ODR, value & 0xFFFFu);
        outputs_written();
    });
    // Pins on a shared line read it as it is at the moment of the read.
    regs_.on_read(IDR, [this](std::uint32_t value) {
        if (!on_line_) return value;
        regs_.set(IDR, idr_now());
        return regs_.get(IDR);
    });
    reset_state();
}

void Gpio::reset_state() {
    lock_step_ = 0;
    lock_bits_ = 0;
    outputs_written();
}

std::uint16_t Gpio::locked() const {
    const std::uint32_t lckr = regs_.get(LCKR);
    return (lckr & kLckk) ? static_cast<std::uint16_t>(lckr) : 0;
}

void Gpio::keep_locked(std::uint32_t offset, std::uint32_t before) {
    const std::uint32_t mask = config_mask(locked(), offset == CRH);
    if (mask) regs_.set(offset, (regs_.get(offset) & ~mask) | (before & mask));
}

void Gpio::lock_key_written(std::uint32_t value) {
    const bool key = value & kLckk;
    const std::uint32_t bits = value & 0xFFFFu;
    const bool same = bits == lock_bits_;
    // 1, then 0, then 1, with the same LCK bits each time; a 1 out of turn
    // begins the sequence afresh.
    if (lock_step_ == 1 && !key && same)
        lock_step_ = 2;
    else if (lock_step_ == 2 && key && same)
        lock_step_ = 3;
    else
        lock_step_ = key ? 1 : 0;
    lock_bits_ = bits;
}

void Gpio::outputs_written() {
    outputs_changed_.emit();
    update_idr();
}

bool Gpio::pulls_low(unsigned pin) const {
    return mode(pin) != 0 && !(cnf(pin) & 2u) && !((regs_.get(ODR) >> pin) & 1u);
}

void Gpio::connect_line(unsigned pin, std::function<bool()> level) {
    if (lines_.at(pin)) throw std::logic_error(name() + ": pin " + std::to_string(pin) + " is on a line already");
    lines_[pin] = std::move(level);
}

void Gpio::set_on_line(unsigned pin, bool on) {
    const std::uint32_t bit = 1u << pin;
    if (on == on_line(pin) || (on && !lines_.at(pin))) return;
    on_line_ ^= bit;
    update_idr();
}

void Gpio::line_changed(unsigned pin, bool high) {
    const std::uint32_t bit = 1u << pin;
    if (!(on_line_ & bit) || (high && config(pin) != 0) == ((levels_ & bit) != 0)) return;
    levels_ ^= bit;
    regs_.set(IDR, regs_.get(IDR) ^ bit);
    input_changed_.emit(static_cast<std::uint16_t>(bit));
}

void Gpio::set_input_level(unsigned pin, bool high) {
    driven_ |= 1u << pin;
    if (high)
        inputs_ |= 1u << pin;
    else
        inputs_ &= ~(1u << pin);
    update_idr();
}

void Gpio::drive_alternate(unsigned pin, bool high) {
    alternate_driven_ |= 1u << pin;
    alternate_ = high ? alternate_ | (1u << pin) : alternate_ & ~(1u << pin);
    update_idr();
}

void Gpio::release_alternate(unsigned pin) {
    alternate_driven_ &= ~(1u << pin);
    alternate_ &= ~(1u << pin);
    update_idr();
}

void Gpio::release_input(unsigned pin) {
    driven_ &= ~(1u << pin);
    inputs_ &= ~(1u << pin);
    update_idr();
}

bool Gpio::level(unsigned pin) const {
    const bool odr = (regs_.get(ODR) >> pin) & 1u;
    const bool driven = (driven_ >> pin) & 1u;
    // A floating pin nobody drives reads 0 here (on the board: whatever it picks up).
    const bool on_line = (on_line_ >> pin) & 1u;
    const bool outside = on_line ? lines_[pin]() : ((inputs_ >> pin) & 1u) != 0;
    if (mode(pin) == 0) {
        switch (cnf(pin)) {
            case 0: return false;                              // analog: the Schmitt trigger is off, IDR reads 0
            case 2: return driven || on_line ? outside : odr;  // pull-up (ODR 1) or pull-down (ODR 0)
            default: return outside;                           // floating
        }
    }
    const bool alternate = (alternate_ >> pin) & 1u;
    const bool by_peripheral = !on_line && ((alternate_driven_ >> pin) & 1u);
    switch (cnf(pin)) {
        case 0: return on_line ? outside : odr;  // push-pull: a line held low by another wins
        case 1:
            return odr && outside;  // general-purpose open-drain: 1 releases the pin
        // Alternate function: the peripheral's signal where one drives the
        // pin here (a timer channel); open-drain, its 1 releases the pin.
        case 2: return by_peripheral ? alternate : outside;
        default: return by_peripheral ? alternate && outside : outside;
    }
}

std::uint32_t Gpio::idr_now() const {
    std::uint32_t idr = regs_.get(IDR) & ~on_line_;
    for (std::uint32_t pins = on_line_; pins; pins &= pins - 1) {
        const unsigned pin = static_cast<unsigned>(std::countr_zero(pins));
        idr |= static_cast<std::uint32_t>(level(pin)) << pin;
    }
    return idr;
}

std::optional<std::uint32_t> Gpio::repeat_read(std::uint32_t offset) const {
    switch (offset) {
        case IDR: return idr_now();
        case CRL:
        case CRH:
        case ODR: return regs_.get(offset);
        default: return std::nullopt;
    }
}

void Gpio::update_idr() {
    std::uint32_t idr = 0;
    for (unsigned pin = 0; pin < 16; ++pin) idr |= static_cast<std::uint32_t>(level(pin)) << pin;
    regs_.set(IDR, idr);
    if (driven_) report_conflicts();
    const auto changed = static_cast<std::uint16_t>(idr ^ levels_);
    levels_ = idr;
    if (changed) input_changed_.emit(changed);
}

void Gpio::report_conflicts() {
    for (unsigned pin = 0; pin < 16; ++pin) {
        const std::uint32_t bit = 1u << pin;
        // On a shared line the outside is one more driver of it, as the pin's own output is.
        if (!(driven_ & bit) || (conflicts_reported_ & bit) || mode(pin) == 0 || (on_line_ & bit)) continue;
        const bool push_pull = !(cnf(pin) & 1u);
        const bool fights = push_pull || (pulls_low(pin) && (inputs_ & bit));
        if (!fights) continue;
        conflicts_reported_ |= bit;
        const std::string pin_name = "P" + std::string(1, name().back()) + std::to_string(pin);
        diag_.once(name() + "-driven-output:" + std::to_string(pin),
                   pin_name + " is driven from outside while it is " +
                       (push_pull ? "a push-pull output" : "an open-drain output pulling it low") +
                       ": the two fight over the pin");
    }
}

}  // namespace tw
