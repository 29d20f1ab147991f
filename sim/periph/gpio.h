// A GPIO port (CRL/CRH pin configuration, input and output data, set/reset
// and lock registers). Other models ask it how a pin is configured.
#pragma once

#include "core/diagnostics.h"
#include "core/registers.h"

namespace tw {

class Gpio : public RegisterBlock {
public:
    enum Offset : std::uint32_t { CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14, LCKR = 0x18 };

    // The registers as the reference manual lists them.
    static const std::span<const Register> kRegisters;

    Gpio(char port, std::uint32_t base, Diagnostics& diag);

    // MODE bits of the pin: 0 input, 1..3 output at 10, 2, 50 MHz.
    unsigned mode(unsigned pin) const { return config(pin) & 3u; }
    // CNF bits of the pin.
    unsigned cnf(unsigned pin) const { return (config(pin) >> 2) & 3u; }
    // An output pin driven by its peripheral (CNF1 set), push-pull or open-drain.
    bool alternate_output(unsigned pin) const { return mode(pin) != 0 && (cnf(pin) & 2u); }

    // The level the outside world drives onto a pin, until released.
    void set_input_level(unsigned pin, bool high);
    void release_input(unsigned pin);

private:
    unsigned config(unsigned pin) const { return (regs_.get(pin < 8 ? CRL : CRH) >> ((pin % 8) * 4)) & 0xFu; }
    void reset_state() override;
    // The level at the pin's input (Schmitt trigger), as IDR samples it.
    bool level(unsigned pin) const;
    void update_idr();

    std::uint32_t inputs_ = 0;  // levels driven from outside
    std::uint32_t driven_ = 0;  // pins the outside drives
};

}  // namespace tw
