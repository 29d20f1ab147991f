// Reset and clock control. The clock tree itself stays on the 8 MHz internal
// oscillator (changing it is not modelled and reported); what matters to the
// other models are the bus clock enables and the peripheral resets.
#pragma once

#include <functional>

#include "core/diagnostics.h"
#include "core/peripheral.h"

namespace tw {

enum class PeripheralBus { Ahb, Apb1, Apb2 };

class Rcc : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x40021000;

    enum Offset : std::uint32_t {
        CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10,
        AHBENR = 0x14, APB2ENR = 0x18, APB1ENR = 0x1C, BDCR = 0x20, CSR = 0x24,
    };

    explicit Rcc(Diagnostics& diag) : Peripheral("RCC", kBase, 0x400), diag_(diag) { reset(); }

    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::uint32_t peek(std::uint32_t offset) const override;
    void reset() override;

    bool clock_enabled(PeripheralBus bus, unsigned bit) const;
    // Called for each bit written 1 to a reset register: that block goes
    // back to its reset state.
    void on_peripheral_reset(std::function<void(PeripheralBus, unsigned bit)> hook) {
        reset_hook_ = std::move(hook);
    }

private:
    Diagnostics& diag_;
    std::uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0;
    std::uint32_t ahbenr_ = 0, apb2enr_ = 0, apb1enr_ = 0, bdcr_ = 0, csr_ = 0;
    std::function<void(PeripheralBus, unsigned)> reset_hook_;
};

}  // namespace tw
