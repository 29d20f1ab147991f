// A GPIO port (CRL/CRH pin configuration, input and output data, set/reset
// and lock registers). Other models ask it how a pin is configured.
#pragma once

#include <array>
#include <functional>

#include "core/diagnostics.h"
#include "core/observers.h"
#include "core/registers.h"

namespace tw {

class Gpio : public RegisterBlock {
public:
    enum Offset : std::uint32_t {
        CRL = 0x00,
        CRH = 0x04,
        IDR = 0x08,
        ODR = 0x0C,
        BSRR = 0x10,
        BRR = 0x14,
        LCKR = 0x18
    };

    // The registers as the reference manual lists them.
    static const std::span<const Register> kRegisters;

    Gpio(char port, std::uint32_t base, Diagnostics& diag);

    // MODE bits of the pin: 0 input, 1..3 output at 10, 2, 50 MHz.
    unsigned mode(unsigned pin) const { return config(pin) & 3u; }
    // CNF bits of the pin.
    unsigned cnf(unsigned pin) const { return (config(pin) >> 2) & 3u; }
    // An output pin driven by its peripheral (CNF1 set), push-pull or open-drain.
    bool alternate_output(unsigned pin) const { return mode(pin) != 0 && (cnf(pin) & 2u); }

    // A general-purpose output driving its pin low (open-drain or
    // push-pull with ODR 0). Push-pull 1 is a strong high, which a wired-AND
    // line does not see: any pull low wins.
    bool pulls_low(unsigned pin) const;

    // The level the outside world drives onto a pin, until released.
    void set_input_level(unsigned pin, bool high);
    void release_input(unsigned pin);
    // A pin on a shared line (a bus wire): IDR reads the line's level, from
    // `level`, at each read. The pin's own output is part of that level.
    // A pin is on one line: a second is refused (std::logic_error).
    void connect_line(unsigned pin, std::function<bool()> level);
    // After each write or reset that may change what the outputs drive
    // (the configuration registers, ODR, BSRR, BRR).
    Signal<>& outputs_changed() { return outputs_changed_; }

private:
    unsigned config(unsigned pin) const { return (regs_.get(pin < 8 ? CRL : CRH) >> ((pin % 8) * 4)) & 0xFu; }
    void reset_state() override;
    // The level at the pin's input (Schmitt trigger), as IDR samples it.
    bool level(unsigned pin) const;
    void update_idr();
    void outputs_written();

    std::uint32_t inputs_ = 0;  // levels driven from outside
    std::uint32_t driven_ = 0;  // pins the outside drives
    std::array<std::function<bool()>, 16> lines_{};
    Signal<> outputs_changed_;
};

}  // namespace tw
