#include "periph/timer.h"

#include <algorithm>
#include <string>

#include "core/format.h"

namespace tw {

namespace {
using enum Access;
constexpr const char* kNoDma = "timer DMA requests are not modelled";
constexpr const char* kNoSlave = "only the internal clock is modelled: no slave, trigger or external clock modes";
constexpr const char* kNoMaster = "the trigger output to other timers is not modelled";

// CCMRx by the output compare names, the two channels of the register. An
// input channel (CCxS 01 or 10) reads the same bits as ICxPSC (OCxFE and
// OCxPE) and ICxF (OCxM and OCxCE). OCxFE acts only on a trigger input,
// which the slave modes bring (reported at SMCR); OCxCE and TRC as an
// input (CCxS 11) are reported by the model, as their meaning depends on
// the channel's direction.
#define TW_CHANNEL(n, lsb)                                                                     \
    {"CC" #n "S", lsb, 2, rw}, {"OC" #n "FE", lsb + 2, 1, rw}, {"OC" #n "PE", lsb + 3, 1, rw}, \
        {"OC" #n "M", lsb + 4, 3, rw}, {                                                       \
        "OC" #n "CE", lsb + 7, 1, rw                                                           \
    }

constexpr Register kTable[] = {
    {"CR1",
     0x00,
     0x0000,
     {{"CEN", 0, 1, rw},
      {"UDIS", 1, 1, rw},
      {"URS", 2, 1, rw},
      {"OPM", 3, 1, rw},
      {"DIR", 4, 1, rw},  // read-only in the center-aligned modes: the direction counted
      {"CMS", 5, 2, rw},
      {"ARPE", 7, 1, rw},
      {"CKD", 8, 2, rw}}},  // the input filters' sampling clock (11, reserved, taken as /4)
    {"CR2", 0x04, 0x0000, {{"CCDS", 3, 1, rw, kNoDma}, {"MMS", 4, 3, rw, kNoMaster}, {"TI1S", 7, 1, rw}}},
    {"SMCR",
     0x08,
     0x0000,
     {{"SMS", 0, 3, rw, kNoSlave},
      {"TS", 4, 3, rw, kNoSlave},
      {"MSM", 7, 1, rw, kNoMaster},
      {"ETF", 8, 4, rw, kNoSlave},
      {"ETPS", 12, 2, rw, kNoSlave},
      {"ECE", 14, 1, rw, kNoSlave},
      {"ETP", 15, 1, rw, kNoSlave}}},
    {"DIER",
     0x0C,
     0x0000,
     {{"UIE", 0, 1, rw},
      {"CC1IE", 1, 1, rw},
      {"CC2IE", 2, 1, rw},
      {"CC3IE", 3, 1, rw},
      {"CC4IE", 4, 1, rw},
      {"TIE", 6, 1, rw, kNoSlave},
      {"UDE", 8, 1, rw, kNoDma},
      {"CC1DE", 9, 1, rw, kNoDma},
      {"CC2DE", 10, 1, rw, kNoDma},
      {"CC3DE", 11, 1, rw, kNoDma},
      {"CC4DE", 12, 1, rw, kNoDma},
      {"TDE", 14, 1, rw, kNoDma}}},
    // The overcapture flags are set by input capture alone.
    {"SR",
     0x10,
     0x0000,
     {{"UIF", 0, 1, rc_w0},
      {"CC1IF", 1, 1, rc_w0},
      {"CC2IF", 2, 1, rc_w0},
      {"CC3IF", 3, 1, rc_w0},
      {"CC4IF", 4, 1, rc_w0},
      {"TIF", 6, 1, rc_w0},
      {"CC1OF", 9, 1, rc_w0},
      {"CC2OF", 10, 1, rc_w0},
      {"CC3OF", 11, 1, rc_w0},
      {"CC4OF", 12, 1, rc_w0}}},
    {"EGR",
     0x14,
     0x0000,
     {{"UG", 0, 1, w},
      {"CC1G", 1, 1, w},
      {"CC2G", 2, 1, w},
      {"CC3G", 3, 1, w},
      {"CC4G", 4, 1, w},
      {"TG", 6, 1, w, kNoSlave}}},
    {"CCMR1", 0x18, 0x0000, {TW_CHANNEL(1, 0), TW_CHANNEL(2, 8)}},
    {"CCMR2", 0x1C, 0x0000, {TW_CHANNEL(3, 0), TW_CHANNEL(4, 8)}},
    {"CCER",
     0x20,
     0x0000,
     {{"CC1E", 0, 1, rw},
      {"CC1P", 1, 1, rw},
      {"CC2E", 4, 1, rw},
      {"CC2P", 5, 1, rw},
      {"CC3E", 8, 1, rw},
      {"CC3P", 9, 1, rw},
      {"CC4E", 12, 1, rw},
      {"CC4P", 13, 1, rw}}},
    {"CNT", 0x24, 0x0000, {{"CNT", 0, 16, rw}}},
    {"PSC", 0x28, 0x0000, {{"PSC", 0, 16, rw}}},
    {"ARR", 0x2C, 0xFFFF, {{"ARR", 0, 16, rw}}},
    {"CCR1", 0x34, 0x0000, {{"CCR1", 0, 16, rw}}},
    {"CCR2", 0x38, 0x0000, {{"CCR2", 0, 16, rw}}},
    {"CCR3", 0x3C, 0x0000, {{"CCR3", 0, 16, rw}}},
    {"CCR4", 0x40, 0x0000, {{"CCR4", 0, 16, rw}}},
    {"DCR", 0x48, 0x0000, {{"DBA", 0, 5, rw, kNoDma}, {"DBL", 8, 5, rw, kNoDma}}},
    // A read of DMAR reads the register DBA points at, on the chip.
    {"DMAR",
     0x4C,
     0x0000,
     {{"DMAB", 0, 16, rw, kNoDma, "what was written to DMAR, not the register at CR1 + DBA x 4 it stands for"}}},
};
#undef TW_CHANNEL

static_assert(field_mask(kTable, Timer::CR1, "CEN") == Timer::kCr1Cen);
static_assert(field_mask(kTable, Timer::CR1, "UDIS") == Timer::kCr1Udis);
static_assert(field_mask(kTable, Timer::CR1, "URS") == Timer::kCr1Urs);
static_assert(field_mask(kTable, Timer::CR1, "OPM") == Timer::kCr1Opm);
static_assert(field_mask(kTable, Timer::CR1, "DIR") == Timer::kCr1Dir);
static_assert(field_mask(kTable, Timer::CR1, "CMS") == Timer::kCr1Cms);
static_assert(field_mask(kTable, Timer::CR1, "ARPE") == Timer::kCr1Arpe);
static_assert(field_mask(kTable, Timer::SR, "UIF") == Timer::kSrUif);
static_assert(field_mask(kTable, Timer::SR, "CC4IF") == Timer::cc_flag(3));
static_assert(field_mask(kTable, Timer::EGR, "UG") == Timer::kEgrUg);
static_assert(field_mask(kTable, Timer::CR2, "TI1S") == Timer::kCr2Ti1s);
static_assert(field_mask(kTable, Timer::SR, "CC4OF") == Timer::overcapture_flag(3));

constexpr std::uint32_t kCounterTop = 0x10000;  // the 16-bit counter wraps here
}  // namespace

const std::span<const Register> Timer::kRegisters{kTable};

// --- the channels' configuration ---------------------------------------

namespace {
std::uint32_t ccmr_of(unsigned channel) {
    return channel < 2 ? Timer::CCMR1 : Timer::CCMR2;
}
unsigned ccmr_shift(unsigned channel) {
    return (channel % 2) * 8;
}
std::uint32_t ccr_of(unsigned channel) {
    return Timer::CCR1 + 4 * channel;
}
}  // namespace

Timer::Timer(std::string name, std::uint32_t base, Scheduler& time, Diagnostics& diag)
    : RegisterBlock(std::move(name), base, 0x400, kTable, diag), time_(time), diag_(diag) {
    for (unsigned n = 0; n < kChannels; ++n) {
        // An input channel's CCR holds its last capture: read-only, and
        // reading it clears the capture flag.
        regs_.on_write(ccr_of(n), [this, n](std::uint32_t, std::uint32_t before) {
            if (!is_output(n)) regs_.set(ccr_of(n), before);
        });
        regs_.on_read(ccr_of(n), [this, n](std::uint32_t value) {
            if (!is_output(n)) {
                state_.sr &= ~cc_flag(n);
                store(state_);
            }
            return value;
        });
    }
    reset_state();
}

void Timer::reset_state() {
    time_.cancel(event_);
    event_ = 0;
    state_ = Counter{};
    state_.at = now_clock();
    ic_events_ = {};
    for (Scheduler::EventId& e : filter_events_) {
        time_.cancel(e);
        e = 0;
    }
    raw_ti_ = ti_ = pins_;  // TI1S clear: each TIx is its own pin
    irq_.set(false);
    publish();
}

unsigned Timer::ccmr_bits(unsigned channel) const {
    return (regs_.get(ccmr_of(channel)) >> ccmr_shift(channel)) & 0xFFu;
}

bool Timer::direction_sets_flag(bool down) const {
    // Center-aligned mode 1 flags the compares counted down, mode 2 those
    // counted up, mode 3 both.
    switch ((regs_.get(CR1) & kCr1Cms) >> 5) {
        case 1: return down;
        case 2: return !down;
        default: return true;
    }
}

// Whether a compare of this channel may still set its flag, its value
// being one the counter reaches in a period in a direction that flags.
bool Timer::flag_may_set(const Counter& c, unsigned channel) const {
    if ((c.sr & cc_flag(channel)) || !is_output(channel)) return false;
    const std::uint32_t v = c.ccr[channel];
    switch ((regs_.get(CR1) & kCr1Cms) >> 5) {
        case 0: return v <= c.arr;
        case 1: return v < c.arr;             // down arrivals: ARR-1 .. 0
        case 2: return v >= 1 && v <= c.arr;  // up arrivals: 1 .. ARR
        default: return v <= c.arr;
    }
}

// An update event would change nothing: none happens (UDIS), or UIF is
// set already, no preloaded value waits and no one-pulse stop is due.
bool Timer::quiet_update(const Counter& c) const {
    const std::uint32_t cr1 = regs_.get(CR1);
    if (cr1 & kCr1Udis) return true;
    if (!(c.sr & kSrUif) || (cr1 & kCr1Opm)) return false;
    if (c.psc != regs_.get(PSC) || c.arr != regs_.get(ARR)) return false;
    for (unsigned n = 0; n < kChannels; ++n)
        if (c.ccr[n] != regs_.get(ccr_of(n))) return false;
    return true;
}

// --- the counter ---------------------------------------------------------

// Edge-aligned up: from CNT to ARR, then onto 0 at the overflow (a counter
// above ARR, written there or left by a smaller ARR, runs on to the 16-bit
// wrap with no update). Edge-aligned down: to 0, then onto ARR at the
// underflow. Center-aligned: up to ARR (overflow), down to 0 (underflow).
Timer::Run Timer::next_run(const Counter& c) const {
    if (!center_aligned()) {
        if (regs_.any(CR1, kCr1Dir)) return {std::uint64_t{c.cnt} + 1, c.arr, true, true};
        if (c.cnt <= c.arr) return {std::uint64_t{c.arr} - c.cnt + 1, 0, false, true};
        return {std::uint64_t{kCounterTop} - c.cnt, 0, false, false};
    }
    if (c.down) return {c.cnt, 0, false, true};
    if (c.cnt < c.arr) return {std::uint64_t{c.arr} - c.cnt, c.arr, true, true};
    return {std::uint64_t{kCounterTop} - c.cnt, 0, false, false};
}

// The counter arrives at `count` values from `first` on, counting in one
// direction: each output channel whose value is among them matches (its
// OCxREF in the match modes) and flags its compare where CMS says so.
void Timer::arrivals(Counter& c, std::uint32_t first, std::uint64_t count, bool down) const {
    if (count == 0) return;
    const std::uint64_t lo = down ? first + 1 - count : first, hi = down ? first : first + count - 1;
    const bool flags = direction_sets_flag(down);
    for (unsigned n = 0; n < kChannels; ++n) {
        if (!is_output(n) || c.ccr[n] < lo || c.ccr[n] > hi) continue;
        if (flags) c.sr |= cc_flag(n);
        match(c, n);
    }
}

// --- the outputs -----------------------------------------------------------

// PWM mode 1's OCxREF: active while the counter is below the compare value
// counting up, and while it is not above it counting down. Center-aligned,
// the direction is the next step's: the top of the count goes with the
// count down, the bottom with the count up, so that CCR 0 is never active
// and CCR = ARR always.
bool Timer::pwm_active(const Counter& c, unsigned channel) const {
    const bool down = center_aligned() ? c.down && c.cnt != 0 : regs_.any(CR1, kCr1Dir);
    return down ? c.cnt <= c.ccr[channel] : c.cnt < c.ccr[channel];
}

// OCxREF in the modes where it follows the counter and the configuration
// rather than the matches: forced, and PWM.
void Timer::settle_refs(Counter& c) const {
    for (unsigned n = 0; n < kChannels; ++n) {
        if (!is_output(n)) continue;
        switch (oc_mode(n)) {
            case 4: c.ref[n] = false; break;
            case 5: c.ref[n] = true; break;
            case 6: c.ref[n] = pwm_active(c, n); break;
            case 7: c.ref[n] = !pwm_active(c, n); break;
            default: break;  // frozen, or set by the matches
        }
    }
}

void Timer::match(Counter& c, unsigned channel) const {
    switch (oc_mode(channel)) {
        case 1: c.ref[channel] = true; break;
        case 2: c.ref[channel] = false; break;
        case 3: c.ref[channel] = !c.ref[channel]; break;
        default: break;
    }
}

// Whether more matches leave active- and inactive-on-match outputs as
// they are: whole periods may then be skipped.
bool Timer::refs_steady(const Counter& c) const {
    for (unsigned n = 0; n < kChannels; ++n) {
        if (!is_output(n) || c.ccr[n] > c.arr) continue;
        if ((oc_mode(n) == 1 && !c.ref[n]) || (oc_mode(n) == 2 && c.ref[n])) return false;
    }
    return true;
}

// Whole periods skipped toggle each toggling output once per arrival at
// its value: once a period edge-aligned, twice center-aligned but at the
// turning points.
void Timer::skip_toggles(Counter& c, std::uint64_t periods) const {
    for (unsigned n = 0; n < kChannels; ++n) {
        if (!is_output(n) || oc_mode(n) != 3 || c.ccr[n] > c.arr) continue;
        const std::uint64_t per_period = center_aligned() && c.ccr[n] != 0 && c.ccr[n] != c.arr ? 2 : 1;
        if ((periods * per_period) % 2) c.ref[n] = !c.ref[n];
    }
}

// What an output channel drives: OCxREF through CCxP, while CCxE is set.
std::optional<bool> Timer::drive(const Counter& c, unsigned channel) const {
    if (!is_output(channel) || !enabled(channel)) return std::nullopt;
    return c.ref[channel] != inverted(channel);
}

// An output whose changes someone sees: on its pin, in a mode that moves.
bool Timer::watched(unsigned channel) const {
    if (!routed_[channel] || !is_output(channel) || !enabled(channel)) return false;
    const unsigned mode = oc_mode(channel);
    return mode != 0 && mode != 4 && mode != 5;
}

// The update event (UEV): the preloaded values move to their shadows, UIF
// sets, and one-pulse mode stops the counter.
void Timer::update_event(Counter& c) const {
    c.psc = regs_.get(PSC);
    c.arr = regs_.get(ARR);
    for (unsigned n = 0; n < kChannels; ++n) c.ccr[n] = regs_.get(ccr_of(n));
    c.sr |= kSrUif;
    if (regs_.any(CR1, kCr1Opm)) c.running = false;
}

void Timer::advance(Counter& c, std::uint64_t to) const {
    const bool edge_down = !center_aligned() && regs_.any(CR1, kCr1Dir);
    std::uint64_t left = to - c.at;
    while (c.running && left > 0) {
        const std::uint64_t tick = std::uint64_t{c.psc} + 1;  // timer clocks per counter step
        if (c.arr == 0) {  // the counter is blocked while ARR is 0; the prescaler runs
            c.prescaled = static_cast<std::uint32_t>((c.prescaled + left) % tick);
            break;
        }
        if (center_aligned() && c.down && c.cnt == 0) c.down = false;
        const Run run = next_run(c);
        const bool down = center_aligned() ? c.down : edge_down;
        const std::uint32_t first = down ? c.cnt - 1 : c.cnt + 1;
        const std::uint64_t to_turn = run.steps * tick - c.prescaled;
        if (left < to_turn) {
            const std::uint64_t clocks = c.prescaled + left;
            const std::uint64_t steps = clocks / tick;
            arrivals(c, first, steps, down);
            c.cnt = static_cast<std::uint32_t>(down ? c.cnt - steps : c.cnt + steps);
            c.prescaled = static_cast<std::uint32_t>(clocks % tick);
            break;
        }
        arrivals(c, first, run.steps - 1, down);
        left -= to_turn;
        c.prescaled = 0;
        c.cnt = run.to;
        c.down = run.down_after;
        if (run.update && !regs_.any(CR1, kCr1Udis)) {
            update_event(c);
            if (edge_down) c.cnt = c.arr;  // reloaded with the value just taken
        }
        // The turning point is itself a value arrived at, after the update
        // made the new compare values active.
        arrivals(c, c.cnt, 1, center_aligned() ? !c.down : edge_down);
        // From a turning point, whole periods change nothing once nothing
        // is left to flag, load, stop or set (toggles are counted).
        if (!c.running || !quiet_update(c) || !refs_steady(c)) continue;
        bool flags_left = false;
        for (unsigned n = 0; n < kChannels; ++n) flags_left = flags_left || flag_may_set(c, n);
        if (flags_left || c.arr == 0) continue;
        const std::uint64_t period =
            (center_aligned() ? 2 * std::uint64_t{c.arr} : std::uint64_t{c.arr} + 1) * (std::uint64_t{c.psc} + 1);
        skip_toggles(c, left / period);
        left %= period;
    }
    settle_refs(c);
    c.at = to;
}

Timer::Counter Timer::now_state() const {
    Counter c = state_;
    advance(c, now_clock());
    return c;
}

// Counter steps to the next point where something changes: a compare that
// flags, an update that is not quiet. The values cannot change before it.
std::optional<std::uint64_t> Timer::steps_to_event(const Counter& start) const {
    if (!start.running || start.arr == 0) return std::nullopt;
    const bool edge_down = !center_aligned() && regs_.any(CR1, kCr1Dir);
    Counter c = start;
    std::uint64_t total = 0;
    // Four runs cover both directions over every value, and a counter
    // above ARR running to its wrap first.
    for (int i = 0; i < 4; ++i) {
        if (center_aligned() && c.down && c.cnt == 0) c.down = false;
        const Run run = next_run(c);
        const bool down = center_aligned() ? c.down : edge_down;
        std::optional<std::uint64_t> best;
        if (direction_sets_flag(down))
            for (unsigned n = 0; n < kChannels; ++n) {
                if ((c.sr & cc_flag(n)) || !is_output(n)) continue;
                const std::uint32_t v = c.ccr[n];
                // Arrived at after `k` steps, within the run before its turning point.
                const std::int64_t k = down ? std::int64_t{c.cnt} - v : std::int64_t{v} - c.cnt;
                if (k >= 1 && static_cast<std::uint64_t>(k) < run.steps)
                    best = std::min(best.value_or(~std::uint64_t{0}), static_cast<std::uint64_t>(k));
            }
        if (best) return total + *best;
        total += run.steps;
        if (run.update && !quiet_update(c)) return total;
        c.cnt = run.to;
        c.down = run.down_after;
        const bool arriving_down = center_aligned() ? !c.down : edge_down;
        if (direction_sets_flag(arriving_down))
            for (unsigned n = 0; n < kChannels; ++n)
                if (!(c.sr & cc_flag(n)) && is_output(n) && c.ccr[n] == c.cnt) return total;
    }
    return std::nullopt;
}

// Counter steps to the first change of a watched output, looking no
// further than `bound` (the next flag or update, after which the prescaler
// may change): the outputs can change only where the counter arrives at a
// watched compare value or turns, so those points are tried in order.
std::optional<std::uint64_t> Timer::steps_to_output_change(const Counter& start,
                                                           std::optional<std::uint64_t> bound) const {
    if (!start.running || start.arr == 0) return std::nullopt;
    std::array<bool, kChannels> watch{};
    bool any = false;
    for (unsigned n = 0; n < kChannels; ++n) any = (watch[n] = watched(n)) || any;
    if (!any) return std::nullopt;
    const bool edge_down = !center_aligned() && regs_.any(CR1, kCr1Dir);
    std::array<std::uint64_t, 4 * (kChannels + 1)> points{};
    std::size_t count = 0;
    Counter c = start;
    std::uint64_t total = 0;
    // Four runs cover a whole period in each mode, after a counter above
    // ARR has run to its wrap.
    for (int i = 0; i < 4; ++i) {
        if (center_aligned() && c.down && c.cnt == 0) c.down = false;
        const Run run = next_run(c);
        const bool down = center_aligned() ? c.down : edge_down;
        for (unsigned n = 0; n < kChannels; ++n) {
            if (!watch[n]) continue;
            const std::int64_t k = down ? std::int64_t{c.cnt} - c.ccr[n] : std::int64_t{c.ccr[n]} - c.cnt;
            if (k >= 1 && static_cast<std::uint64_t>(k) < run.steps)
                points[count++] = total + static_cast<std::uint64_t>(k);
        }
        total += run.steps;
        points[count++] = total;
        if (run.update && !quiet_update(c)) break;  // new values from here on
        c.cnt = run.to;
        c.down = run.down_after;
    }
    std::sort(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(count));
    Counter probe = start;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t k = points[i];
        if (bound && k > *bound) break;
        advance(probe, due_after(start, k));
        for (unsigned n = 0; n < kChannels; ++n)
            if (watch[n] && probe.ref[n] != start.ref[n]) return k;
    }
    return std::nullopt;
}

std::uint64_t Timer::due_after(const Counter& c, std::uint64_t steps) const {
    return c.at + steps * (std::uint64_t{c.psc} + 1) - c.prescaled;
}

// Tells each routed channel's output where it changed since last told.
void Timer::publish() {
    const Cycles now = time_.now();
    for (unsigned n = 0; n < kChannels; ++n) {
        const std::optional<bool> level = routed_[n] ? drive(state_, n) : std::nullopt;
        if (level == told_[n]) continue;
        told_[n] = level;
        output_changed_.emit(n, level.has_value(), level.value_or(false), now);
    }
}

// A new rate counts from the instant it comes: the counter and the
// prescaler as the old one left them, every event after it at the new one.
void Timer::set_clock(Fine period) {
    sync();
    if (!clock_.set_period(time_.now_fine(), period)) return;
    for (unsigned ti = 0; ti < kChannels; ++ti)
        if (filter_events_[ti]) {
            time_.cancel(filter_events_[ti]);
            schedule_filter(ti);
        }
    reschedule();
}

void Timer::set_output_routed(unsigned channel, bool routed) {
    if (routed_.at(channel) == routed) return;
    sync();
    routed_[channel] = routed;
    publish();
    reschedule();
}

// --- input capture ---------------------------------------------------------

void Timer::set_pin_input(unsigned channel, bool high) {
    if (pins_.at(channel) == high) return;
    pins_[channel] = high;
    retime_inputs();
}

// TI1..TI4 from the pins (TI1S: TI1 is the XOR of the CH1, CH2 and CH3
// pins), each through its filter; each change of a filtered input is an
// edge at the capture inputs it feeds.
void Timer::retime_inputs() {
    std::array<bool, kChannels> ti = pins_;
    if (regs_.any(CR2, kCr2Ti1s)) ti[0] = (pins_[0] != pins_[1]) != pins_[2];
    for (unsigned n = 0; n < kChannels; ++n)
        if (ti[n] != raw_ti_[n]) {
            raw_ti_[n] = ti[n];
            filter_input(n);
        }
}

// The digital filter of TIn, set by ICnF while channel n is an input: the
// filtered input takes a new level once N consecutive samples at fSAMPLING
// have read it, each sample reading the level just before its instant, on
// whole sampling periods of board time; a level that does not last that
// long never gets through (one that changes again at the very instant of
// its N-th sample does). fDTS is the timer clock divided by CKD's 1, 2 or
// 4. Without a filter an edge passes at once.
void Timer::filter_input(unsigned ti) {
    if (!filter_events_[ti] && is_output(ti) && is_output(ti ^ 1u)) {
        // No filter and no channel it feeds captures: the level is all that
        // changes (the bus pins' edges reach TIM4 so, at every bit).
        ti_[ti] = raw_ti_[ti];
        return;
    }
    if (filter_events_[ti] && filter_due_[ti] == now_clock()) pass_filter(ti, !ti_[ti]);
    time_.cancel(filter_events_[ti]);
    filter_events_[ti] = 0;
    if (raw_ti_[ti] == ti_[ti]) return;  // back before it got through
    // By ICxF: the sampling clock's divider (of fCK_INT up to 3, of fDTS
    // from 4 on) and N.
    static constexpr unsigned kDivider[16] = {1, 1, 1, 1, 2, 2, 4, 4, 8, 8, 16, 16, 16, 32, 32, 32};
    static constexpr unsigned kSamples[16] = {0, 2, 4, 8, 6, 8, 6, 8, 6, 8, 5, 6, 8, 5, 6, 8};
    const unsigned f = is_output(ti) ? 0 : ccmr_bits(ti) >> 4;
    if (kSamples[f] == 0) {
        pass_filter(ti, raw_ti_[ti]);
        return;
    }
    const std::uint64_t dts = std::uint64_t{1} << std::min((regs_.get(CR1) >> 8) & 3u, 2u);
    const std::uint64_t period = f <= 3 ? 1 : dts * kDivider[f];
    const std::uint64_t first = (now_clock() / period + 1) * period;  // the first sample after the change
    filter_due_[ti] = first + (kSamples[f] - 1) * period;
    schedule_filter(ti);
}

void Timer::schedule_filter(unsigned ti) {
    filter_events_[ti] = time_.at_fine(clock_.time_of(filter_due_[ti]), [this, ti] {
        filter_events_[ti] = 0;
        pass_filter(ti, raw_ti_[ti]);
    });
}

void Timer::pass_filter(unsigned ti, bool level) {
    ti_[ti] = level;
    input_edge(ti, level);
}

// TIn feeds input channel n (CCxS 01) and its neighbour (CCxS 10: IC1 and
// IC2 swap, IC3 and IC4). A channel captures on its edge (CCxP 0 rising,
// 1 falling) while CCxE is set, every 1, 2, 4 or 8 edges (ICxPSC).
void Timer::input_edge(unsigned ti, bool high) {
    for (const unsigned n : {ti, ti ^ 1u}) {
        const unsigned bits = ccmr_bits(n);
        if ((bits & 3u) != (n == ti ? 1u : 2u) || !enabled(n) || high == inverted(n)) continue;
        if (++ic_events_[n] < (1u << ((bits >> 2) & 3u))) continue;
        ic_events_[n] = 0;
        sync();
        capture(n);
        store(state_);
    }
}

// CCRx takes the count at the capture; a capture before the last one's
// flag was cleared also sets CCxOF.
void Timer::capture(unsigned channel) {
    if (state_.sr & cc_flag(channel)) state_.sr |= overcapture_flag(channel);
    state_.sr |= cc_flag(channel);
    regs_.set(ccr_of(channel), state_.cnt);
    state_.ccr[channel] = state_.cnt;
}

// The channel settings whose meaning depends on the direction, reported
// once when set: OCxCE on an output, TRC on an input.
void Timer::report_unmodelled_channels() {
    for (unsigned n = 0; n < kChannels; ++n) {
        const unsigned bits = ccmr_bits(n);
        const std::string reg = n < 2 ? "CCMR1." : "CCMR2.", ch = std::to_string(n + 1);
        const auto report = [&](const std::string& field, unsigned value, const char* why) {
            const std::string where = reg + field;
            diag_.unmodelled(name() + ":unmodelled:" + where,
                             name() + ": " + where + " = " + hex(value) + " is not modelled: " + why,
                             name() + ": write of " + hex(value) + " to " + where + " (offset " + hex(ccmr_of(n)) + ")",
                             std::string("a field not modelled (") + why + ")");
        };
        if (is_output(n) && (bits & 0x80u))
            report("OC" + ch + "CE", 1, "the ETR input that would clear OCxREF is not modelled");
        if ((bits & 3u) == 3u) report("CC" + ch + "S", 3, "TRC, the trigger input, is not modelled: no slave modes");
    }
}

// --- the registers -------------------------------------------------------

void Timer::store(const Counter& c) {
    regs_.set(CNT, c.cnt);
    regs_.set(SR, c.sr);
    std::uint32_t cr1 = regs_.get(CR1) & ~kCr1Cen;
    if (c.running) cr1 |= kCr1Cen;
    if (center_aligned()) cr1 = c.down ? cr1 | kCr1Dir : cr1 & ~kCr1Dir;
    regs_.set(CR1, cr1);
    // The interrupt: a flag set whose enable is (UIF with UIE, CCxIF with CCxIE).
    irq_.set((c.sr & regs_.get(DIER) & kInterruptFlags) != 0);
}

void Timer::sync() {
    state_ = now_state();
    store(state_);
}

std::uint32_t Timer::read(std::uint32_t offset) {
    sync();
    return regs_.read(offset);
}

void Timer::write(std::uint32_t offset, std::uint32_t value) {
    sync();
    const std::uint32_t cr1_before = regs_.get(CR1);
    regs_.write(offset, value);
    after_write(offset, value, cr1_before);
    publish();
    reschedule();
}

void Timer::after_write(std::uint32_t offset, std::uint32_t value, std::uint32_t cr1_before) {
    state_.sr = regs_.get(SR);
    switch (offset) {
        case CR1:
            state_.running = regs_.any(CR1, kCr1Cen);
            // DIR reads the direction counted while center-aligned; writes leave it.
            if (center_aligned() && (cr1_before & kCr1Cms))
                regs_.set(CR1, (regs_.get(CR1) & ~kCr1Dir) | (cr1_before & kCr1Dir));
            if (center_aligned()) state_.down = regs_.any(CR1, kCr1Dir);
            break;
        case EGR: generate(value); break;
        case CNT: state_.cnt = regs_.get(CNT); break;
        case CCMR1:
        case CCMR2: report_unmodelled_channels(); break;
        case CCER:
            // An input prescaler starts afresh while its channel is off.
            for (unsigned n = 0; n < kChannels; ++n)
                if (!enabled(n)) ic_events_[n] = 0;
            break;
        default: break;
    }
    // Without preload the value written is the one in use.
    if (!regs_.any(CR1, kCr1Arpe)) state_.arr = regs_.get(ARR);
    for (unsigned n = 0; n < kChannels; ++n)
        if (!(ccmr_bits(n) & (1u << 3))) state_.ccr[n] = regs_.get(ccr_of(n));
    settle_refs(state_);
    store(state_);
    if (offset == CR2) retime_inputs();
}

// EGR: UG re-initialises the counter and the prescaler and, unless UDIS,
// is an update event (flagged in UIF unless URS); CCxG flags output
// channel x, and captures the count on input channel x.
void Timer::generate(std::uint32_t egr) {
    if (egr & kEgrUg) {
        const std::uint32_t uif_before = state_.sr & kSrUif;
        if (!regs_.any(CR1, kCr1Udis)) {
            update_event(state_);
            if (regs_.any(CR1, kCr1Urs)) state_.sr = (state_.sr & ~kSrUif) | uif_before;
        }
        state_.prescaled = 0;
        state_.down = false;
        state_.cnt = !center_aligned() && regs_.any(CR1, kCr1Dir) ? state_.arr : 0;
    }
    for (unsigned n = 0; n < kChannels; ++n) {
        if (!(egr & cc_flag(n))) continue;
        if (is_output(n))
            state_.sr |= cc_flag(n);
        else
            capture(n);
    }
}

void Timer::reschedule() {
    time_.cancel(event_);
    event_ = 0;
    std::optional<std::uint64_t> steps = steps_to_event(state_);
    if (const auto output = steps_to_output_change(state_, steps); output && (!steps || *output < *steps))
        steps = output;
    if (!steps) return;
    event_ = time_.at_fine(clock_.time_of(due_after(state_, *steps)), [this] {
        event_ = 0;
        sync();
        publish();
        reschedule();
    });
}

std::uint32_t Timer::peek(std::uint32_t offset) const {
    if (offset != CNT && offset != SR && offset != CR1) return regs_.peek(offset);
    const Counter c = now_state();
    if (offset == CNT) return c.cnt;
    if (offset == SR) return c.sr;
    std::uint32_t cr1 = regs_.get(CR1) & ~kCr1Cen;
    if (c.running) cr1 |= kCr1Cen;
    if (center_aligned()) cr1 = c.down ? cr1 | kCr1Dir : cr1 & ~kCr1Dir;
    return cr1;
}

std::optional<std::uint32_t> Timer::repeat_read(std::uint32_t offset) const {
    // CNT moves with every tick, and so does DIR while center-aligned;
    // everything else changes only at a scheduled event or a write.
    if (offset == CNT || !regs_.find(offset)) return std::nullopt;
    if (offset == CR1 && center_aligned() && state_.running) return std::nullopt;
    // A capture register read while its flag is set clears the flag.
    for (unsigned n = 0; n < 4; ++n)
        if (offset == ccr_of(n) && !is_output(n) && (peek(SR) & cc_flag(n))) return std::nullopt;
    return peek(offset);
}

}  // namespace tw
