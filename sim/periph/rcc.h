// Reset and clock control. The clock tree itself stays on the 8 MHz internal
// oscillator (changing it is not modelled and reported); what matters to the
// other models are the bus clock enables and the peripheral resets.
#pragma once

#include <functional>

#include "chip/description.h"
#include "core/diagnostics.h"
#include "core/observers.h"
#include "core/registers.h"

namespace tw {

// What reset the chip: RCC_CSR keeps a flag for each.
enum class ResetCause {
    PowerOn,  // power applied: every flag cleared, then PORRSTF and PINRSTF
    Pin,      // NRST pulled low (PINRSTF)
    // The internal sources drive NRST low too: PINRSTF beside their own flag.
    Software,             // SYSRESETREQ (SFTRSTF)
    IndependentWatchdog,  // IWDGRSTF
    WindowWatchdog,       // WWDGRSTF
};

class Rcc : public RegisterBlock {
public:
    enum Offset : std::uint32_t {
        CR = 0x00,
        CFGR = 0x04,
        CIR = 0x08,
        APB2RSTR = 0x0C,
        APB1RSTR = 0x10,
        AHBENR = 0x14,
        APB2ENR = 0x18,
        APB1ENR = 0x1C,
        BDCR = 0x20,
        CSR = 0x24,
    };

    // The registers as the reference manual lists them for medium-density
    // devices.
    static const std::span<const Register> kRegisters;

    Rcc(Diagnostics& diag, std::uint32_t base);

    // The bus clock of the block at `bit` of `bus`'s enable register is on.
    bool clock_enabled(PeripheralBus bus, unsigned bit) const;
    // The bit of `bus`'s reset register is set: that block is held in reset.
    bool held_in_reset(PeripheralBus bus, unsigned bit) const;
    // Counts the writes and resets that may have changed the enables or
    // resets: what was derived from them under another count is stale.
    std::uint64_t changes() const { return changes_; }

    void write(std::uint32_t offset, std::uint32_t value) override {
        RegisterBlock::write(offset, value);
        ++changes_;
        if (offset >= AHBENR && offset <= APB1ENR) enables_changed_.emit();
    }
    // A bus clock enable may have changed (a write or a reset): for a
    // model that counts on its bus clock.
    Signal<>& enables_changed() { return enables_changed_; }

    // The chip's reset with its cause: every register to its reset value
    // except CSR's reset flags, which only a power-up clears; the cause's
    // flag is set.
    void chip_reset(ResetCause cause);

    // Each bit written 1 to a reset register: that block goes back to its
    // reset state (and stays there while the bit is set).
    Signal<PeripheralBus, unsigned>& peripheral_reset() { return peripheral_reset_; }

private:
    void reset_state() override {
        ++changes_;
        enables_changed_.emit();
    }
    void resets(PeripheralBus bus, std::uint32_t bits);

    std::uint64_t changes_ = 0;
    Signal<PeripheralBus, unsigned> peripheral_reset_;
    Signal<> enables_changed_;
};

}  // namespace tw
