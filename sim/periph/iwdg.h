// The independent watchdog: a 12-bit down-counter on the 40 kHz LSI that
// resets the chip when it runs out, unless the firmware reloads it in time.
//
// Time: the LSI is taken at its nominal 40 kHz, one period every 200 core
// cycles, from the start key on. A key or a PR or RLR update reaches the
// watchdog's own clock domain on LSI edges: the counter counts from the LSI
// edge after a start or reload, and the reset comes (count + 1) prescaled
// ticks later (RLR 0 at /4 is 0.1 ms, RLR 0xFFF at /256 26.2 s, the
// manual's table). The reset is one scheduled event, moved at each reload:
// nothing runs per instruction.
#pragma once

#include <cstdint>
#include <functional>

#include "core/diagnostics.h"
#include "core/registers.h"
#include "time/scheduler.h"

namespace tw {

class Iwdg : public RegisterBlock {
public:
    enum Offset : std::uint32_t { KR = 0x00, PR = 0x04, RLR = 0x08, SR = 0x0C };
    static constexpr std::uint32_t kKeyStart = 0xCCCC, kKeyReload = 0xAAAA, kKeyUnlock = 0x5555;
    static constexpr std::uint32_t kSrPvu = 1u << 0, kSrRvu = 1u << 1;
    // The nominal LSI of the STM32F103, in core cycles per period.
    static constexpr Cycles kLsiHz = 40'000;
    static constexpr Cycles kLsiPeriod = kCoreHz / kLsiHz;
    // A PR or RLR write reaches the LSI domain in "up to 5 RC 40 kHz
    // cycles" (the manual's words for PVU and RVU): the model takes the 5,
    // so that a driver that waits on the flag waits as long as the manual
    // tells it to expect at most.
    static constexpr Cycles kUpdateLsiCycles = 5;

    static const std::span<const Register> kRegisters;

    Iwdg(std::uint32_t base, Scheduler& time, Diagnostics& diag);

    // Called when the counter runs out: the chip's reset.
    void on_expiry(std::function<void()> expired) { expired_ = std::move(expired); }
    // The board time of the reset to come; kNever when it is not counting.
    Cycles reset_due() const { return time_.due(expiry_event_); }
    bool running() const { return running_; }
    // Called when running() changes: from then on a reset is due, or none is.
    void on_running_changed(std::function<void()> changed) { running_changed_ = std::move(changed); }

private:
    void reset_state() override;
    void write_key(std::uint32_t key);
    // A PR or RLR write, `before` the value it replaced: kept when allowed.
    void write_protected(std::uint32_t offset, std::uint32_t before, std::uint32_t busy_flag);
    // The first LSI edge at or after `t` (the LSI's edges from its start).
    Cycles next_edge(Cycles t) const;
    Cycles divider() const { return Cycles{4} << (pr_domain_ > 6 ? 6 : pr_domain_); }
    // The counter loaded with `count` at the next LSI edge.
    void load_counter(std::uint32_t count);
    // The count left now (the prescaled ticks since it was loaded).
    std::uint32_t count_now() const;
    void reschedule();

    Scheduler& time_;
    Diagnostics& diag_;
    std::function<void()> expired_;
    std::function<void()> running_changed_;
    bool running_ = false;
    bool unlocked_ = false;
    Cycles lsi_origin_ = 0;    // an LSI edge
    Cycles count_origin_ = 0;  // when the counter last held count_ (an LSI edge)
    std::uint32_t count_ = 0xFFF;
    // What the counter's domain uses: the written values once their update is over.
    std::uint32_t pr_domain_ = 0, rlr_domain_ = 0xFFF;
    Scheduler::EventId expiry_event_ = 0, pr_event_ = 0, rlr_event_ = 0;
};

}  // namespace tw
