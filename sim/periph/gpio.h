// A GPIO port (CRL/CRH pin configuration, input and output data, set/reset
// and lock registers). Other models ask it how a pin is configured.
#pragma once

#include "core/diagnostics.h"
#include "core/peripheral.h"

namespace tw {

class Gpio : public Peripheral {
public:
    enum Offset : std::uint32_t { CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14, LCKR = 0x18 };

    Gpio(char port, std::uint32_t base, Diagnostics& diag)
        : Peripheral(std::string("GPIO") + port, base, 0x400), diag_(diag) { reset(); }

    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::uint32_t peek(std::uint32_t offset) const override;
    void reset() override;

    // MODE bits of the pin: 0 input, 1..3 output at 10, 2, 50 MHz.
    unsigned mode(unsigned pin) const { return config(pin) & 3u; }
    // CNF bits of the pin.
    unsigned cnf(unsigned pin) const { return (config(pin) >> 2) & 3u; }
    // An output pin driven by its peripheral (CNF1 set), push-pull or open-drain.
    bool alternate_output(unsigned pin) const { return mode(pin) != 0 && (cnf(pin) & 2u); }

    // The level the outside world applies to an input pin.
    void set_input_level(unsigned pin, bool high);

private:
    unsigned config(unsigned pin) const { return ((pin < 8 ? crl_ : crh_) >> ((pin % 8) * 4)) & 0xFu; }

    Diagnostics& diag_;
    std::uint32_t crl_ = 0, crh_ = 0, odr_ = 0, inputs_ = 0, lckr_ = 0;
};

}  // namespace tw
