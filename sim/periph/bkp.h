// The backup registers: ten 16-bit data registers (the medium-density
// chip's), the RTC calibration and the tamper control, all in the backup
// domain: they keep their values through every reset of the chip and lose
// them only with the domain (power-up without a battery, RCC_BDCR.BDRST).
// Writes need PWR_CR.DBP, as every write to the domain does.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "core/diagnostics.h"
#include "core/registers.h"

namespace tw {

class Bkp : public RegisterBlock {
public:
    enum Offset : std::uint32_t { DR1 = 0x04, DR10 = 0x28, RTCCR = 0x2C, CR = 0x30, CSR = 0x34 };
    static constexpr unsigned kDataRegisters = 10;
    // What the domain keeps, in register order: DR1-DR10, RTCCR, CR.
    using Contents = std::array<std::uint16_t, kDataRegisters + 2>;

    static const std::span<const Register> kRegisters;

    Bkp(std::uint32_t base, Diagnostics& diag);

    // Whether the backup domain takes writes now (PWR_CR.DBP); without a
    // guard it always does.
    void guard_writes(std::function<bool()> writable) { writable_ = std::move(writable); }
    void write(std::uint32_t offset, std::uint32_t value) override;
    // A reset of the chip (or of the backup interface by APB1RSTR.BKPRST):
    // only the tamper interrupt's CSR is outside the domain.
    void reset() override;
    // The backup domain's reset: every register to its reset value.
    void domain_reset() { regs_.reset(); }

    Contents contents() const;
    void restore(const Contents& contents);

private:
    Diagnostics& diag_;
    std::function<bool()> writable_;
};

// Reports once that a write to the backup domain was ignored for want of DBP.
void report_backup_protected(Diagnostics& diag, const std::string& block, const Register* reg);

}  // namespace tw
