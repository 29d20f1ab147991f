// Reset and clock control: the clock tree (the HSI, the board's HSE crystal,
// the PLL, the system clock switch and the bus prescalers, the LSI and the
// LSE), the bus clock enables and the peripheral resets.
//
// Each oscillator becomes ready a start-up time after it is switched on and
// stops being ready a few of its own cycles after it is switched off, as one
// scheduled event each; the PLL locks a lock time after it is on with its
// input ready. The system clock switches to the source SW selects at the
// instant that source is ready (at once when it already is), and SWS shows
// it from then on. The rates the tree gives are clocks(); every change of
// them is told on clocks_changed(), at the board time it takes effect.
#pragma once

#include <cstdint>
#include <functional>

#include "chip/description.h"
#include "core/diagnostics.h"
#include "core/interrupt_line.h"
#include "core/observers.h"
#include "core/registers.h"
#include "time/scheduler.h"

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

// The system clock's source, as SW and SWS encode it.
enum class SysClockSource : std::uint8_t { Hsi = 0, Hse = 1, Pll = 2 };

// The rates the clock tree gives, in hertz.
struct ClockRates {
    SysClockSource source = SysClockSource::Hsi;
    std::uint32_t sysclk = 0;
    std::uint32_t hclk = 0;   // the AHB, the core, SysTick's core clock
    std::uint32_t pclk1 = 0;  // APB1: USART2-3, I2C1-2
    std::uint32_t pclk2 = 0;  // APB2: USART1, the ADCs
    // The timers' clocks: their bus clock, twice it when that bus's
    // prescaler is not 1.
    std::uint32_t timers_apb1 = 0;   // TIM2-4
    std::uint32_t timers_apb2 = 0;   // TIM1
    std::uint32_t adc = 0;           // PCLK2 / ADCPRE
    std::uint32_t pll = 0;           // the PLL's output, locked or not
    std::uint32_t lsi = 0, lse = 0;  // 0 while not ready
    std::uint32_t rtc = 0;           // RTCCLK: RTCSEL's source once RTCEN is set, 0 while it gives none
    // SW chose a source not ready yet: the system clock changes when it is.
    bool switch_pending = false;
    bool operator==(const ClockRates&) const = default;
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

    // The chip's own oscillators, from the STM32F103x8 datasheet.
    static constexpr std::uint32_t kLsiHz = 40'000;          // nominal
    static constexpr Cycles kHsiStartup = microseconds(2);   // t_SU(HSI), max
    static constexpr Cycles kLsiStartup = microseconds(85);  // t_SU(LSI), max
    static constexpr Cycles kPllLock = microseconds(200);    // t_LOCK, max

    // The registers as the reference manual lists them for medium-density
    // devices.
    static const std::span<const Register> kRegisters;

    // The board's crystals come from its description (a 0 Hz one is not fitted).
    Rcc(Diagnostics& diag, std::uint32_t base, Scheduler& time, std::uint32_t hsi_hz, Crystal hse, Crystal lse);

    // The bus clock of the block at `bit` of `bus`'s enable register is on.
    bool clock_enabled(PeripheralBus bus, unsigned bit) const;
    // The bit of `bus`'s reset register is set: that block is held in reset.
    bool held_in_reset(PeripheralBus bus, unsigned bit) const;
    // Counts the writes and resets that may have changed the enables or
    // resets: what was derived from them under another count is stale.
    std::uint64_t changes() const { return changes_; }

    void write(std::uint32_t offset, std::uint32_t value) override;
    // A reset of the chip: every register but BDCR, which is the backup domain's.
    void reset() override;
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

    // The backup domain's side of RCC: BDCR takes writes only while
    // `writable` (PWR_CR.DBP) says so; BDRST, or the domain's reset, clears
    // it and stops the LSE; backup_reset() tells the domain's other blocks
    // at a BDRST.
    void guard_backup_writes(std::function<bool()> writable) { backup_writable_ = std::move(writable); }
    void backup_domain_reset();
    Signal<>& backup_reset() { return backup_reset_; }
    // BDCR as the battery kept it: an LSE that was on is running and ready.
    void restore_backup(std::uint32_t bdcr);

    // The RCC's interrupt line: a ready flag of CIR (LSIRDYF, LSERDYF,
    // HSIRDYF, HSERDYF, PLLRDYF) with its enable. A flag is set only when
    // its oscillator becomes ready while its enable is set.
    InterruptLine* interrupt_line(unsigned index) override { return index == 0 ? &irq_ : nullptr; }
    // The clock security system's request to the NMI: CSSF.
    InterruptLine& css_interrupt() { return css_nmi_; }
    // Whether the detector watches the HSE (CSSON with the HSE ready): a
    // failure then raises the NMI. Told at each change.
    Signal<bool>& css_armed() { return css_armed_; }
    // The board's HSE crystal fails now, for good: HSERDY falls. With CSSON
    // set while the HSE was ready, the detector sets CSSF (the NMI), turns
    // the HSE off and, where the HSE clocked the system (directly or through
    // the PLL, which is then turned off), switches SYSCLK to the HSI.
    void fail_hse();

    const ClockRates& clocks() const { return rates_; }
    // The rates changed (a switch, a prescaler, an oscillator ready or
    // stopped), told at the instant they did.
    Signal<const ClockRates&>& clocks_changed() { return clocks_changed_; }

private:
    // One oscillator: ready a start-up time after it is on, not ready a
    // stop time after it is off.
    struct Oscillator {
        std::uint32_t offset;  // of the register holding its ready bit
        std::uint32_t ready_bit;
        std::uint32_t cir_flag;  // its ready flag in CIR, its enable 8 bits up
        Cycles startup = 0, stop = 0;
        bool running = false;  // on, and it has a clock to give
        Scheduler::EventId event = 0;
    };

    void reset_state() override;
    void resets(PeripheralBus bus, std::uint32_t bits);
    void write_cr(std::uint32_t before);
    void write_cfgr(std::uint32_t written, std::uint32_t before);
    // Turns `osc` on or off now: its ready bit follows in time.
    void drive(Oscillator& osc, bool on);
    void became_ready(Oscillator& osc, bool ready);
    bool ready(const Oscillator& osc) const { return regs_.any(osc.offset, osc.ready_bit); }
    // The PLL locks while it is on and its input is ready.
    void update_pll();
    bool source_ready(SysClockSource s) const;
    // SW's source takes over when ready.
    void update_switch();
    // Works the rates out afresh and tells them if they changed.
    void update_rates();
    void check_limits();
    void update_interrupts();
    void update_css_armed();

    Scheduler& time_;
    Diagnostics& diag_;
    std::uint32_t hsi_hz_;
    Crystal hse_crystal_, lse_crystal_;
    Oscillator hsi_, hse_, lsi_, lse_, pll_;
    ClockRates rates_;
    std::uint64_t changes_ = 0;
    Signal<PeripheralBus, unsigned> peripheral_reset_;
    Signal<> enables_changed_;
    Signal<const ClockRates&> clocks_changed_;
    std::function<bool()> backup_writable_;
    Signal<> backup_reset_;
    InterruptLine irq_, css_nmi_;
    bool hse_failed_ = false;  // the crystal, not the chip: kept through resets
    bool css_watching_ = false;
    Signal<bool> css_armed_;
};

}  // namespace tw
