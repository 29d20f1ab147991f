// A general-purpose timer (TIM2, TIM3, TIM4): the prescaler, the 16-bit
// counter up, down or center-aligned, the auto-reload and the four
// channels, each an output compare (frozen, active, inactive or toggle on
// match, forced, PWM mode 1 or 2, with CCR preload) or an input capture
// (from its own pin or its neighbour's through the input filter, edge by
// CCxP, prescaled by ICxPSC, CCxOF on a capture before the flag was
// cleared), exact to the timer clock.
//
// Nothing runs per instruction: the counter's state is worked out from
// board time whenever a register is touched, and an event is scheduled
// only where a flag would change, the counter stop (UIF or a CCxIF still
// clear, one-pulse mode, a preloaded value waiting for the update) or an
// output that reaches its pin change level.
//
// The timer clock (CK_INT) is set by whoever owns the clock tree
// (set_clock: for TIM2-4 PCLK1, twice it when the APB1 prescaler is not 1);
// the counter's instants are cycles of it, so a change of rate takes effect
// at its instant. The counter also keeps counting while RCC gates the
// block's clock off (the bus only refuses the accesses).
//
// Not modelled, each reported once when set: OCxCE (no ETR input), the DMA
// requests, the slave, trigger and external clock modes, and TIM1. The
// interrupt line follows the flags and DIER's enables at every change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/diagnostics.h"
#include "core/interrupt_line.h"
#include "core/observers.h"
#include "core/registers.h"
#include "time/clock_count.h"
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
    static constexpr std::uint32_t kCr2Ti1s = 1u << 7;
    static constexpr std::uint32_t kSrUif = 1u << 0;
    static constexpr std::uint32_t kEgrUg = 1u << 0;
    // Channel n (0-3): its flag in SR and its generation bit in EGR.
    static constexpr std::uint32_t cc_flag(unsigned n) { return 1u << (1 + n); }
    static constexpr std::uint32_t overcapture_flag(unsigned n) { return 1u << (9 + n); }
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
    // is pending whenever a flag could set or CEN clear); CNT never does,
    // nor a capture register while its flag is set (the read clears it).
    std::optional<std::uint32_t> repeat_read(std::uint32_t offset) const override;
    InterruptLine* interrupt_line(unsigned index) override { return index == 0 ? &irq_ : nullptr; }

    // The board tells whether channel n's pin carries the timer's output
    // (an alternate-function output where AFIO's remap puts the channel);
    // only such outputs are told and scheduled.
    void set_output_routed(unsigned channel, bool routed);
    // What channel n drives onto its routed pin: (channel, driving, high,
    // board time) at each change; not driving: an input channel, CCxE clear
    // or the pin no longer routed.
    Signal<unsigned, bool, bool, Cycles>& output_changed() { return output_changed_; }
    // The level last told for a routed channel; nullopt while it drives nothing.
    std::optional<bool> driven(unsigned channel) const { return told_.at(channel); }
    // The level at channel n's pin (TIn), as of now: an edge may be captured.
    void set_pin_input(unsigned channel, bool high);
    // One cycle of the timer clock, in fine steps of board time, from now on.
    void set_clock(Fine period);

private:
    // What the counter does between register accesses.
    struct Counter {
        std::uint64_t at = 0;                        // the timer clock's cycle this state holds for
        std::uint32_t cnt = 0;                       // the counter
        bool down = false;                           // counting down (center-aligned: the current half)
        std::uint32_t prescaled = 0;                 // the prescaler's counter, 0..psc
        std::uint32_t psc = 0;                       // the shadow (active) prescaler
        std::uint32_t arr = 0xFFFF;                  // the shadow auto-reload
        std::array<std::uint32_t, kChannels> ccr{};  // the shadow compare values
        std::uint32_t sr = 0;                        // SR as the hardware leaves it
        bool running = false;                        // CEN
        std::array<bool, kChannels> ref{};           // OCxREF, before polarity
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
    void advance(Counter& c, std::uint64_t to) const;
    void step(Counter& c, std::uint64_t steps) const;
    Run next_run(const Counter& c) const;
    void arrivals(Counter& c, std::uint32_t first, std::uint64_t count, bool down) const;
    void update_event(Counter& c) const;
    bool quiet_update(const Counter& c) const;
    bool flag_may_set(const Counter& c, unsigned channel) const;
    bool direction_sets_flag(bool down) const;
    std::optional<std::uint64_t> steps_to_event(const Counter& c) const;

    // The channels' configuration.
    unsigned ccmr_bits(unsigned channel) const;  // the channel's byte of CCMRx
    bool is_output(unsigned channel) const { return (ccmr_bits(channel) & 3u) == 0; }
    unsigned oc_mode(unsigned channel) const { return (ccmr_bits(channel) >> 4) & 7u; }
    bool enabled(unsigned channel) const { return regs_.any(CCER, 1u << (4 * channel)); }
    bool inverted(unsigned channel) const { return regs_.any(CCER, 2u << (4 * channel)); }
    // OCxREF and its changes.
    bool pwm_active(const Counter& c, unsigned channel) const;
    void settle_refs(Counter& c) const;
    void match(Counter& c, unsigned channel) const;
    bool refs_steady(const Counter& c) const;
    void skip_toggles(Counter& c, std::uint64_t periods) const;
    std::optional<bool> drive(const Counter& c, unsigned channel) const;
    bool watched(unsigned channel) const;
    std::optional<std::uint64_t> steps_to_output_change(const Counter& start, std::optional<std::uint64_t> bound) const;
    // The timer clock's cycle `steps` counter steps after c's.
    std::uint64_t due_after(const Counter& c, std::uint64_t steps) const;
    std::uint64_t now_clock() const { return clock_.cycle_at(time_.now_fine()); }
    void publish();
    // Input capture.
    void retime_inputs();
    void filter_input(unsigned ti);
    void schedule_filter(unsigned ti);
    void pass_filter(unsigned ti, bool level);
    void input_edge(unsigned ti, bool high);
    void capture(unsigned channel);
    void report_unmodelled_channels();

    void sync();  // the state to now, the registers to the state
    void store(const Counter& c);
    void after_write(std::uint32_t offset, std::uint32_t value, std::uint32_t cr1_before);
    void generate(std::uint32_t egr);
    void reschedule();
    bool center_aligned() const { return (regs_.get(CR1) & kCr1Cms) != 0; }

    Scheduler& time_;
    Diagnostics& diag_;
    ClockCount clock_;
    Counter state_;
    Scheduler::EventId event_ = 0;
    InterruptLine irq_;
    std::array<bool, kChannels> routed_{};
    std::array<std::optional<bool>, kChannels> told_{};
    std::array<bool, kChannels> pins_{};                         // the levels at the channels' pins
    std::array<bool, kChannels> raw_ti_{};                       // TI1..TI4 (TI1 the XOR of three pins with TI1S)
    std::array<bool, kChannels> ti_{};                           // the same after their filters
    std::array<Scheduler::EventId, kChannels> filter_events_{};  // a level on its way through a filter
    std::array<std::uint64_t, kChannels> filter_due_{};          // in cycles of the timer clock
    std::array<unsigned, kChannels> ic_events_{};                // edges counted by each input prescaler
    Signal<unsigned, bool, bool, Cycles> output_changed_;
};

}  // namespace tw
