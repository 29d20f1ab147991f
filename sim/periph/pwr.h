// The power controller: what firmware touches of it on a board that never
// sleeps deeply, above all DBP, the write protection of the backup domain
// (BKP, the RTC, RCC_BDCR), cleared by every reset.
#pragma once

#include <cstdint>

#include "core/diagnostics.h"
#include "core/registers.h"

namespace tw {

class Pwr : public RegisterBlock {
public:
    enum Offset : std::uint32_t { CR = 0x00, CSR = 0x04 };
    static constexpr std::uint32_t kCrCwuf = 1u << 2, kCrCsbf = 1u << 3, kCrDbp = 1u << 8;
    static constexpr std::uint32_t kCsrWuf = 1u << 0, kCsrSbf = 1u << 1;

    static const std::span<const Register> kRegisters;

    Pwr(std::uint32_t base, Diagnostics& diag);

    // PWR_CR.DBP: the backup domain takes writes.
    bool backup_writable() const { return regs_.any(CR, kCrDbp); }
};

}  // namespace tw
