#include "periph/rcc.h"

namespace tw {

namespace {
using enum Access;
constexpr const char* kNoClockTree = "the clock tree stays on the 8 MHz HSI (HSE, PLL and prescalers are not modelled)";
constexpr const char* kNoInterrupts = "clock interrupts are not modelled";
constexpr const char* kNoBackup = "the backup domain (LSE, RTC) is not modelled";

constexpr Register kTable[] = {
    // HSICAL is the factory trim; the model's oscillator has none to apply.
    {"CR",
     0x00,
     0x00000083,
     {{"HSION", 0, 1, rw},
      {"HSIRDY", 1, 1, r},
      {"HSITRIM", 3, 5, rw},
      {"HSICAL", 8, 8, r},
      {"HSEON", 16, 1, rw, kNoClockTree},
      {"HSERDY", 17, 1, r},
      {"HSEBYP", 18, 1, rw, kNoClockTree},
      {"CSSON", 19, 1, rw, kNoClockTree},
      {"PLLON", 24, 1, rw, kNoClockTree},
      {"PLLRDY", 25, 1, r}}},
    {"CFGR",
     0x04,
     0x00000000,
     {{"SW", 0, 2, rw, kNoClockTree},
      {"SWS", 2, 2, r},
      {"HPRE", 4, 4, rw, kNoClockTree},
      {"PPRE1", 8, 3, rw, kNoClockTree},
      {"PPRE2", 11, 3, rw, kNoClockTree},
      {"ADCPRE", 14, 2, rw},
      {"PLLSRC", 16, 1, rw},
      {"PLLXTPRE", 17, 1, rw},
      {"PLLMUL", 18, 4, rw},
      {"USBPRE", 22, 1, rw},
      {"MCO", 24, 3, rw, "the clock output pin is not modelled"}}},
    {"CIR",
     0x08,
     0x00000000,
     {{"LSIRDYF", 0, 1, r},
      {"LSERDYF", 1, 1, r},
      {"HSIRDYF", 2, 1, r},
      {"HSERDYF", 3, 1, r},
      {"PLLRDYF", 4, 1, r},
      {"CSSF", 7, 1, r},
      {"LSIRDYIE", 8, 1, rw, kNoInterrupts},
      {"LSERDYIE", 9, 1, rw, kNoInterrupts},
      {"HSIRDYIE", 10, 1, rw, kNoInterrupts},
      {"HSERDYIE", 11, 1, rw, kNoInterrupts},
      {"PLLRDYIE", 12, 1, rw, kNoInterrupts},
      {"LSIRDYC", 16, 1, w},
      {"LSERDYC", 17, 1, w},
      {"HSIRDYC", 18, 1, w},
      {"HSERDYC", 19, 1, w},
      {"PLLRDYC", 20, 1, w},
      {"CSSC", 23, 1, w}}},
    {"APB2RSTR",
     0x0C,
     0x00000000,
     {{"AFIORST", 0},
      {"IOPARST", 2},
      {"IOPBRST", 3},
      {"IOPCRST", 4},
      {"IOPDRST", 5},
      {"IOPERST", 6},
      {"ADC1RST", 9},
      {"ADC2RST", 10},
      {"TIM1RST", 11},
      {"SPI1RST", 12},
      {"USART1RST", 14}}},
    {"APB1RSTR",
     0x10,
     0x00000000,
     {{"TIM2RST", 0},
      {"TIM3RST", 1},
      {"TIM4RST", 2},
      {"WWDGRST", 11},
      {"SPI2RST", 14},
      {"USART2RST", 17},
      {"USART3RST", 18},
      {"I2C1RST", 21},
      {"I2C2RST", 22},
      {"USBRST", 23},
      {"CANRST", 25},
      {"BKPRST", 27},
      {"PWRRST", 28}}},
    // SRAM and flash interface clocks run from reset.
    {"AHBENR", 0x14, 0x00000014, {{"DMA1EN", 0}, {"SRAMEN", 2}, {"FLITFEN", 4}, {"CRCEN", 6}}},
    {"APB2ENR",
     0x18,
     0x00000000,
     {{"AFIOEN", 0},
      {"IOPAEN", 2},
      {"IOPBEN", 3},
      {"IOPCEN", 4},
      {"IOPDEN", 5},
      {"IOPEEN", 6},
      {"ADC1EN", 9},
      {"ADC2EN", 10},
      {"TIM1EN", 11},
      {"SPI1EN", 12},
      {"USART1EN", 14}}},
    {"APB1ENR",
     0x1C,
     0x00000000,
     {{"TIM2EN", 0},
      {"TIM3EN", 1},
      {"TIM4EN", 2},
      {"WWDGEN", 11},
      {"SPI2EN", 14},
      {"USART2EN", 17},
      {"USART3EN", 18},
      {"I2C1EN", 21},
      {"I2C2EN", 22},
      {"USBEN", 23},
      {"CANEN", 25},
      {"BKPEN", 27},
      {"PWREN", 28}}},
    // The backup domain's write protection (PWR_CR.DBP) is not modelled either.
    {"BDCR",
     0x20,
     0x00000000,
     {{"LSEON", 0, 1, rw, kNoBackup},
      {"LSERDY", 1, 1, r},
      {"LSEBYP", 2, 1, rw, kNoBackup},
      {"RTCSEL", 8, 2, rw, kNoBackup},
      {"RTCEN", 15, 1, rw, kNoBackup},
      {"BDRST", 16, 1, rw}}},
    // After power-on: the pin and power-on reset flags. The flags survive
    // every other reset, which adds its own (chip_reset); RMVF clears them.
    {"CSR",
     0x24,
     0x0C000000,
     {{"LSION", 0, 1, rw},
      {"LSIRDY", 1, 1, r},
      {"RMVF", 24, 1, rw},
      {"PINRSTF", 26, 1, r},
      {"PORRSTF", 27, 1, r},
      {"SFTRSTF", 28, 1, r},
      {"IWDGRSTF", 29, 1, r},
      {"WWDGRSTF", 30, 1, r},
      {"LPWRRSTF", 31, 1, r}}},
};

constexpr std::uint32_t kCrHsiOn = field_mask(kTable, Rcc::CR, "HSION");
constexpr std::uint32_t kCrHsiRdy = field_mask(kTable, Rcc::CR, "HSIRDY");
constexpr std::uint32_t kCsrLsiOn = field_mask(kTable, Rcc::CSR, "LSION");
constexpr std::uint32_t kCsrLsiRdy = field_mask(kTable, Rcc::CSR, "LSIRDY");
constexpr std::uint32_t kCsrRmvf = field_mask(kTable, Rcc::CSR, "RMVF");
constexpr std::uint32_t kCsrResetFlags = 0xFCu << 24;
constexpr std::uint32_t kCsrPinRstf = field_mask(kTable, Rcc::CSR, "PINRSTF");
constexpr std::uint32_t kCsrSftRstf = field_mask(kTable, Rcc::CSR, "SFTRSTF");
constexpr std::uint32_t kCsrIwdgRstf = field_mask(kTable, Rcc::CSR, "IWDGRSTF");
constexpr std::uint32_t kCsrWwdgRstf = field_mask(kTable, Rcc::CSR, "WWDGRSTF");
static_assert(kCrHsiOn == 1u && kCsrRmvf == 1u << 24);
}  // namespace

const std::span<const Register> Rcc::kRegisters{kTable};

Rcc::Rcc(Diagnostics& diag, std::uint32_t base) : RegisterBlock("RCC", base, 0x400, kTable, diag) {
    // The internal oscillator clocks the system, so it cannot be switched
    // off and is always ready; the others never start, so their ready flags
    // and SWS stay 0.
    regs_.on_write(CR, [this](std::uint32_t, std::uint32_t) { regs_.set_bits(CR, kCrHsiOn | kCrHsiRdy); });
    // The LSI is ready at once; RMVF clears the reset flags and reads 0.
    regs_.on_write(CSR, [this](std::uint32_t written, std::uint32_t) {
        std::uint32_t csr = regs_.get(CSR) & ~(kCsrLsiRdy | kCsrRmvf);
        if (csr & kCsrLsiOn) csr |= kCsrLsiRdy;
        if (written & kCsrRmvf) csr &= ~kCsrResetFlags;
        regs_.set(CSR, csr);
    });
    regs_.on_write(APB2RSTR,
                   [this](std::uint32_t, std::uint32_t) { resets(PeripheralBus::Apb2, regs_.get(APB2RSTR)); });
    regs_.on_write(APB1RSTR,
                   [this](std::uint32_t, std::uint32_t) { resets(PeripheralBus::Apb1, regs_.get(APB1RSTR)); });
}

void Rcc::chip_reset(ResetCause cause) {
    const std::uint32_t kept = regs_.get(CSR) & kCsrResetFlags;
    reset();
    if (cause == ResetCause::PowerOn) return;  // CSR's reset value holds PORRSTF and PINRSTF
    // The manual's reset circuit: an internal reset source (software, a
    // watchdog) drives the NRST pin low through its pulse generator, and
    // the pin's reset sets PINRSTF, so each of them sets it beside its own.
    std::uint32_t flag = kCsrPinRstf;
    if (cause == ResetCause::Software) flag |= kCsrSftRstf;
    if (cause == ResetCause::IndependentWatchdog) flag |= kCsrIwdgRstf;
    if (cause == ResetCause::WindowWatchdog) flag |= kCsrWwdgRstf;
    regs_.set(CSR, (regs_.get(CSR) & ~kCsrResetFlags) | kept | flag);
}

void Rcc::resets(PeripheralBus bus, std::uint32_t bits) {
    for (unsigned bit = 0; bit < 32; ++bit)
        if (bits & (1u << bit)) peripheral_reset_.emit(bus, bit);
}

bool Rcc::clock_enabled(PeripheralBus bus, unsigned bit) const {
    const std::uint32_t enabled = regs_.get(bus == PeripheralBus::Ahb    ? AHBENR
                                            : bus == PeripheralBus::Apb1 ? APB1ENR
                                                                         : APB2ENR);
    return (enabled >> bit) & 1u;
}

bool Rcc::held_in_reset(PeripheralBus bus, unsigned bit) const {
    // This chip has no AHB reset register.
    if (bus == PeripheralBus::Ahb) return false;
    return (regs_.get(bus == PeripheralBus::Apb1 ? APB1RSTR : APB2RSTR) >> bit) & 1u;
}

}  // namespace tw
