#include "periph/iwdg.h"

#include "core/format.h"

namespace tw {

namespace {
using enum Access;

// KR is write-only: its keys act, nothing is stored. PR and RLR take a write
// only after the unlock key, and only while no update of theirs is under way
// (the manual: "PVU bit must be reset in order to be able to change the
// prescaler"); a read while one is under way gives the value written.
// Not modelled: the hardware watchdog of the option bytes (WDG_SW; option
// bytes are not modelled, so the watchdog is always the software one, which a
// reset stops), the debug freeze (DBGMCU_CR.DBG_IWDG_STOP: no DBGMCU), the
// LSI's start-up time and its spread from chip to chip (30-60 kHz: the
// nominal 40 kHz is taken), and an update that waits for a stopped LSI
// (before the start key it completes in the same 5 periods).
constexpr Register kTable[] = {
    {"KR", 0x00, 0x00000000, {{"KEY", 0, 16, w}}},
    {"PR", 0x04, 0x00000000, {{"PR", 0, 3, rw}}},
    {"RLR", 0x08, 0x00000FFF, {{"RL", 0, 12, rw}}},
    {"SR", 0x0C, 0x00000000, {{"PVU", 0, 1, r}, {"RVU", 1, 1, r}}},
};
static_assert(field_mask(kTable, Iwdg::SR, "PVU") == Iwdg::kSrPvu);
static_assert(field_mask(kTable, Iwdg::SR, "RVU") == Iwdg::kSrRvu);
}  // namespace

const std::span<const Register> Iwdg::kRegisters{kTable};

Iwdg::Iwdg(std::uint32_t base, Scheduler& time, Diagnostics& diag)
    : RegisterBlock("IWDG", base, 0x400, kTable, diag), time_(time), diag_(diag) {
    regs_.on_write(KR, [this](std::uint32_t written, std::uint32_t) { write_key(written & 0xFFFF); });
    regs_.on_write(PR, [this](std::uint32_t, std::uint32_t before) { write_protected(PR, before, kSrPvu); });
    regs_.on_write(RLR, [this](std::uint32_t, std::uint32_t before) { write_protected(RLR, before, kSrRvu); });
}

void Iwdg::reset_state() {
    // A software-started watchdog stops at a reset (the option bytes'
    // hardware watchdog is not modelled).
    for (Scheduler::EventId* e : {&expiry_event_, &pr_event_, &rlr_event_}) {
        time_.cancel(*e);
        *e = 0;
    }
    const bool was_running = running_;
    running_ = unlocked_ = false;
    if (was_running && running_changed_) running_changed_();
    count_ = 0xFFF;
    pr_domain_ = 0;
    rlr_domain_ = 0xFFF;
}

Cycles Iwdg::next_edge(Cycles t) const {
    if (t <= lsi_origin_) return lsi_origin_;
    return lsi_origin_ + (t - lsi_origin_ + kLsiPeriod - 1) / kLsiPeriod * kLsiPeriod;
}

std::uint32_t Iwdg::count_now() const {
    const Cycles now = time_.now();
    if (now <= count_origin_) return count_;
    const Cycles ticks = (now - count_origin_) / (divider() * kLsiPeriod);
    return ticks >= count_ ? 0 : count_ - static_cast<std::uint32_t>(ticks);
}

void Iwdg::load_counter(std::uint32_t count) {
    count_ = count;
    count_origin_ = next_edge(time_.now());
    reschedule();
}

void Iwdg::reschedule() {
    time_.cancel(expiry_event_);
    const Cycles at = count_origin_ + (Cycles{count_} + 1) * divider() * kLsiPeriod;
    expiry_event_ = time_.at(at, [this] {
        expiry_event_ = 0;
        if (expired_) expired_();
    });
}

void Iwdg::write_key(std::uint32_t key) {
    // Any key but the unlock one protects PR and RLR again.
    unlocked_ = key == kKeyUnlock;
    if (key == kKeyStart && !running_) {
        running_ = true;
        lsi_origin_ = time_.now();  // the LSI is forced on; its start-up time is not modelled
        load_counter(0xFFF);
        if (running_changed_) running_changed_();
    } else if (key == kKeyReload && running_) {
        load_counter(rlr_domain_);
    }
}

void Iwdg::write_protected(std::uint32_t offset, std::uint32_t before, std::uint32_t busy_flag) {
    const char* name = offset == PR ? "PR" : "RLR";
    if (!unlocked_ || regs_.any(SR, busy_flag)) {
        regs_.set(offset, before);
        diag_.once(std::string("IWDG-") + name + (unlocked_ ? "-busy" : "-locked"),
                   std::string("IWDG: ") + name + " written " +
                       (unlocked_ ? std::string("while its update is under way (SR.") + (offset == PR ? "PVU" : "RVU") +
                                        " set)"
                                  : std::string("without the unlock key 0x5555 in KR")) +
                       ": the write is ignored");
        return;
    }
    regs_.set_bits(SR, busy_flag);
    // The update crosses into the LSI domain: kUpdateLsiCycles LSI periods,
    // counted from the next edge (from the write when the LSI has not
    // started: its own start-up is not modelled).
    const Cycles from = running_ ? next_edge(time_.now()) : time_.now();
    Scheduler::EventId& event = offset == PR ? pr_event_ : rlr_event_;
    time_.cancel(event);
    event = time_.at(from + kUpdateLsiCycles * kLsiPeriod, [this, offset, busy_flag, &event] {
        event = 0;
        regs_.clear_bits(SR, busy_flag);
        if (offset == RLR) {
            rlr_domain_ = regs_.get(RLR);
            return;
        }
        // A new divider from here on: the ticks so far at the old one.
        if (running_ && time_.now() > count_origin_) {
            const std::uint32_t left = count_now();
            const Cycles tick = divider() * kLsiPeriod;
            count_origin_ += (time_.now() - count_origin_) / tick * tick;
            count_ = left;
        }
        pr_domain_ = regs_.get(PR);
        if (running_) reschedule();
    });
}

}  // namespace tw
