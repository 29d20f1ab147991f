#include "periph/wwdg.h"

namespace tw {

namespace {
using enum Access;

// CR's T reads the running counter. WDGA and EWI are set by software and
// cleared only by a reset (a 0 written leaves them). Not modelled: the debug
// freeze (DBGMCU_CR.DBG_WWDG_STOP: no DBGMCU).
constexpr Register kTable[] = {
    {"CR", 0x00, 0x0000007F, {{"T", 0, 7, rw}, {"WDGA", 7, 1, rw}}},
    {"CFR", 0x04, 0x0000007F, {{"W", 0, 7, rw}, {"WDGTB", 7, 2, rw}, {"EWI", 9, 1, rw}}},
    {"SR", 0x08, 0x00000000, {{"EWIF", 0, 1, rc_w0}}},
};
static_assert(field_mask(kTable, Wwdg::CR, "T") == Wwdg::kCrT);
static_assert(field_mask(kTable, Wwdg::CR, "WDGA") == Wwdg::kCrWdga);
static_assert(field_mask(kTable, Wwdg::CFR, "W") == Wwdg::kCfrW);
static_assert(field_mask(kTable, Wwdg::CFR, "WDGTB") == Wwdg::kCfrWdgtb);
static_assert(field_mask(kTable, Wwdg::CFR, "EWI") == Wwdg::kCfrEwi);
static_assert(field_mask(kTable, Wwdg::SR, "EWIF") == Wwdg::kSrEwif);
}  // namespace

const std::span<const Register> Wwdg::kRegisters{kTable};

Wwdg::Wwdg(std::uint32_t base, Scheduler& time, Diagnostics& diag)
    : RegisterBlock("WWDG", base, 0x400, kTable, diag), time_(time) {
    regs_.on_write(CR, [this](std::uint32_t written, std::uint32_t before) { write_cr(written, before); });
    regs_.on_write(CFR, [this](std::uint32_t, std::uint32_t before) { write_cfr(before); });
    // A 0 written to EWIF clears it: the next step to 0x40 sets it again.
    regs_.on_write(SR, [this](std::uint32_t, std::uint32_t) {
        update_irq();
        reschedule();
    });
}

std::uint32_t Wwdg::read(std::uint32_t offset) {
    return offset == CR ? peek(CR) : RegisterBlock::read(offset);
}

std::uint32_t Wwdg::peek(std::uint32_t offset) const {
    if (offset == CR) return (regs_.get(CR) & kCrWdga) | counter();
    return RegisterBlock::peek(offset);
}

void Wwdg::reset_state() {
    time_.cancel(ewif_event_);
    time_.cancel(reset_event_);
    ewif_event_ = reset_event_ = 0;
    count_ = 0x7F;
    origin_ = clock_.cycle_from(time_.now_fine());
    phase_ = 0;
    update_irq();
    reschedule();
}

void Wwdg::set_clocked(bool clocked) {
    if (clocked == clocked_) return;
    const std::uint64_t now = clock_.cycle_from(time_.now_fine());
    if (clocked) {
        origin_ = now - phase_;
    } else {
        // Frozen with the prescaler's phase, to go on from there.
        const std::uint64_t n = counts();
        count_ = counter();
        phase_ = now > origin_ ? now - origin_ - n * period() : 0;
    }
    clocked_ = clocked;
    reschedule();
}

// A new rate of PCLK1: the counter and its prescaler go on from where the
// old one left them, each cycle from now on at the new length.
void Wwdg::set_bus_clock(Fine period) {
    if (clock_.set_period(time_.now_fine(), period)) reschedule();
}

std::uint64_t Wwdg::counts() const {
    const std::uint64_t now = clock_.cycle_at(time_.now_fine());
    return clocked_ && now > origin_ ? (now - origin_) / period() : 0;
}

std::uint32_t Wwdg::counter() const {
    return static_cast<std::uint32_t>(count_ - counts()) & kCrT;
}

void Wwdg::load(std::uint32_t value) {
    count_ = value & kCrT;
    origin_ = clock_.cycle_from(time_.now_fine());
    phase_ = 0;
}

Fine Wwdg::next_step_to(std::uint32_t value) const {
    // The counter after n counts is (count_ - n) mod 128: the first n past
    // the counts made so far that gives `value`.
    const std::uint64_t done = counts();
    const std::uint64_t first = (count_ - value) & kCrT;  // in 0..127
    const std::uint64_t n = first > done ? first : first + (done - first) / 128 * 128 + 128;
    return clock_.time_of(origin_ + n * period());
}

void Wwdg::reschedule() {
    time_.cancel(ewif_event_);
    time_.cancel(reset_event_);
    ewif_event_ = reset_event_ = 0;
    if (armed_changed_) armed_changed_();
    if (!clocked_) return;
    if (!regs_.any(SR, kSrEwif))
        ewif_event_ = time_.at_fine(next_step_to(0x40), [this] {
            ewif_event_ = 0;
            regs_.set_bits(SR, kSrEwif);
            update_irq();
        });
    if (regs_.any(CR, kCrWdga))
        reset_event_ = time_.at_fine(next_step_to(0x3F), [this] {
            reset_event_ = 0;
            expire();
        });
}

void Wwdg::expire() {
    if (reset_) reset_();
}

void Wwdg::write_cr(std::uint32_t written, std::uint32_t before) {
    // A reload while the counter is above the window resets the chip; so
    // does T6 written 0 while active (the manual's software reset). Both
    // only once WDGA is set: before the write for the window (the
    // comparator acts on an active watchdog), after it for T6 ("the T6 bit
    // must be set to prevent generating an immediate reset").
    const bool was_active = (before & kCrWdga) != 0;
    const bool outside_window = was_active && counter() > (regs_.get(CFR) & kCfrW);
    regs_.set(CR, (before | written) & kCrWdga);
    load(written);
    if (outside_window || (regs_.any(CR, kCrWdga) && (written & kCrT6) == 0)) {
        time_.cancel(reset_event_);
        reset_event_ = 0;
        expire();
        return;
    }
    reschedule();
}

void Wwdg::write_cfr(std::uint32_t before) {
    const std::uint32_t after = regs_.get(CFR) | (before & kCfrEwi);  // EWI: only a reset clears it
    // A new prescaler: the counts so far at the old one, and the new one
    // starting afresh from here.
    if ((after & kCfrWdgtb) != (before & kCfrWdgtb)) {
        regs_.set(CFR, before);
        load(counter());
    }
    regs_.set(CFR, after);
    update_irq();
    reschedule();
}

}  // namespace tw
