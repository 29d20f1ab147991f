#include "core/systick.h"

namespace tw {

namespace {
using enum Access;

constexpr Register kTable[] = {
    {"CSR",
     SysTick::CSR,
     0x00000000,
     {{"ENABLE", 0, 1, rw}, {"TICKINT", 1, 1, rw}, {"CLKSOURCE", 2, 1, rw}, {"COUNTFLAG", 16, 1, rc_r}}},
    {"RVR", SysTick::RVR, 0x00000000, {{"RELOAD", 0, 24, rw}}},
    // Any write clears it (the write hook); reads are worked out from the time.
    {"CVR", SysTick::CVR, 0x00000000, {{"CURRENT", 0, 24, r}}},
    {"CALIB", SysTick::CALIB, SysTick::kCalib, {{"TENMS", 0, 24, r}, {"SKEW", 30, 1, r}, {"NOREF", 31, 1, r}}},
};

constexpr std::uint32_t kCounterMask = 0x00FFFFFF;

}  // namespace

SysTick::SysTick(Diagnostics& diag, Scheduler& time, ExceptionModel& exceptions)
    : RegisterBlock("SysTick", kBase, 0x10, kTable, diag), time_(time), exceptions_(exceptions) {
    regs_.on_write(CSR, [this](std::uint32_t, std::uint32_t before) {
        const std::uint32_t csr = regs_.get(CSR);
        // Counting with TICKINT, each count to 0 may interrupt: the core looks at every instruction boundary.
        exceptions_.set_source_armed(exc::kSysTick, (csr & (kEnable | kTickInt)) == (kEnable | kTickInt));
        if (((before ^ csr) & (kEnable | kClockSource)) == 0) return;
        const std::uint32_t now_value = current();
        running_ = (csr & kEnable) != 0;
        tick_ = (csr & kClockSource) ? 1 : kReferenceDivider;
        restart_from_now(now_value);
    });
    regs_.on_write(RVR, [this](std::uint32_t, std::uint32_t) {
        // The new value counts from the next reload on.
        const std::uint32_t now_value = current();
        reload_ = regs_.get(RVR) & kCounterMask;
        restart_from_now(now_value);
    });
    regs_.on_write(CVR, [this](std::uint32_t, std::uint32_t) {
        regs_.clear_bits(CSR, kCountFlag);
        restart_from_now(0);
    });
    regs_.on_read(CVR, [this](std::uint32_t) { return current(); });
    // The count runs on in core cycles; its next zero comes at another time.
    time_.on_core_clock([this] { schedule(); });
}

void SysTick::reset_state() {
    exceptions_.set_source_armed(exc::kSysTick, false);
    time_.cancel(event_);
    event_ = 0;
    running_ = false;
    tick_ = kReferenceDivider;
    reload_ = 0;
    origin_ = 0;
    value_ = 0;
}

Cycles SysTick::last_edge() const {
    // The reference clock's edges fall on multiples of the divider.
    const Cycles now = time_.core_cycles();
    return now - now % tick_;
}

std::uint32_t SysTick::current() const {
    if (!running_) return value_;
    const Cycles edges = (time_.core_cycles() - origin_) / tick_;
    if (edges <= value_) return value_ - static_cast<std::uint32_t>(edges);
    if (reload_ == 0) return 0;  // a reload of 0 stops the counter at 0
    const Cycles since_reload = edges - value_ - 1;
    return reload_ - static_cast<std::uint32_t>(since_reload % (Cycles{reload_} + 1));
}

void SysTick::restart_from_now(std::uint32_t value) {
    value_ = value;
    origin_ = last_edge();
    schedule();
}

void SysTick::schedule() {
    time_.cancel(event_);
    event_ = 0;
    if (!running_) return;
    // The next count from 1 to 0: from value_ straight down, or from 0
    // through a reload.
    Cycles edges = value_;
    if (value_ == 0) {
        if (reload_ == 0) return;
        edges = Cycles{reload_} + 1;
    }
    event_ = time_.at_fine(time_.core_cycle_time(origin_ + edges * tick_), [this] { counted_to_zero(); });
}

void SysTick::counted_to_zero() {
    event_ = 0;
    regs_.set_bits(CSR, kCountFlag);
    if (regs_.get(CSR) & kTickInt) exceptions_.set_pending(exc::kSysTick, true);
    value_ = 0;
    origin_ = time_.core_cycles();
    schedule();
}

std::uint32_t SysTick::peek(std::uint32_t offset) const {
    if (offset == CVR) return current();
    return RegisterBlock::peek(offset);
}

std::optional<std::uint32_t> SysTick::repeat_read(std::uint32_t offset) const {
    if (offset == CSR) {
        const std::uint32_t csr = RegisterBlock::peek(CSR);
        if (csr & kCountFlag) return std::nullopt;
        return csr;
    }
    if (offset == CVR && !running_) return value_;
    if (offset == RVR || offset == CALIB) return RegisterBlock::peek(offset);
    return std::nullopt;
}

}  // namespace tw
