#include "periph/rcc.h"

#include <algorithm>
#include <string>

#include "periph/bkp.h"

namespace tw {

namespace {
using enum Access;

constexpr Register kTable[] = {
    // HSICAL is the factory trim; the model's oscillator has none to apply.
    {"CR",
     0x00,
     0x00000083,
     {{"HSION", 0, 1, rw},
      {"HSIRDY", 1, 1, r},
      {"HSITRIM", 3, 5, rw},
      {"HSICAL", 8, 8, r},
      {"HSEON", 16, 1, rw},
      {"HSERDY", 17, 1, r},
      {"HSEBYP", 18, 1, rw},
      // The detector runs while the HSE is ready (fail_hse makes it fail).
      {"CSSON", 19, 1, rw},
      {"PLLON", 24, 1, rw},
      {"PLLRDY", 25, 1, r}}},
    {"CFGR",
     0x04,
     0x00000000,
     {{"SW", 0, 2, rw},
      {"SWS", 2, 2, r},
      {"HPRE", 4, 4, rw},
      {"PPRE1", 8, 3, rw},
      {"PPRE2", 11, 3, rw},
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
      {"LSIRDYIE", 8, 1, rw},
      {"LSERDYIE", 9, 1, rw},
      {"HSIRDYIE", 10, 1, rw},
      {"HSERDYIE", 11, 1, rw},
      {"PLLRDYIE", 12, 1, rw},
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
    // In the backup domain: kept through the chip's resets, written only
    // with PWR_CR.DBP (guard_backup_writes), reset by BDRST.
    {"BDCR",
     0x20,
     0x00000000,
     {{"LSEON", 0, 1, rw},
      {"LSERDY", 1, 1, r},
      {"LSEBYP", 2, 1, rw},
      {"RTCSEL", 8, 2, rw},
      {"RTCEN", 15, 1, rw},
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

constexpr std::uint32_t field(std::uint32_t offset, std::string_view name) {
    return field_mask(kTable, offset, name);
}
constexpr std::uint32_t kCrHsiOn = field(Rcc::CR, "HSION"), kCrHsiRdy = field(Rcc::CR, "HSIRDY");
constexpr std::uint32_t kCrHseOn = field(Rcc::CR, "HSEON"), kCrHseRdy = field(Rcc::CR, "HSERDY");
constexpr std::uint32_t kCrHseByp = field(Rcc::CR, "HSEBYP");
constexpr std::uint32_t kCrPllOn = field(Rcc::CR, "PLLON"), kCrPllRdy = field(Rcc::CR, "PLLRDY");
constexpr std::uint32_t kCfgrSw = field(Rcc::CFGR, "SW"), kCfgrSws = field(Rcc::CFGR, "SWS");
constexpr std::uint32_t kCfgrPll =
    field(Rcc::CFGR, "PLLSRC") | field(Rcc::CFGR, "PLLXTPRE") | field(Rcc::CFGR, "PLLMUL");
constexpr std::uint32_t kCfgrPllSrc = field(Rcc::CFGR, "PLLSRC"), kCfgrPllXtpre = field(Rcc::CFGR, "PLLXTPRE");
constexpr std::uint32_t kCirFlags = 0x9Fu, kCirClears = kCirFlags << 16;
constexpr std::uint32_t kCirReadyFlags = 0x1Fu, kCirCssf = field(Rcc::CIR, "CSSF");
constexpr std::uint32_t kCrCssOn = field(Rcc::CR, "CSSON");
constexpr std::uint32_t kBdcrLseOn = field(Rcc::BDCR, "LSEON"), kBdcrLseRdy = field(Rcc::BDCR, "LSERDY");
constexpr std::uint32_t kBdcrLseByp = field(Rcc::BDCR, "LSEBYP");
constexpr std::uint32_t kBdcrRtcSel = field(Rcc::BDCR, "RTCSEL"), kBdcrRtcEn = field(Rcc::BDCR, "RTCEN");
constexpr std::uint32_t kBdcrBdRst = field(Rcc::BDCR, "BDRST");
constexpr std::uint32_t kCsrLsiOn = field(Rcc::CSR, "LSION"), kCsrLsiRdy = field(Rcc::CSR, "LSIRDY");
constexpr std::uint32_t kCsrRmvf = field(Rcc::CSR, "RMVF");
constexpr std::uint32_t kCsrResetFlags = 0xFCu << 24;
constexpr std::uint32_t kCsrPinRstf = field(Rcc::CSR, "PINRSTF");
constexpr std::uint32_t kCsrSftRstf = field(Rcc::CSR, "SFTRSTF");
constexpr std::uint32_t kCsrIwdgRstf = field(Rcc::CSR, "IWDGRSTF");
constexpr std::uint32_t kCsrWwdgRstf = field(Rcc::CSR, "WWDGRSTF");
static_assert(kCrHsiOn == 1u && kCsrRmvf == 1u << 24 && kCfgrSw == 3u && kCfgrSws == 0xCu);
static_assert(field(Rcc::CIR, "CSSC") == 1u << 23 && field(Rcc::CIR, "PLLRDYIE") == 1u << 12);

// The chip's limits (RM0008: SYSCLK and the APB2 up to 72 MHz, the APB1 up to 36).
constexpr std::uint32_t kSysclkMax = 72'000'000, kPclk1Max = 36'000'000;

unsigned field_of(std::uint32_t value, unsigned lsb, unsigned width) {
    return (value >> lsb) & ((1u << width) - 1u);
}

// HPRE: 0xxx /1, then /2, /4, /8, /16, /64, /128, /256, /512.
unsigned ahb_divider(unsigned hpre) {
    static constexpr unsigned kDividers[] = {2, 4, 8, 16, 64, 128, 256, 512};
    return hpre < 8 ? 1 : kDividers[hpre - 8];
}

// PPRE1, PPRE2: 0xx /1, then /2, /4, /8, /16.
unsigned apb_divider(unsigned ppre) {
    return ppre < 4 ? 1 : 2u << (ppre - 4);
}

std::string megahertz(std::uint32_t hz) {
    std::string text = std::to_string(hz / 1'000'000);
    if (const std::uint32_t rest = hz % 1'000'000) {
        std::string decimals = std::to_string(1'000'000 + rest).substr(1);
        while (decimals.back() == '0') decimals.pop_back();
        text += "." + decimals;
    }
    return text + " MHz";
}

// Six cycles of a clock of `hz` (the manual's delay for a ready flag to
// fall once its oscillator is off), at least one board cycle.
Cycles six_cycles(std::uint32_t hz) {
    return hz ? std::max<Cycles>(1, (6 * kCoreHz + hz - 1) / hz) : 1;
}
}  // namespace

const std::span<const Register> Rcc::kRegisters{kTable};

Rcc::Rcc(Diagnostics& diag, std::uint32_t base, Scheduler& time, std::uint32_t hsi_hz, Crystal hse, Crystal lse)
    : RegisterBlock("RCC", base, 0x400, kTable, diag),
      time_(time),
      diag_(diag),
      hsi_hz_(hsi_hz),
      hse_crystal_(hse),
      lse_crystal_(lse) {
    hsi_ = {CR, kCrHsiRdy, 1u << 2, kHsiStartup, six_cycles(hsi_hz)};
    hse_ = {CR, kCrHseRdy, 1u << 3, microseconds(hse.startup_us), six_cycles(hse.hz)};
    // The LSI's flag falls after 3 of its cycles, the LSE's after 6.
    lsi_ = {CSR, kCsrLsiRdy, 1u << 0, kLsiStartup, microseconds(75)};
    lse_ = {BDCR, kBdcrLseRdy, 1u << 1, microseconds(lse.startup_us), six_cycles(lse.hz)};
    // The manual gives no delay for PLLRDY to fall: at once.
    pll_ = {CR, kCrPllRdy, 1u << 4, kPllLock, 0};
    regs_.on_write(CR, [this](std::uint32_t, std::uint32_t before) { write_cr(before); });
    regs_.on_write(CFGR, [this](std::uint32_t written, std::uint32_t before) { write_cfgr(written, before); });
    regs_.on_write(CIR, [this](std::uint32_t written, std::uint32_t) {
        regs_.clear_bits(CIR, (written & kCirClears) >> 16);
        update_interrupts();
    });
    regs_.on_write(BDCR, [this](std::uint32_t, std::uint32_t before) {
        // LSEBYP can be written only while the LSE is off and stopped.
        if (before & (kBdcrLseOn | kBdcrLseRdy))
            regs_.set(BDCR, (regs_.get(BDCR) & ~kBdcrLseByp) | (before & kBdcrLseByp));
        // The RTC's clock, once chosen, stays until the domain is reset.
        if (before & kBdcrRtcSel) regs_.set(BDCR, (regs_.get(BDCR) & ~kBdcrRtcSel) | (before & kBdcrRtcSel));
        // BDRST holds the whole domain in reset while set.
        if (regs_.any(BDCR, kBdcrBdRst)) {
            backup_domain_reset();
            regs_.set(BDCR, kBdcrBdRst);
            backup_reset_.emit();
            return;
        }
        const std::uint32_t bdcr = regs_.get(BDCR);
        if ((bdcr & kBdcrLseOn) && (bdcr & kBdcrLseByp))
            diag_.once("rcc-lse-bypass",
                       "RCC: LSE bypass with the board's crystal: OSC32_IN carries no clock, "
                       "LSERDY stays 0");
        drive(lse_, (bdcr & kBdcrLseOn) && !(bdcr & kBdcrLseByp) && lse_crystal_.hz != 0);
        update_rates();
    });
    // RMVF clears the reset flags and reads 0.
    regs_.on_write(CSR, [this](std::uint32_t written, std::uint32_t) {
        std::uint32_t csr = regs_.get(CSR) & ~kCsrRmvf;
        if (written & kCsrRmvf) csr &= ~kCsrResetFlags;
        regs_.set(CSR, csr);
        drive(lsi_, csr & kCsrLsiOn);
        update_rates();
    });
    regs_.on_write(APB2RSTR,
                   [this](std::uint32_t, std::uint32_t) { resets(PeripheralBus::Apb2, regs_.get(APB2RSTR)); });
    regs_.on_write(APB1RSTR,
                   [this](std::uint32_t, std::uint32_t) { resets(PeripheralBus::Apb1, regs_.get(APB1RSTR)); });
    reset_state();
}

void Rcc::reset() {
    // BDCR and the LSE belong to the backup domain: a reset of the chip leaves them.
    const std::uint32_t bdcr = regs_.get(BDCR);
    regs_.reset();
    regs_.set(BDCR, bdcr);
    reset_state();
}

void Rcc::reset_state() {
    ++changes_;
    enables_changed_.emit();
    for (Oscillator* osc : {&hsi_, &hse_, &lsi_, &pll_}) {
        time_.cancel(osc->event);
        osc->event = 0;
        osc->running = false;
    }
    // The HSI runs from reset (CR's reset value has it on and ready).
    hsi_.running = true;
    update_rates();
    update_interrupts();
}

void Rcc::update_interrupts() {
    const std::uint32_t cir = regs_.get(CIR);
    irq_.set((cir & (cir >> 8) & kCirReadyFlags) != 0);
    css_nmi_.set(cir & kCirCssf);
    update_css_armed();
}

void Rcc::update_css_armed() {
    const bool watching = regs_.any(CR, kCrCssOn) && ready(hse_);
    if (watching == css_watching_) return;
    css_watching_ = watching;
    css_armed_.emit(watching);
}

void Rcc::fail_hse() {
    if (hse_failed_) return;
    hse_failed_ = true;
    const bool was_ready = ready(hse_);
    hse_.running = false;
    time_.cancel(hse_.event);
    hse_.event = 0;
    if (!was_ready) return;
    const std::uint32_t cfgr = regs_.get(CFGR);
    const auto sws = static_cast<SysClockSource>(field_of(cfgr, 2, 2));
    const bool pll_on_hse = cfgr & kCfgrPllSrc;
    const bool clocks_system = sws == SysClockSource::Hse || (sws == SysClockSource::Pll && pll_on_hse);
    if (regs_.any(CR, kCrCssOn)) {
        // The detector: CSSF and the NMI, the HSE switched off, and the
        // system clock on the HSI (with the PLL off where it ran on the HSE).
        regs_.set_bits(CIR, kCirCssf);
        regs_.clear_bits(CR, kCrHseOn);
        if (clocks_system) {
            regs_.set(CFGR, cfgr & ~(kCfgrSw | kCfgrSws));
            if (sws == SysClockSource::Pll) {
                regs_.clear_bits(CR, kCrPllOn);
                drive(pll_, false);
            }
        }
        update_interrupts();
    } else if (clocks_system) {
        diag_.once("rcc-hse-failed",
                   "RCC: the HSE failed while it clocked the system with CSSON clear: the chip's clock would "
                   "stop; the model runs on at the rate it had");
    }
    became_ready(hse_, false);
}

void Rcc::backup_domain_reset() {
    time_.cancel(lse_.event);
    lse_.event = 0;
    lse_.running = false;
    regs_.set(BDCR, 0);
    update_rates();
}

void Rcc::restore_backup(std::uint32_t bdcr) {
    backup_domain_reset();
    bdcr &= kBdcrLseOn | kBdcrLseByp | kBdcrRtcSel | kBdcrRtcEn;
    // An LSE that ran on the battery is running and ready at once.
    const bool lse = (bdcr & kBdcrLseOn) && !(bdcr & kBdcrLseByp) && lse_crystal_.hz != 0;
    lse_.running = lse;
    regs_.set(BDCR, bdcr | (lse ? kBdcrLseRdy : 0u));
    update_rates();
}

void Rcc::write(std::uint32_t offset, std::uint32_t value) {
    if (offset == BDCR && backup_writable_ && !backup_writable_()) {
        report_backup_protected(diag_, name(), regs_.find(BDCR));
        return;
    }
    RegisterBlock::write(offset, value);
    ++changes_;
    if (offset >= AHBENR && offset <= APB1ENR) enables_changed_.emit();
}

bool Rcc::source_ready(SysClockSource s) const {
    switch (s) {
        case SysClockSource::Hsi: return ready(hsi_);
        case SysClockSource::Hse: return ready(hse_);
        case SysClockSource::Pll: return ready(pll_);
    }
    return false;
}

void Rcc::write_cr(std::uint32_t before) {
    std::uint32_t cr = regs_.get(CR);
    const std::uint32_t cfgr = regs_.get(CFGR);
    const auto sws = static_cast<SysClockSource>(field_of(cfgr, 2, 2));
    const auto sw = static_cast<SysClockSource>(field_of(cfgr, 0, 2));
    const bool pll_used = sws == SysClockSource::Pll, pll_chosen = pll_used || sw == SysClockSource::Pll;
    const bool pll_on_hse = cfgr & kCfgrPllSrc;
    // The manual's refusals: the HSI cannot be stopped while it is, or is
    // chosen to become, the system clock directly or through the PLL; the
    // HSE while it is the system clock directly or through the PLL; the
    // PLL while it is or is chosen to become it.
    if (sws == SysClockSource::Hsi || sw == SysClockSource::Hsi || (pll_chosen && !pll_on_hse)) cr |= kCrHsiOn;
    if ((before & kCrHseOn) && (sws == SysClockSource::Hse || (pll_used && pll_on_hse))) cr |= kCrHseOn;
    if ((before & kCrPllOn) && pll_chosen) cr |= kCrPllOn;
    // HSEBYP can be written only while the HSE is off and stopped.
    if (before & (kCrHseOn | kCrHseRdy)) cr = (cr & ~kCrHseByp) | (before & kCrHseByp);
    regs_.set(CR, cr);
    if ((cr & kCrHseOn) && (cr & kCrHseByp))
        diag_.once("rcc-hse-bypass",
                   "RCC: HSE bypass with the board's crystal: OSC_IN carries no clock, HSERDY stays 0");
    drive(hsi_, cr & kCrHsiOn);
    drive(hse_, (cr & kCrHseOn) && !(cr & kCrHseByp) && hse_crystal_.hz != 0 && !hse_failed_);
    update_pll();
    update_switch();
    update_rates();
    update_css_armed();
}

void Rcc::write_cfgr(std::uint32_t, std::uint32_t before) {
    std::uint32_t cfgr = regs_.get(CFGR);
    // The PLL's source and factor can be written only while it is off.
    if (regs_.any(CR, kCrPllOn)) cfgr = (cfgr & ~kCfgrPll) | (before & kCfgrPll);
    regs_.set(CFGR, cfgr);
    if ((cfgr & kCfgrSw) == kCfgrSw)
        diag_.once("rcc-sw-reserved", "RCC: CFGR.SW = 0b11 is not allowed; the system clock stays where it is");
    update_switch();
    update_rates();
}

void Rcc::drive(Oscillator& osc, bool on) {
    if (on == osc.running) return;
    osc.running = on;
    time_.cancel(osc.event);
    osc.event = 0;
    // Off before it was ready, or on again before its flag fell: nothing to wait for.
    if (on == ready(osc)) return;
    if (!on && osc.stop == 0) return became_ready(osc, false);
    osc.event = time_.after(on ? osc.startup : osc.stop, [this, &osc, on] {
        osc.event = 0;
        became_ready(osc, on);
    });
}

void Rcc::became_ready(Oscillator& osc, bool is_ready) {
    if (is_ready) {
        regs_.set_bits(osc.offset, osc.ready_bit);
        // The CIR flag is set only while its interrupt is enabled.
        if (regs_.any(CIR, osc.cir_flag << 8)) {
            regs_.set_bits(CIR, osc.cir_flag);
            update_interrupts();
        }
    } else {
        regs_.clear_bits(osc.offset, osc.ready_bit);
    }
    if (&osc != &pll_) update_pll();
    update_switch();
    update_rates();
    update_css_armed();
}

void Rcc::update_pll() {
    const std::uint32_t cfgr = regs_.get(CFGR);
    const Oscillator& input = (cfgr & kCfgrPllSrc) ? hse_ : hsi_;
    drive(pll_, regs_.any(CR, kCrPllOn) && ready(input));
}

void Rcc::update_switch() {
    const std::uint32_t cfgr = regs_.get(CFGR);
    const unsigned sw = cfgr & kCfgrSw;
    if (sw == 3 || sw == field_of(cfgr, 2, 2)) return;
    // A source not ready yet takes over when it is.
    if (!source_ready(static_cast<SysClockSource>(sw))) return;
    regs_.set(CFGR, (cfgr & ~kCfgrSws) | (sw << 2));
}

void Rcc::update_rates() {
    const std::uint32_t cfgr = regs_.get(CFGR);
    ClockRates r;
    const std::uint32_t pll_in =
        (cfgr & kCfgrPllSrc) ? ((cfgr & kCfgrPllXtpre) ? hse_crystal_.hz / 2 : hse_crystal_.hz) : hsi_hz_ / 2;
    r.pll = pll_in * std::min(field_of(cfgr, 18, 4) + 2u, 16u);
    r.source = static_cast<SysClockSource>(field_of(cfgr, 2, 2));
    r.sysclk = r.source == SysClockSource::Hsi ? hsi_hz_ : r.source == SysClockSource::Hse ? hse_crystal_.hz : r.pll;
    r.hclk = r.sysclk / ahb_divider(field_of(cfgr, 4, 4));
    const unsigned apb1 = apb_divider(field_of(cfgr, 8, 3)), apb2 = apb_divider(field_of(cfgr, 11, 3));
    r.pclk1 = r.hclk / apb1;
    r.pclk2 = r.hclk / apb2;
    r.timers_apb1 = apb1 == 1 ? r.pclk1 : 2 * r.pclk1;
    r.timers_apb2 = apb2 == 1 ? r.pclk2 : 2 * r.pclk2;
    r.adc = r.pclk2 / (2 * (field_of(cfgr, 14, 2) + 1));
    r.lsi = ready(lsi_) ? kLsiHz : 0;
    r.lse = ready(lse_) ? lse_crystal_.hz : 0;
    const std::uint32_t bdcr = regs_.get(BDCR);
    if (bdcr & kBdcrRtcEn) {
        const unsigned sel = field_of(bdcr, 8, 2);
        r.rtc = sel == 1 ? r.lse : sel == 2 ? r.lsi : sel == 3 && ready(hse_) ? hse_crystal_.hz / 128 : 0;
    }
    r.switch_pending = field_of(cfgr, 0, 2) != field_of(cfgr, 2, 2) && field_of(cfgr, 0, 2) != 3;
    if (r == rates_) return;
    rates_ = r;
    check_limits();
    clocks_changed_.emit(rates_);
}

void Rcc::check_limits() {
    if (rates_.sysclk > kSysclkMax)
        diag_.once("rcc-sysclk-" + std::to_string(rates_.sysclk),
                   "RCC: SYSCLK at " + megahertz(rates_.sysclk) + " is above the chip's 72 MHz");
    if (rates_.pclk1 > kPclk1Max)
        diag_.once("rcc-pclk1-" + std::to_string(rates_.pclk1),
                   "RCC: PCLK1 at " + megahertz(rates_.pclk1) + " is above the APB1's 36 MHz (set PPRE1)");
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
    // Ahb must have returned by now: this choice would take it for APB2 and answer for an
    // unrelated block.
    return (regs_.get(bus == PeripheralBus::Apb1 ? APB1RSTR : APB2RSTR) >> bit) & 1u;
}

}  // namespace tw
