#include "periph/gpio.h"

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
    {"LCKR",
     0x18,
     0x00000000,
     {{"LCK", 0, 16, rw, "configuration locking is not modelled"},
      {"LCKK", 16, 1, rw, "configuration locking is not modelled"}}},
};
}  // namespace

const std::span<const Register> Gpio::kRegisters{kTable};

Gpio::Gpio(char port, std::uint32_t base, Diagnostics& diag)
    : RegisterBlock(std::string("GPIO") + port, base, 0x400, kTable, diag) {
    const auto update = [this](std::uint32_t, std::uint32_t) { outputs_written(); };
    regs_.on_write(CRL, update);
    regs_.on_write(CRH, update);
    regs_.on_write(ODR, update);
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
        for (const auto& line : lines_) {
            if (!line) continue;
            update_idr();
            return regs_.get(IDR);
        }
        return value;
    });
    reset_state();
}

void Gpio::reset_state() {
    outputs_written();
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
    update_idr();
}

void Gpio::set_input_level(unsigned pin, bool high) {
    driven_ |= 1u << pin;
    if (high)
        inputs_ |= 1u << pin;
    else
        inputs_ &= ~(1u << pin);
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
    const bool on_line = static_cast<bool>(lines_[pin]);
    const bool outside = on_line ? lines_[pin]() : ((inputs_ >> pin) & 1u) != 0;
    if (mode(pin) == 0) {
        switch (cnf(pin)) {
            case 0: return false;                              // analog: the Schmitt trigger is off, IDR reads 0
            case 2: return driven || on_line ? outside : odr;  // pull-up (ODR 1) or pull-down (ODR 0)
            default: return outside;                           // floating
        }
    }
    switch (cnf(pin)) {
        case 0: return on_line ? outside : odr;  // push-pull: a line held low by another wins
        case 1: return odr && outside;           // general-purpose open-drain: 1 releases the pin
        default: return outside;                 // alternate function: the peripheral's signal, not modelled here
    }
}

void Gpio::update_idr() {
    std::uint32_t idr = 0;
    for (unsigned pin = 0; pin < 16; ++pin) idr |= static_cast<std::uint32_t>(level(pin)) << pin;
    regs_.set(IDR, idr);
}

}  // namespace tw
