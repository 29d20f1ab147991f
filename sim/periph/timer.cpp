#include "periph/timer.h"

#include <algorithm>

namespace tw {

namespace {
using enum Access;
constexpr const char* kNoDma = "timer DMA requests are not modelled";
constexpr const char* kNoSlave = "only the internal clock is modelled: no slave, trigger or external clock modes";
constexpr const char* kNoMaster = "the trigger output to other timers is not modelled";
constexpr const char* kNoCapture = "input capture is not modelled: a channel is an output compare channel";
constexpr const char* kNoPins = "the output pins (OCx) are not modelled yet: the compare flags are";

// CCMRx in output compare mode, the two channels of the register.
#define TW_OUTPUT_CHANNEL(n, lsb)                                                                                   \
    {"CC" #n "S", lsb, 2, rw, kNoCapture}, {"OC" #n "FE", lsb + 2, 1, rw, kNoPins}, {"OC" #n "PE", lsb + 3, 1, rw}, \
        {"OC" #n "M", lsb + 4, 3, rw, kNoPins}, {                                                                   \
        "OC" #n "CE", lsb + 7, 1, rw, kNoPins                                                                       \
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
      {"CKD", 8, 2, rw, "the input filters' sampling clock: input capture is not modelled"}}},
    {"CR2", 0x04, 0x0000, {{"CCDS", 3, 1, rw, kNoDma}, {"MMS", 4, 3, rw, kNoMaster}, {"TI1S", 7, 1, rw, kNoCapture}}},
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
    // The overcapture flags are set by input capture alone: they stay 0 here.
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
    {"CCMR1", 0x18, 0x0000, {TW_OUTPUT_CHANNEL(1, 0), TW_OUTPUT_CHANNEL(2, 8)}},
    {"CCMR2", 0x1C, 0x0000, {TW_OUTPUT_CHANNEL(3, 0), TW_OUTPUT_CHANNEL(4, 8)}},
    {"CCER",
     0x20,
     0x0000,
     {{"CC1E", 0, 1, rw, kNoPins},
      {"CC1P", 1, 1, rw, kNoPins},
      {"CC2E", 4, 1, rw, kNoPins},
      {"CC2P", 5, 1, rw, kNoPins},
      {"CC3E", 8, 1, rw, kNoPins},
      {"CC3P", 9, 1, rw, kNoPins},
      {"CC4E", 12, 1, rw, kNoPins},
      {"CC4P", 13, 1, rw, kNoPins}}},
    {"CNT", 0x24, 0x0000, {{"CNT", 0, 16, rw}}},
    {"PSC", 0x28, 0x0000, {{"PSC", 0, 16, rw}}},
    {"ARR", 0x2C, 0xFFFF, {{"ARR", 0, 16, rw}}},
    {"CCR1", 0x34, 0x0000, {{"CCR1", 0, 16, rw}}},
    {"CCR2", 0x38, 0x0000, {{"CCR2", 0, 16, rw}}},
    {"CCR3", 0x3C, 0x0000, {{"CCR3", 0, 16, rw}}},
    {"CCR4", 0x40, 0x0000, {{"CCR4", 0, 16, rw}}},
    {"DCR", 0x48, 0x0000, {{"DBA", 0, 5, rw, kNoDma}, {"DBL", 8, 5, rw, kNoDma}}},
    {"DMAR", 0x4C, 0x0000, {{"DMAB", 0, 16, rw, kNoDma}}},
};
#undef TW_OUTPUT_CHANNEL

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

constexpr std::uint32_t kCounterTop = 0x10000;  // the 16-bit counter wraps here
}  // namespace

const std::span<const Register> Timer::kRegisters{kTable};

Timer::Timer(std::string name, std::uint32_t base, Scheduler& time, Diagnostics& diag)
    : RegisterBlock(std::move(name), base, 0x400, kTable, diag), time_(time) {
    reset_state();
}

void Timer::reset_state() {
    time_.cancel(event_);
    event_ = 0;
    state_ = Counter{};
    state_.at = time_.now();
    irq_.set(false);
}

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
    if (c.sr & cc_flag(channel)) return false;
    if ((regs_.get(ccmr_of(channel)) >> ccmr_shift(channel)) & 3u) return false;  // an input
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
// direction: each channel whose value is among them flags its compare.
void Timer::arrivals(Counter& c, std::uint32_t first, std::uint64_t count, bool down) const {
    if (count == 0 || !direction_sets_flag(down)) return;
    const std::uint64_t lo = down ? first + 1 - count : first, hi = down ? first : first + count - 1;
    for (unsigned n = 0; n < kChannels; ++n) {
        if (c.sr & cc_flag(n)) continue;
        if ((regs_.get(ccmr_of(n)) >> ccmr_shift(n)) & 3u) continue;
        if (c.ccr[n] >= lo && c.ccr[n] <= hi) c.sr |= cc_flag(n);
    }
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

void Timer::advance(Counter& c, Cycles to) const {
    const bool edge_down = !center_aligned() && regs_.any(CR1, kCr1Dir);
    Cycles left = to - c.at;
    while (c.running && left > 0) {
        const Cycles tick = Cycles{c.psc} + 1;  // timer clocks per counter step
        if (c.arr == 0) {                       // the counter is blocked while ARR is 0; the prescaler runs
            c.prescaled = static_cast<std::uint32_t>((c.prescaled + left) % tick);
            break;
        }
        if (center_aligned() && c.down && c.cnt == 0) c.down = false;
        const Run run = next_run(c);
        const bool down = center_aligned() ? c.down : edge_down;
        const std::uint32_t first = down ? c.cnt - 1 : c.cnt + 1;
        const Cycles to_turn = run.steps * tick - c.prescaled;
        if (left < to_turn) {
            const Cycles clocks = c.prescaled + left;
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
        // is left to flag, load or stop.
        if (!c.running || !quiet_update(c)) continue;
        bool flags_left = false;
        for (unsigned n = 0; n < kChannels; ++n) flags_left = flags_left || flag_may_set(c, n);
        if (flags_left || c.arr == 0) continue;
        const Cycles period = (center_aligned() ? 2 * Cycles{c.arr} : Cycles{c.arr} + 1) * (Cycles{c.psc} + 1);
        left %= period;
    }
    c.at = to;
}

Timer::Counter Timer::now_state() const {
    Counter c = state_;
    advance(c, time_.now());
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
                if ((c.sr & cc_flag(n)) || ((regs_.get(ccmr_of(n)) >> ccmr_shift(n)) & 3u)) continue;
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
                if (!(c.sr & cc_flag(n)) && !((regs_.get(ccmr_of(n)) >> ccmr_shift(n)) & 3u) && c.ccr[n] == c.cnt)
                    return total;
    }
    return std::nullopt;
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
        default: break;
    }
    // Without preload the value written is the one in use.
    if (!regs_.any(CR1, kCr1Arpe)) state_.arr = regs_.get(ARR);
    for (unsigned n = 0; n < kChannels; ++n)
        if (!((regs_.get(ccmr_of(n)) >> ccmr_shift(n)) & (1u << 3))) state_.ccr[n] = regs_.get(ccr_of(n));
    store(state_);
}

// EGR: UG re-initialises the counter and the prescaler and, unless UDIS,
// is an update event (flagged in UIF unless URS); CCxG flags channel x.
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
    for (unsigned n = 0; n < kChannels; ++n)
        if (egr & cc_flag(n)) state_.sr |= cc_flag(n);
}

void Timer::reschedule() {
    time_.cancel(event_);
    event_ = 0;
    const std::optional<std::uint64_t> steps = steps_to_event(state_);
    if (!steps) return;
    const Cycles due = state_.at + *steps * (Cycles{state_.psc} + 1) - state_.prescaled;
    event_ = time_.at(due, [this] {
        event_ = 0;
        sync();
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
    return peek(offset);
}

}  // namespace tw
