// The window watchdog: a 7-bit down-counter on PCLK1/4096/2^WDGTB (PCLK1 as
// set_bus_clock gives it) that
// resets the chip when its bit 6 falls (0x40 to 0x3F) or when the firmware
// reloads it while it is still above the window, once WDGA has activated it.
//
// Time: the counter is free-running while the block's bus clock is on (the
// manual: it counts even when the watchdog is not active), wrapping from 0 to
// 0x7F, and stands still while the clock is off. A write of T reloads it and
// restarts the prescaler, so that the reset comes (T[5:0] + 1) counts after
// the write, the manual's timeout formula. Nothing runs per count: the early
// wakeup flag and the reset are each one scheduled event, and only while
// they could happen (EWIF clear; WDGA set).
#pragma once

#include <cstdint>
#include <functional>

#include "core/diagnostics.h"
#include "core/interrupt_line.h"
#include "core/registers.h"
#include "time/clock_count.h"
#include "time/scheduler.h"

namespace tw {

class Wwdg : public RegisterBlock {
public:
    enum Offset : std::uint32_t { CR = 0x00, CFR = 0x04, SR = 0x08 };
    static constexpr std::uint32_t kCrT = 0x7F, kCrT6 = 1u << 6, kCrWdga = 1u << 7;
    static constexpr std::uint32_t kCfrW = 0x7F, kCfrWdgtbShift = 7, kCfrWdgtb = 3u << kCfrWdgtbShift,
                                   kCfrEwi = 1u << 9;
    static constexpr std::uint32_t kSrEwif = 1u << 0;
    // PCLK1 cycles per count at WDGTB 0.
    static constexpr Cycles kPrescaler = 4096;

    static const std::span<const Register> kRegisters;

    Wwdg(std::uint32_t base, Scheduler& time, Diagnostics& diag);

    std::uint32_t read(std::uint32_t offset) override;
    std::uint32_t peek(std::uint32_t offset) const override;

    // Called when the watchdog resets the chip (T6 fell, or a reload came
    // outside the window).
    void on_reset(std::function<void()> reset) { reset_ = std::move(reset); }
    // The block's bus clock (RCC_APB1ENR.WWDGEN): the counter runs only with it.
    void set_clocked(bool clocked);
    // One cycle of PCLK1 in fine steps of board time, from now on.
    void set_bus_clock(Fine period);
    // The counter's value now.
    std::uint32_t counter() const;
    // The board time of the reset to come; kNever while it is not active.
    Cycles reset_due() const { return time_.due(reset_event_); }
    // Whether a reset is to come (WDGA set, the clock on), and a call each
    // time that may have changed.
    bool reset_armed() const { return clocked_ && regs_.any(CR, kCrWdga); }
    void on_armed_changed(std::function<void()> changed) { armed_changed_ = std::move(changed); }
    // The early wakeup interrupt: EWIF while EWI is set.
    InterruptLine* interrupt_line(unsigned index) override { return index == 0 ? &irq_ : nullptr; }

private:
    void reset_state() override;
    void write_cr(std::uint32_t written, std::uint32_t before);
    void write_cfr(std::uint32_t before);
    // PCLK1 cycles per count.
    std::uint64_t period() const { return kPrescaler << ((regs_.get(CFR) & kCfrWdgtb) >> kCfrWdgtbShift); }
    // Counts since origin_ (0 while the clock is off).
    std::uint64_t counts() const;
    // The counter loaded with `value` now, the prescaler starting afresh.
    void load(std::uint32_t value);
    // The board time at which the counter next steps to `value`.
    Fine next_step_to(std::uint32_t value) const;
    void reschedule();
    void expire();
    void update_irq() { irq_.set(regs_.any(SR, kSrEwif) && regs_.any(CFR, kCfrEwi)); }

    Scheduler& time_;
    std::function<void()> reset_;
    std::function<void()> armed_changed_;
    bool clocked_ = false;
    ClockCount clock_;            // PCLK1: origin_ and phase_ count its cycles
    std::uint64_t origin_ = 0;    // when the counter held count_, on a prescaler edge
    std::uint32_t count_ = 0x7F;  // the counter at origin_
    std::uint64_t phase_ = 0;     // while the clock is off: the prescaler's cycles since its last edge
    Scheduler::EventId ewif_event_ = 0, reset_event_ = 0;
    InterruptLine irq_;
};

}  // namespace tw
