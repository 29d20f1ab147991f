// SysTick (0xE000E010), the core's 24-bit down-counter, as the ARMv7-M
// Architecture Reference Manual (B3.3) and the STM32F10xxx programming
// manual give it: counting at HCLK or HCLK/8 exactly in board cycles, each
// count to 0 an event on the board's scheduler (COUNTFLAG set, SysTick
// pended with TICKINT), CVR worked out from the time at each read.
#pragma once

#include <cstdint>
#include <optional>

#include "core/exception_model.h"
#include "core/registers.h"
#include "time/scheduler.h"

namespace tw {

class SysTick : public RegisterBlock {
public:
    static constexpr std::uint32_t kBase = 0xE000E010;
    enum Offset : std::uint32_t { CSR = 0x00, RVR = 0x04, CVR = 0x08, CALIB = 0x0C };
    static constexpr std::uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClockSource = 1u << 2, kCountFlag = 1u << 16;
    // The F103's reference is HCLK/8: 9000 counts (TENMS) are 1 ms at the
    // highest HCLK, 72 MHz.
    static constexpr std::uint32_t kCalib = 0x00002328;
    // HCLK/8 (CLKSOURCE clear), in core cycles (of HCLK).
    static constexpr Cycles kReferenceDivider = 8;

    SysTick(Diagnostics& diag, Scheduler& time, ExceptionModel& exceptions);

    std::uint32_t peek(std::uint32_t offset) const override;
    // CSR reads the same while COUNTFLAG is clear (a read that finds it set
    // clears it: the count to 0 that set it is seen once); CVR only while
    // the counter stands.
    std::optional<std::uint32_t> repeat_read(std::uint32_t offset) const override;

protected:
    void reset_state() override;

private:
    // The counter's value now.
    std::uint32_t current() const;
    // The last edge of the counter's clock at or before now.
    Cycles last_edge() const;
    // Takes the count now as the new starting point, under the clock and
    // reload value the counter ran with up to now.
    void restart_from_now(std::uint32_t value);
    void schedule();
    void counted_to_zero();

    Scheduler& time_;
    ExceptionModel& exceptions_;
    // The counter as it runs: at edge `origin_` of its clock it held
    // `value_`; from there it counts down one each `tick_` core cycles and
    // reloads `reload_` the edge after 0.
    bool running_ = false;
    Cycles tick_ = kReferenceDivider;
    std::uint32_t reload_ = 0;
    Cycles origin_ = 0;
    std::uint32_t value_ = 0;
    Scheduler::EventId event_ = 0;
};

}  // namespace tw
