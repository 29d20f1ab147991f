#include "periph/pwr.h"

namespace tw {

namespace {
using enum Access;
constexpr const char* kNoDeepSleep = "Stop and Standby are not modelled: a deep sleep is a sleep";

// PVDO reads 0: the board's VDD (3.3 V) is above every threshold PLS can
// choose (2.2 V to 2.9 V), so the voltage detector never trips. WUF and SBF
// stay 0: the chip never enters Standby, so it never wakes from it.
constexpr Register kTable[] = {
    {"CR",
     0x00,
     0x00000000,
     {{"LPDS", 0, 1, rw, kNoDeepSleep},
      {"PDDS", 1, 1, rw, kNoDeepSleep},
      {"CWUF", 2, 1, w},
      {"CSBF", 3, 1, w},
      {"PVDE", 4, 1, rw},
      {"PLS", 5, 3, rw},
      {"DBP", 8, 1, rw}}},
    {"CSR",
     0x04,
     0x00000000,
     {{"WUF", 0, 1, r},
      {"SBF", 1, 1, r},
      {"PVDO", 2, 1, r},
      {"EWUP", 8, 1, rw, "the WKUP pin wakes the chip only from Standby, which is not modelled"}}},
};
static_assert(field_mask(kTable, Pwr::CR, "CWUF") == Pwr::kCrCwuf);
static_assert(field_mask(kTable, Pwr::CR, "CSBF") == Pwr::kCrCsbf);
static_assert(field_mask(kTable, Pwr::CR, "DBP") == Pwr::kCrDbp);
static_assert(field_mask(kTable, Pwr::CSR, "WUF") == Pwr::kCsrWuf);
static_assert(field_mask(kTable, Pwr::CSR, "SBF") == Pwr::kCsrSbf);
}  // namespace

const std::span<const Register> Pwr::kRegisters{kTable};

Pwr::Pwr(std::uint32_t base, Diagnostics& diag) : RegisterBlock("PWR", base, 0x400, kTable, diag) {
    // CWUF and CSBF clear their flags (2 clock cycles later on the chip) and read 0.
    regs_.on_write(CR, [this](std::uint32_t written, std::uint32_t) {
        if (written & kCrCwuf) regs_.clear_bits(CSR, kCsrWuf);
        if (written & kCrCsbf) regs_.clear_bits(CSR, kCsrSbf);
    });
}

}  // namespace tw
