// A general-purpose timer (TIM2, TIM3, TIM4): the prescaler, the 16-bit
// counter up, down or center-aligned, the auto-reload and the four
// compare channels with their preload, and the update and compare flags,
// exact to the timer clock.
//
// Nothing runs per instruction: the counter's state is worked out from
// board time whenever a register is touched, and an event is scheduled
// only where a flag would change or the counter stop (UIF or a CCxIF still
// clear, one-pulse mode, a preloaded value waiting for the update).
//
// The timer clock: the APB1 prescaler is taken as 1 (its reset value; the
// clock tree is not modelled yet), so the timer runs at PCLK1, the 8 MHz
// core clock, one tick per board cycle. The counter also keeps counting
// while RCC gates the block's clock off (the bus only refuses the accesses).
//
// Not modelled yet, each reported once when set: the output pins (OCx
// levels, polarity and enables stored only), input capture (and with it
// the overcapture flags CCxOF, which output compare never sets), the DMA
// requests, the slave, trigger and external clock modes, and TIM1. The
// interrupt line follows the flags and DIER's enables at every change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/diagnostics.h"
#include "core/interrupt_line.h"
#include "core/registers.h"
#include "time/scheduler.h"

namespace tw {

class Timer : public RegisterBlock {
public:
    enum Offset : std::uint32_t {
        CR1 = 0x00,
        CR2 = 0x04,
        SMCR = 0x08,
        DIER = 0x0C,
        SR = 0x10,
        EGR = 0x14,
        CCMR1 = 0x18,
        CCMR2 = 0x1C,
        CCER = 0x20,
        CNT = 0x24,
        PSC = 0x28,
        ARR = 0x2C,
        CCR1 = 0x34,
        CCR2 = 0x38,
        CCR3 = 0x3C,
        CCR4 = 0x40,
        DCR = 0x48,
        DMAR = 0x4C,
    };
    static constexpr std::uint32_t kCr1Cen = 1u << 0, kCr1Udis = 1u << 1, kCr1Urs = 1u << 2, kCr1Opm = 1u << 3,
                                   kCr1Dir = 1u << 4, kCr1Cms = 3u << 5, kCr1Arpe = 1u << 7;
    static constexpr std::uint32_t kSrUif = 1u << 0;
    static constexpr std::uint32_t kEgrUg = 1u << 0;
    // Channel n (0-3): its flag in SR and its generation bit in EGR.
    static constexpr std::uint32_t cc_flag(unsigned n) { return 1u << (1 + n); }
    static constexpr unsigned kChannels = 4;
    // SR's flags that DIER's bits of the same places enable onto the interrupt line (TIF never sets here).
    static constexpr std::uint32_t kInterruptFlags = 0x5F;

    // The registers as the reference manual lists them.
    static const std::span<const Register> kRegisters;

    Timer(std::string name, std::uint32_t base, Scheduler& time, Diagnostics& diag);

    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::uint32_t peek(std::uint32_t offset) const override;
    // SR and the control registers hold until the next scheduled event (one
    // is pending whenever a flag could set or CEN clear); CNT never does.
    std::optional<std::uint32_t> repeat_read(std::uint32_t offset) const override;
    InterruptLine* interrupt_line(unsigned index) override { return index == 0 ? &irq_ : nullptr; }

private:
    // What the counter does between register accesses.
    struct Counter {
        Cycles at = 0;                               // board time this state holds for
        std::uint32_t cnt = 0;                       // the counter
        bool down = false;                           // counting down (center-aligned: the current half)
        std::uint32_t prescaled = 0;                 // the prescaler's counter, 0..psc
        std::uint32_t psc = 0;                       // the shadow (active) prescaler
        std::uint32_t arr = 0xFFFF;                  // the shadow auto-reload
        std::array<std::uint32_t, kChannels> ccr{};  // the shadow compare values
        std::uint32_t sr = 0;                        // SR as the hardware leaves it
        bool running = false;                        // CEN
    };
    // One stretch of counting up to the next turning point (overflow,
    // underflow, or the 16-bit wrap of a counter above ARR).
    struct Run {
        std::uint64_t steps;  // counter steps to the turning point, the last one onto it
        std::uint32_t to;     // the counter there
        bool down_after;
        bool update;  // an overflow or underflow: the update event
    };

    void reset_state() override;
    Counter now_state() const;  // the state advanced to board time
    void advance(Counter& c, Cycles to) const;
    void step(Counter& c, std::uint64_t steps) const;
    Run next_run(const Counter& c) const;
    void arrivals(Counter& c, std::uint32_t first, std::uint64_t count, bool down) const;
    void update_event(Counter& c) const;
    bool quiet_update(const Counter& c) const;
    bool flag_may_set(const Counter& c, unsigned channel) const;
    bool direction_sets_flag(bool down) const;
    std::optional<std::uint64_t> steps_to_event(const Counter& c) const;

    void sync();  // the state to now, the registers to the state
    void store(const Counter& c);
    void after_write(std::uint32_t offset, std::uint32_t value, std::uint32_t cr1_before);
    void generate(std::uint32_t egr);
    void reschedule();
    bool center_aligned() const { return (regs_.get(CR1) & kCr1Cms) != 0; }

    Scheduler& time_;
    Counter state_;
    Scheduler::EventId event_ = 0;
    InterruptLine irq_;
};

}  // namespace tw
