/*
 * Models the counter by arithmetic on clock edges instead of ticking. base_ is the core's state at
 * edge base_edge_, and later states are derived from the edges elapsed since then. Anything that
 * alters base_ or the clock rate must therefore call rebase() first and schedule() afterwards.
 * Register writes gather in staging_, and clearing CNF starts a delayed transfer that
 * finish_write() completes. Scheduled events set the CRL flags, and update_lines() carries these
 * to the interrupt and the alarm output.
 */
#include "periph/backup_rtc.h"

#include <algorithm>

#include "periph/bkp.h"

namespace tw {

namespace {
using enum Access;

// PRL and ALR are write-only (reads give 0), DIV read-only. CNT and DIV are
// read through the APB1 interface's copies, which follow the core at each
// RTCCLK edge (the edge that sets RSF): after a reset of the chip they hold
// their reset values (CNT 0, DIV 0x8000) until the first edge, so a read
// before RSF is set gives those, not the core's count. Not modelled: the
// calibration of BKP_RTCCR, and a stop of the APB1 clock (Stop mode is a
// sleep here).
constexpr Register kTable[] = {
    {"CRH", 0x00, 0x0000, {{"SECIE", 0, 1, rw}, {"ALRIE", 1, 1, rw}, {"OWIE", 2, 1, rw}}},
    {"CRL",
     0x04,
     0x0020,
     {{"SECF", 0, 1, rc_w0},
      {"ALRF", 1, 1, rc_w0},
      {"OWF", 2, 1, rc_w0},
      {"RSF", 3, 1, rc_w0},
      {"CNF", 4, 1, rw},
      {"RTOFF", 5, 1, r}}},
    {"PRLH", 0x08, 0x0000, {{"PRL", 0, 4, w}}},
    {"PRLL", 0x0C, 0x8000, {{"PRL", 0, 16, w}}},
    {"DIVH", 0x10, 0x0000, {{"DIV", 0, 4, r}}},
    {"DIVL", 0x14, 0x8000, {{"DIV", 0, 16, r}}},
    {"CNTH", 0x18, 0x0000, {{"CNT", 0, 16, rw}}},
    {"CNTL", 0x1C, 0x0000, {{"CNT", 0, 16, rw}}},
    {"ALRH", 0x20, 0xFFFF, {{"ALR", 0, 16, w}}},
    {"ALRL", 0x24, 0xFFFF, {{"ALR", 0, 16, w}}},
};
// These tie the header's masks to the table, so moving a bit in one place alone fails to compile.
static_assert(field_mask(kTable, BackupRtc::CRL, "SECF") == BackupRtc::kSecf);
static_assert(field_mask(kTable, BackupRtc::CRL, "ALRF") == BackupRtc::kAlrf);
static_assert(field_mask(kTable, BackupRtc::CRL, "OWF") == BackupRtc::kOwf);
static_assert(field_mask(kTable, BackupRtc::CRL, "RSF") == BackupRtc::kRsf);
static_assert(field_mask(kTable, BackupRtc::CRL, "CNF") == BackupRtc::kCnf);
static_assert(field_mask(kTable, BackupRtc::CRL, "RTOFF") == BackupRtc::kRtoff);

// Cycles times hertz can outgrow 64 bits on a long run, so products are formed in 128.
__extension__ using Wide = unsigned __int128;
constexpr std::uint32_t kPrlMask = 0xFFFFF;
}  // namespace

const std::span<const Register> BackupRtc::kRegisters{kTable};

BackupRtc::BackupRtc(std::uint32_t base, Scheduler& time, Diagnostics& diag)
    : RegisterBlock("RTC", base, 0x400, kTable, diag), time_(time), diag_(diag) {
    regs_.on_write(CRL, [this](std::uint32_t written, std::uint32_t before) { write_crl(written, before); });
    // Enables affect the interrupt level alone; the scheduled events depend on the flags, so no
    // schedule() is needed.
    regs_.on_write(CRH, [this](std::uint32_t, std::uint32_t) { update_lines(); });
    domain_reset();
}

// Rounds down to whole edges. With no clock it returns base_edge_, so no edges have elapsed and
// the core stands still.
std::uint64_t BackupRtc::edges_at(Cycles t) const {
    if (hz_ == 0 || t <= clock_origin_) return base_edge_;
    return static_cast<std::uint64_t>(Wide{t - clock_origin_} * hz_ / kCoreHz);
}

// Rounds up, so that edges_at() already counts edge n when its event fires. At 3 edges per 10
// cycles, edge 1 falls at cycle 4: 4 * 3 / 10 is 1, while cycle 3 still gives 0. Needs hz_
// nonzero.
Cycles BackupRtc::edge_time(std::uint64_t n) const {
    const Wide at = Wide{clock_origin_} + (Wide{n} * kCoreHz + hz_ - 1) / hz_;
    return at >= Wide{kNever} ? kNever : static_cast<Cycles>(at);
}

// The first tick takes what is left of DIV plus one edge, later ones a full PRL + 1. With div 2
// and prl 4, ticks fall at edges 3, 8 and 13, so e = 8 gives 2.
std::uint64_t BackupRtc::ticks_by(std::uint64_t e) const {
    const std::uint64_t first = std::uint64_t{base_.div} + 1, period = std::uint64_t{base_.prl} + 1;
    return e < first ? 0 : 1 + (e - first) / period;
}

// Inverse of ticks_by(), with ticks numbered from 1: in the same example tick 2 gives 3 + 5 = 8.
std::uint64_t BackupRtc::edge_of_tick(std::uint64_t tick) const {
    return std::uint64_t{base_.div} + 1 + (tick - 1) * (std::uint64_t{base_.prl} + 1);
}

// `n` must not lie before base_edge_. With div 2 and prl 4, DIV reads 2, 1, 0 at edges 0 to 2,
// then reloads to 4 at edge 3 as CNT goes up.
BackupRtc::Core BackupRtc::core_at(std::uint64_t n) const {
    const std::uint64_t e = n - base_edge_;
    const std::uint64_t first = std::uint64_t{base_.div} + 1, period = std::uint64_t{base_.prl} + 1;
    Core c = base_;
    if (e < first) {
        c.div = base_.div - static_cast<std::uint32_t>(e);
    } else {
        c.div = base_.prl - static_cast<std::uint32_t>((e - first) % period);
        c.cnt = base_.cnt + static_cast<std::uint32_t>(ticks_by(e));  // modulo 2^32
    }
    return c;
}

// clock_origin_ stays put, so the fraction of an edge already elapsed is not lost.
void BackupRtc::rebase() {
    const std::uint64_t n = edges_at(time_.now());
    base_ = core_at(n);
    base_edge_ = n;
}

BackupRtc::Core BackupRtc::core() const {
    return core_at(edges_at(time_.now()));
}

void BackupRtc::restore(const Core& core) {
    // Moves base_edge_ to the current edge, so that the restored values count from now.
    rebase();
    base_ = {core.prl & kPrlMask, core.div & kPrlMask, core.cnt, core.alr};
    schedule();
}

std::uint32_t BackupRtc::peek(std::uint32_t offset) const {
    // CNT writes go to staging_ and not to regs_, so regs_ still gives the reset values here.
    if (!synchronised_ && offset >= DIVH && offset <= CNTL) return regs_.peek(offset);
    switch (offset) {
        case DIVH: return core().div >> 16;
        case DIVL: return core().div & 0xFFFF;
        case CNTH: return core().cnt >> 16;
        case CNTL: return core().cnt & 0xFFFF;
        default: return RegisterBlock::peek(offset);
    }
}

std::uint32_t BackupRtc::read(std::uint32_t offset) {
    if (offset >= DIVH && offset <= CNTL) return peek(offset);
    return RegisterBlock::read(offset);
}

// DIV and CNT move with time without any event, so no steady value can be promised for them.
std::optional<std::uint32_t> BackupRtc::repeat_read(std::uint32_t offset) const {
    if (offset == CRL || offset == CRH) return peek(offset);
    return std::nullopt;
}

void BackupRtc::write(std::uint32_t offset, std::uint32_t value) {
    const Register* reg = regs_.find(offset);
    if (!reg || offset == DIVH || offset == DIVL) return RegisterBlock::write(offset, value);
    if (writable_ && !writable_()) return report_backup_protected(diag_, name(), reg);
    const std::string what = "RTC: " + std::string(reg->name) + " written ";
    // This check precedes the CRL case, so flags cannot be cleared nor CNF set again until the
    // transfer ends.
    if (writing_) {
        diag_.once("RTC-RTOFF",
                   what + "while CRL.RTOFF is 0 (the last write is still under way): the write is ignored");
        return;
    }
    if (offset == CRL || offset == CRH) return RegisterBlock::write(offset, value);
    if (!regs_.any(CRL, kCnf)) {
        diag_.once("RTC-CNF", what + "outside configuration mode (CRL.CNF clear): the write is ignored");
        return;
    }
    // PRLH carries just bits 19-16 of the prescaler: writing 1 over a staged 0x8000 gives 0x18000.
    const std::uint32_t half = value & (offset == PRLH ? 0xF : 0xFFFF);
    const auto high = [](std::uint32_t word, std::uint32_t h) { return (word & 0xFFFF) | h << 16; };
    const auto low = [](std::uint32_t word, std::uint32_t l) { return (word & ~0xFFFFu) | l; };
    switch (offset) {
        case PRLH: staging_.prl = high(staging_.prl, half), staged_ |= PrlHigh; break;
        case PRLL: staging_.prl = low(staging_.prl, half), staged_ |= PrlLow; break;
        case CNTH: staging_.cnt = high(staging_.cnt, half), staged_ |= CntHigh; break;
        case CNTL: staging_.cnt = low(staging_.cnt, half), staged_ |= CntLow; break;
        case ALRH: staging_.alr = high(staging_.alr, half), staged_ |= AlrHigh; break;
        case ALRL: staging_.alr = low(staging_.alr, half), staged_ |= AlrLow; break;
        default: break;
    }
}

void BackupRtc::write_crl(std::uint32_t, std::uint32_t before) {
    // A flag cleared by a 0 written (RSF too: set again at the next
    // synchronisation); CNF cleared starts the write to the core.
    if ((before & kCnf) && !regs_.any(CRL, kCnf)) {
        writing_ = true;
        regs_.clear_bits(CRL, kRtoff);
        // Without a clock the write stays pending, and set_clock() schedules its end once one
        // arrives.
        if (hz_ != 0) {
            const std::uint64_t n = edges_at(time_.now());
            write_event_ = time_.at(edge_time(n + kWriteCycles), [this] { finish_write(); });
        }
    }
    update_lines();
    // A flag just cleared may need an event that was not scheduled while it was set.
    schedule();
}

void BackupRtc::finish_write() {
    write_event_ = 0;
    // Edges up to now must be counted with the old PRL before it is replaced. DIV is kept, so a
    // new PRL takes effect at the next reload.
    rebase();
    const auto take = [this](std::uint32_t& into, std::uint32_t from, unsigned high_bit, unsigned low_bit) {
        // A half that was not written keeps the core's live value: CNT 0x00012345 with only CNTL
        // staged as 0 becomes 0x00010000.
        if (staged_ & high_bit) into = (into & 0xFFFF) | (from & ~0xFFFFu);
        if (staged_ & low_bit) into = (into & ~0xFFFFu) | (from & 0xFFFF);
    };
    take(base_.prl, staging_.prl, PrlHigh, PrlLow);
    take(base_.cnt, staging_.cnt, CntHigh, CntLow);
    take(base_.alr, staging_.alr, AlrHigh, AlrLow);
    staged_ = 0;
    writing_ = false;
    regs_.set_bits(CRL, kRtoff);
    schedule();
}

void BackupRtc::set_clock(std::uint32_t hz) {
    if (hz == hz_) return;
    // Settles the edges run at the old rate before hz_ changes; edge numbers then restart from 0
    // at this instant.
    rebase();
    hz_ = hz;
    clock_origin_ = time_.now();
    base_edge_ = 0;
    time_.cancel(write_event_);
    write_event_ = 0;
    // A pending write waits its full three edges again on the new clock.
    if (writing_ && hz_ != 0) write_event_ = time_.at(edge_time(kWriteCycles), [this] { finish_write(); });
    schedule();
}

void BackupRtc::schedule() {
    time_.cancel(tick_event_);
    time_.cancel(rsf_event_);
    tick_event_ = rsf_event_ = 0;
    if (hz_ == 0) return;
    const std::uint64_t n = edges_at(time_.now());
    const std::uint32_t crl = regs_.get(CRL);
    if (!(crl & kRsf))
        rsf_event_ = time_.at(edge_time(n + 1), [this] {
            rsf_event_ = 0;
            synchronised_ = true;
            regs_.set_bits(CRL, kRsf);
        });
    // The next tick that sets a flag now clear: SECF at the next; ALRF when
    // CNT reaches ALR; OWF when it wraps to 0.
    const std::uint64_t done = ticks_by(n - base_edge_);
    const std::uint32_t cnt = base_.cnt + static_cast<std::uint32_t>(done);
    const auto ticks_until = [](std::uint32_t from, std::uint32_t to) {
        const std::uint32_t k = to - from;
        // Equal values mean the match has just passed, so the next is a whole 2^32 ticks away.
        // Otherwise the subtraction wraps correctly: from 0xFFFFFFFE to 0 is 2.
        return k == 0 ? std::uint64_t{1} << 32 : std::uint64_t{k};
    };
    std::uint64_t next = kNever;
    if (!(crl & kSecf)) next = 1;
    if (!(crl & kAlrf)) next = std::min(next, ticks_until(cnt, base_.alr));
    if (!(crl & kOwf)) next = std::min(next, ticks_until(cnt, 0));
    // With all three flags set there is nothing to signal; CNT still reads right, being computed
    // on demand.
    if (next == kNever) return;
    const Cycles at = edge_time(base_edge_ + edge_of_tick(done + next));
    if (at == kNever) return;
    tick_event_ = time_.at(at, [this] {
        tick_event_ = 0;
        const std::uint32_t now_cnt = core().cnt;
        // Every tick is a second, so SECF is set even when the event was scheduled for the alarm
        // or the overflow.
        std::uint32_t flags = kSecf;
        if (now_cnt == base_.alr) flags |= kAlrf;
        if (now_cnt == 0) flags |= kOwf;
        regs_.set_bits(CRL, flags);
        update_lines();
        schedule();
    });
}

void BackupRtc::update_lines() {
    irq_.set((regs_.get(CRL) & regs_.get(CRH) & kFlags) != 0);
    const bool alarm = regs_.any(CRL, kAlrf);
    // The output is emitted on level changes only, so repeated calls with ALRF unchanged send
    // nothing.
    if (alarm != alarm_level_) {
        alarm_level_ = alarm;
        alarm_output_.emit(alarm);
    }
}

void BackupRtc::reset() {
    time_.cancel(write_event_);
    write_event_ = 0;
    writing_ = false;
    staged_ = 0;
    synchronised_ = false;
    regs_.set(CRH, 0);
    // RSF is now clear, so schedule() below arms the next edge's event, which also ends the use of
    // reset values for CNT and DIV.
    regs_.set(CRL, kRtoff);
    update_lines();
    schedule();
}

void BackupRtc::reset_state() {
    reset();
}

void BackupRtc::domain_reset() {
    // Brings base_edge_ up to now; without it the fresh core would be credited with edges that
    // passed before the reset.
    rebase();
    base_ = Core{};
    staging_ = Core{};
    regs_.reset();
    reset();
}

}  // namespace tw
