#include "periph/bkp.h"

namespace tw {

namespace {
using enum Access;
constexpr const char* kNoTamper = "the TAMPER pin is not modelled";

// Not modelled: the tamper detection on PC13 (TPE, TPAL, TPIE: no event is
// ever detected, so TEF and TIF stay 0), the calibration clock and alarm or
// second pulse on that pin (CCO, ASOE, ASOS), and CAL's dropped RTC clock
// pulses (the RTC counts at its clock's nominal rate). BKP_CSR is reset with
// the chip (the manual: TPIE and TIF "reset only by a system reset"); the
// rest with the backup domain.
constexpr Register kTable[] = {
    {"DR1", 0x04, 0, {{"D", 0, 16, rw}}},
    {"DR2", 0x08, 0, {{"D", 0, 16, rw}}},
    {"DR3", 0x0C, 0, {{"D", 0, 16, rw}}},
    {"DR4", 0x10, 0, {{"D", 0, 16, rw}}},
    {"DR5", 0x14, 0, {{"D", 0, 16, rw}}},
    {"DR6", 0x18, 0, {{"D", 0, 16, rw}}},
    {"DR7", 0x1C, 0, {{"D", 0, 16, rw}}},
    {"DR8", 0x20, 0, {{"D", 0, 16, rw}}},
    {"DR9", 0x24, 0, {{"D", 0, 16, rw}}},
    {"DR10", 0x28, 0, {{"D", 0, 16, rw}}},
    {"RTCCR",
     0x2C,
     0,
     {{"CAL", 0, 7, rw, "the RTC counts at its clock's nominal rate: no pulses are dropped"},
      {"CCO", 7, 1, rw, "the TAMPER pin is not modelled"},
      {"ASOE", 8, 1, rw, kNoTamper},
      {"ASOS", 9, 1, rw}}},
    {"CR", 0x30, 0, {{"TPE", 0, 1, rw, kNoTamper}, {"TPAL", 1, 1, rw}}},
    {"CSR",
     0x34,
     0,
     {{"CTE", 0, 1, w}, {"CTI", 1, 1, w}, {"TPIE", 2, 1, rw, kNoTamper}, {"TEF", 8, 1, r}, {"TIF", 9, 1, r}}},
};
constexpr std::uint32_t kDomainOffsets[] = {0x04, 0x08, 0x0C, 0x10, 0x14,       0x18,
                                            0x1C, 0x20, 0x24, 0x28, Bkp::RTCCR, Bkp::CR};
static_assert(std::size(kDomainOffsets) == std::tuple_size_v<Bkp::Contents>);
}  // namespace

const std::span<const Register> Bkp::kRegisters{kTable};

void report_backup_protected(Diagnostics& diag, const std::string& block, const Register* reg) {
    diag.once(block + "-DBP", block + ": " + (reg ? std::string(reg->name) : std::string("a register")) +
                                  " written while PWR_CR.DBP is 0 (the backup domain is write-protected): "
                                  "the write is ignored");
}

Bkp::Bkp(std::uint32_t base, Diagnostics& diag) : RegisterBlock("BKP", base, 0x400, kTable, diag), diag_(diag) {}

void Bkp::write(std::uint32_t offset, std::uint32_t value) {
    // BKP_CSR holds the tamper interrupt's controls, outside the domain.
    const Register* reg = regs_.find(offset);
    if (reg && offset != CSR && writable_ && !writable_()) {
        report_backup_protected(diag_, name(), reg);
        return;
    }
    RegisterBlock::write(offset, value);
}

void Bkp::reset() {
    regs_.set(CSR, 0);
}

Bkp::Contents Bkp::contents() const {
    Contents kept{};
    for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = static_cast<std::uint16_t>(regs_.get(kDomainOffsets[i]));
    return kept;
}

void Bkp::restore(const Contents& kept) {
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const Register* reg = regs_.find(kDomainOffsets[i]);
        std::uint32_t mask = 0;
        for (const Field& f : reg->fields) mask |= f.mask();
        regs_.set(kDomainOffsets[i], kept[i] & mask);
    }
}

}  // namespace tw
