// The chip's own real-time clock in the backup domain (not the I2C clock
// chip on the board's bus): a 20-bit prescaler RTC_DIV counting RTCCLK down
// from PRL, and at each reload the 32-bit counter RTC_CNT one up, the
// second flag, the alarm flag when CNT reaches ALR, the overflow flag when
// it wraps to 0.
//
// Time: RTCCLK (LSE, LSI or HSE/128, as RCC_BDCR chooses) has its edges at
// exact fractions of board time counted from the instant the clock started,
// so a 32.768 kHz clock keeps its rate over any run. Nothing runs per
// RTCCLK edge or per second: DIV and CNT are worked out at each read; a
// flag that would set, RSF's next synchronisation and the end of a write
// are each one scheduled event, and only while that flag is clear.
//
// The manual's write procedure: with RTOFF set, CNF enters configuration
// mode; PRL, CNT and ALR take writes only there, and the writes reach the
// RTC core when CNF is cleared, 3 RTCCLK cycles later, RTOFF reading 0
// until then. The core (PRL, DIV, CNT, ALR) is in the backup domain and
// keeps counting through a reset of the chip, which clears CRL and CRH.
#pragma once

#include <cstdint>
#include <functional>

#include "core/diagnostics.h"
#include "core/interrupt_line.h"
#include "core/observers.h"
#include "core/registers.h"
#include "time/scheduler.h"

namespace tw {

class BackupRtc : public RegisterBlock {
public:
    enum Offset : std::uint32_t {
        CRH = 0x00,
        CRL = 0x04,
        PRLH = 0x08,
        PRLL = 0x0C,
        DIVH = 0x10,
        DIVL = 0x14,
        CNTH = 0x18,
        CNTL = 0x1C,
        ALRH = 0x20,
        ALRL = 0x24,
    };
    static constexpr std::uint32_t kSecf = 1u << 0, kAlrf = 1u << 1, kOwf = 1u << 2, kRsf = 1u << 3, kCnf = 1u << 4,
                                   kRtoff = 1u << 5;
    static constexpr std::uint32_t kFlags = kSecf | kAlrf | kOwf;  // CRH's enables at the same places
    // RTCCLK cycles from CNF cleared to the write done (the manual: "at least three").
    static constexpr unsigned kWriteCycles = 3;

    static const std::span<const Register> kRegisters;

    // What the backup domain keeps of the RTC core.
    struct Core {
        std::uint32_t prl = 0x8000, div = 0x8000, cnt = 0, alr = 0xFFFFFFFF;
        bool operator==(const Core&) const = default;
    };

    BackupRtc(std::uint32_t base, Scheduler& time, Diagnostics& diag);

    std::uint32_t read(std::uint32_t offset) override;
    std::uint32_t peek(std::uint32_t offset) const override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    // CRL changes only at the model's events and at writes.
    std::optional<std::uint32_t> repeat_read(std::uint32_t offset) const override;
    // A reset of the chip: CRL and CRH to their reset values (RSF clear, a
    // write under way lost); the core counts on.
    void reset() override;
    // The backup domain's reset: the core too, to the manual's reset values.
    void domain_reset();

    // Writes need the backup domain open (PWR_CR.DBP); without a guard they always may.
    void guard_writes(std::function<bool()> writable) { writable_ = std::move(writable); }
    // RTCCLK in hertz, 0 while none reaches the RTC; the board follows RCC.
    void set_clock(std::uint32_t hz);
    std::uint32_t clock() const { return hz_; }

    // The core now; restore() puts back what a battery kept, with the
    // prescaler at the start of its current RTCCLK cycle.
    Core core() const;
    void restore(const Core& core);

    // The RTC global interrupt: a flag of CRL set whose enable in CRH is.
    InterruptLine* interrupt_line(unsigned index) override { return index == 0 ? &irq_ : nullptr; }
    // The alarm output (ALRF's level), EXTI line 17 on the chip.
    Signal<bool>& alarm_output() { return alarm_output_; }

private:
    void reset_state() override;
    // RTCCLK edges since the clock started, at board time `t`.
    std::uint64_t edges_at(Cycles t) const;
    // The board time of edge `n` since the clock started (kNever past the scheduler's reach).
    Cycles edge_time(std::uint64_t n) const;
    // The core after `n` edges since the clock started.
    Core core_at(std::uint64_t n) const;
    // The prescaler reloads (and the counter counts) at these edges since the base.
    std::uint64_t ticks_by(std::uint64_t edges_since_base) const;
    std::uint64_t edge_of_tick(std::uint64_t tick) const;
    // The state at the last edge made the new base.
    void rebase();
    void write_crl(std::uint32_t written, std::uint32_t before);
    void finish_write();
    void schedule();
    void update_lines();

    Scheduler& time_;
    Diagnostics& diag_;
    std::function<bool()> writable_;
    std::uint32_t hz_ = 0;
    Cycles clock_origin_ = 0;      // the clock's edge 0
    std::uint64_t base_edge_ = 0;  // the edge at which base_ held
    Core base_;
    // Written in configuration mode, not yet in the core: which halves.
    enum Staged : unsigned { PrlHigh = 1, PrlLow = 2, CntHigh = 4, CntLow = 8, AlrHigh = 16, AlrLow = 32 };
    unsigned staged_ = 0;
    Core staging_;
    bool writing_ = false;  // CNF cleared, the write not through yet
    // The interface's copies of CNT and DIV follow the core: not from a
    // reset of the chip until the next RTCCLK edge (RSF's).
    bool synchronised_ = false;
    Scheduler::EventId tick_event_ = 0, rsf_event_ = 0, write_event_ = 0;
    InterruptLine irq_;
    Signal<bool> alarm_output_;
    bool alarm_level_ = false;
};

}  // namespace tw
