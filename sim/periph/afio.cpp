/*
 * Holds the pin-remap and EXTI source registers and tells other blocks when they change. Writes
 * land in the register table first; the handlers then compare old and new values and emit a signal
 * only on a real change. Listeners get no value with the signal and read the new choice back
 * through mapr() or exti_port().
 */
#include "periph/afio.h"

namespace tw {

namespace {
using enum Access;
constexpr const char* kNoEvents = "the event output is not modelled";
constexpr const char* kNoBlock = "the remapped block is not modelled";

// Four 4-bit port selectors fill bits 0-15, lowest line first; exti_port() relies on this layout.
constexpr FieldList exti_fields(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    return {{a, 0, 4, rw}, {b, 4, 4, rw}, {c, 8, 4, rw}, {d, 12, 4, rw}};
}

constexpr Register kTable[] = {
    {"EVCR", 0x00, 0x00000000, {{"PIN", 0, 4, rw}, {"PORT", 4, 3, rw}, {"EVOE", 7, 1, rw, kNoEvents}}},
    // The remaps of the blocks the board has change where their pins are;
    // the others are kept and have no effect.
    {"MAPR",
     0x04,
     0x00000000,
     {{"SPI1_REMAP", 0, 1, rw, kNoBlock},
      {"I2C1_REMAP", 1},
      {"USART1_REMAP", 2},
      {"USART2_REMAP", 3},
      {"USART3_REMAP", 4, 2},
      {"TIM1_REMAP", 6, 2, rw, kNoBlock},
      {"TIM2_REMAP", 8, 2, rw, kNoBlock},
      {"TIM3_REMAP", 10, 2, rw, kNoBlock},
      {"TIM4_REMAP", 12, 1, rw, kNoBlock},
      {"CAN_REMAP", 13, 2, rw, kNoBlock},
      {"PD01_REMAP", 15, 1, rw, "the oscillator pins are not modelled"},
      {"TIM5CH4_IREMAP", 16, 1, rw, kNoBlock},
      {"ADC1_ETRGINJ_REMAP", 17, 1, rw, kNoBlock},
      {"ADC1_ETRGREG_REMAP", 18, 1, rw, kNoBlock},
      {"ADC2_ETRGINJ_REMAP", 19, 1, rw, kNoBlock},
      {"ADC2_ETRGREG_REMAP", 20, 1, rw, kNoBlock},
      {"SWJ_CFG", 24, 3, w}}},
    {"EXTICR1", 0x08, 0x00000000, exti_fields("EXTI0", "EXTI1", "EXTI2", "EXTI3")},
    {"EXTICR2", 0x0C, 0x00000000, exti_fields("EXTI4", "EXTI5", "EXTI6", "EXTI7")},
    {"EXTICR3", 0x10, 0x00000000, exti_fields("EXTI8", "EXTI9", "EXTI10", "EXTI11")},
    {"EXTICR4", 0x14, 0x00000000, exti_fields("EXTI12", "EXTI13", "EXTI14", "EXTI15")},
    {"MAPR2",
     0x1C,
     0x00000000,
     {{"TIM9_REMAP", 5, 1, rw, kNoBlock},
      {"TIM10_REMAP", 6, 1, rw, kNoBlock},
      {"TIM11_REMAP", 7, 1, rw, kNoBlock},
      {"TIM13_REMAP", 8, 1, rw, kNoBlock},
      {"TIM14_REMAP", 9, 1, rw, kNoBlock},
      {"FSMC_NADV", 10, 1, rw, kNoBlock}}},
};
}  // namespace

const std::span<const Register> Afio::kRegisters{kTable};

Afio::Afio(Diagnostics& diag, std::uint32_t base) : RegisterBlock("AFIO", base, 0x400, kTable, diag) {
    regs_.on_write(MAPR, [this](std::uint32_t, std::uint32_t before) {
        // Rewriting the same value stays silent, so listeners do not redo their pin routing for
        // nothing.
        if (regs_.get(MAPR) != before) remapped_.emit();
    });
    // The offset is captured by value, because the handler runs long after the loop variable is
    // gone.
    for (const std::uint32_t exticr : {EXTICR1, EXTICR2, EXTICR3, EXTICR4})
        regs_.on_write(exticr, [this, exticr](std::uint32_t, std::uint32_t before) {
            if (regs_.get(exticr) != before) exti_sources_changed_.emit();
        });
}

unsigned Afio::exti_port(unsigned line) const {
    return (regs_.get(EXTICR1 + 4 * (line / 4)) >> (4 * (line % 4))) & 0xFu;
}

// Emits without comparing, so listeners look again after a reset even if nothing differed.
void Afio::reset_state() {
    remapped_.emit();
    exti_sources_changed_.emit();
}

}  // namespace tw
