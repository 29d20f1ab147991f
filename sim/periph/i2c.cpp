#include "periph/i2c.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <utility>

namespace tw {

namespace {
using enum Access;
constexpr const char* kNoSmbus = "SMBus is not modelled (the interface works as plain I2C)";
constexpr const char* kNoPec = "packet error checking is not modelled";
constexpr const char* kNoSlave = "slave mode is not modelled (the interface is only ever master)";
constexpr const char* kNoDual = "dual addressing is not modelled (it belongs to slave mode)";
constexpr const char* kNoDma = "I2C DMA requests are not modelled";

constexpr Register kTable[] = {
    // Bits 2 and 14 are reserved.
    {"CR1",
     0x00,
     0x00000000,
     {{"PE", 0, 1, rw},
      {"SMBUS", 1, 1, rw, kNoSmbus},
      {"SMBTYPE", 3, 1, rw, kNoSmbus},
      {"ENARP", 4, 1, rw, kNoSmbus},
      {"ENPEC", 5, 1, rw, kNoPec},
      {"ENGC", 6, 1, rw, kNoSlave},
      {"NOSTRETCH", 7, 1, rw, kNoSlave},
      {"START", 8, 1, rw},
      {"STOP", 9, 1, rw},
      {"ACK", 10, 1, rw},
      {"POS", 11, 1, rw},
      {"PEC", 12, 1, rw, kNoPec},
      {"ALERT", 13, 1, rw, kNoSmbus},
      {"SWRST", 15, 1, rw}}},
    // FREQ does not set the timing (CCR and the real clock do); a value that
    // disagrees with the clock is reported when a START is asked for.
    {"CR2",
     0x04,
     0x00000000,
     {{"FREQ", 0, 6, rw},
      {"ITERREN", 8, 1, rw},
      {"ITEVTEN", 9, 1, rw},
      {"ITBUFEN", 10, 1, rw},
      {"DMAEN", 11, 1, rw, kNoDma},
      {"LAST", 12, 1, rw, kNoDma}}},
    // Bit 14 has no name; software is to keep it at 1.
    {"OAR1",
     0x08,
     0x00000000,
     {{"ADD0", 0, 1, rw, kNoSlave},
      {"ADD1_7", 1, 7, rw, kNoSlave},
      {"ADD8_9", 8, 2, rw, kNoSlave},
      {"BIT14", 14, 1, rw},
      {"ADDMODE", 15, 1, rw, kNoSlave}}},
    {"OAR2", 0x0C, 0x00000000, {{"ENDUAL", 0, 1, rw, kNoDual}, {"ADD2", 1, 7, rw, kNoDual}}},
    {"DR", 0x10, 0x00000000, {{"DR", 0, 8, rw}}},
    // The flags the model never sets say why; software clears the error
    // flags by writing 0 (a 1 leaves them).
    {"SR1",
     0x14,
     0x00000000,
     {{"SB", 0, 1, r},
      {"ADDR", 1, 1, r},
      {"BTF", 2, 1, r},
      {"ADD10", 3, 1, r, "10-bit addressing is not modelled (the address phase is one 7-bit byte)"},
      {"STOPF", 4, 1, r, kNoSlave},
      {"RXNE", 6, 1, r},
      {"TXE", 7, 1, r},
      {"BERR", 8, 1, rc_w0},
      {"ARLO", 9, 1, rc_w0},
      {"AF", 10, 1, rc_w0},
      {"OVR", 11, 1, rc_w0, kNoSlave},
      {"PECERR", 12, 1, rc_w0, kNoPec},
      {"TIMEOUT", 14, 1, rc_w0, kNoSmbus},
      {"SMBALERT", 15, 1, rc_w0, kNoSmbus}}},
    {"SR2",
     0x18,
     0x00000000,
     {{"MSL", 0, 1, r},
      {"BUSY", 1, 1, r},
      {"TRA", 2, 1, r},
      {"GENCALL", 4, 1, r, kNoSlave},
      {"SMBDEFAULT", 5, 1, r, kNoSmbus},
      {"SMBHOST", 6, 1, r, kNoSmbus},
      {"DUALF", 7, 1, r, kNoDual},
      {"PEC", 8, 8, r, kNoPec}}},
    {"CCR", 0x1C, 0x00000000, {{"CCR", 0, 12, rw}, {"DUTY", 14, 1, rw}, {"F/S", 15, 1, rw}}},
    // The rise time is not part of the model's timing: SCL and SDA switch
    // at once.
    {"TRISE", 0x20, I2c::kTriseReset, {{"TRISE", 0, 6, rw}}},
};

constexpr std::uint32_t kSr1ErrorFlags =
    I2c::kSr1Berr | I2c::kSr1Arlo | I2c::kSr1Af | I2c::kSr1Ovr | I2c::kSr1Pecerr | I2c::kSr1Timeout | I2c::kSr1Smbalert;
static_assert(kTable[5].bits(rc_w0) == kSr1ErrorFlags);
static_assert(kTable[6].bits(r) == 0xFFF7u, "SR2 is read-only");
static_assert(field_mask(kTable, I2c::CR1, "PE") == I2c::kCr1Pe);
static_assert(field_mask(kTable, I2c::CR1, "SMBUS") == I2c::kCr1Smbus);
static_assert(field_mask(kTable, I2c::CR1, "START") == I2c::kCr1Start);
static_assert(field_mask(kTable, I2c::CR1, "STOP") == I2c::kCr1Stop);
static_assert(field_mask(kTable, I2c::CR1, "ACK") == I2c::kCr1Ack);
static_assert(field_mask(kTable, I2c::CR1, "POS") == I2c::kCr1Pos);
static_assert(field_mask(kTable, I2c::CR1, "PEC") == I2c::kCr1Pec);
static_assert(field_mask(kTable, I2c::CR1, "SWRST") == I2c::kCr1Swrst);
static_assert(field_mask(kTable, I2c::CR2, "FREQ") == I2c::kCr2FreqMask);
static_assert(field_mask(kTable, I2c::CR2, "ITEVTEN") == I2c::kCr2Itevten);
static_assert(field_mask(kTable, I2c::SR1, "SB") == I2c::kSr1Sb);
static_assert(field_mask(kTable, I2c::SR1, "ADDR") == I2c::kSr1Addr);
static_assert(field_mask(kTable, I2c::SR1, "BTF") == I2c::kSr1Btf);
static_assert(field_mask(kTable, I2c::SR1, "RXNE") == I2c::kSr1Rxne);
static_assert(field_mask(kTable, I2c::SR1, "TXE") == I2c::kSr1Txe);
static_assert(field_mask(kTable, I2c::SR1, "AF") == I2c::kSr1Af);
static_assert(field_mask(kTable, I2c::SR2, "MSL") == I2c::kSr2Msl);
static_assert(field_mask(kTable, I2c::SR2, "BUSY") == I2c::kSr2Busy);
static_assert(field_mask(kTable, I2c::SR2, "TRA") == I2c::kSr2Tra);
static_assert(field_mask(kTable, I2c::CCR, "CCR") == I2c::kCcrMask);
static_assert(field_mask(kTable, I2c::CCR, "DUTY") == I2c::kCcrDuty);
static_assert(field_mask(kTable, I2c::CCR, "F/S") == I2c::kCcrFs);

// Control bits that hardware holds at 0 while the interface is disabled.
constexpr std::uint32_t kCr1ClearedWhileDisabled =
    I2c::kCr1Start | I2c::kCr1Stop | I2c::kCr1Ack | I2c::kCr1Pos | I2c::kCr1Pec;

}  // namespace

const std::span<const Register> I2c::kRegisters{kTable};

I2c::I2c(std::string name, std::uint32_t base, Scheduler& time, I2cBus& bus, Diagnostics& diag, std::uint32_t pclk_hz)
    : RegisterBlock(std::move(name), base, 0x400, kTable, diag),
      time_(time),
      bus_(bus),
      diag_(diag),
      pclk_hz_(pclk_hz),
      clock_(fine_period(pclk_hz)) {
    bus_.claim_master();
    // Beyond the access kinds: CR1's START, STOP, PE and SWRST; an SR1 read
    // arming the clearing sequences that an SR2 read or a DR access ends;
    // DR's way to and from the shift register.
    regs_.on_write(CR1, [this](std::uint32_t, std::uint32_t before) { write_cr1(before); });
    regs_.on_read(DR, [this](std::uint32_t value) {
        read_dr();
        return value;
    });
    regs_.on_write(DR, [this](std::uint32_t written, std::uint32_t) { write_dr(written); });
    regs_.on_read(SR1, [this](std::uint32_t value) {
        read_sr1(value);
        return value;
    });
    regs_.on_read(SR2, [this](std::uint32_t) { return read_sr2(); });
    regs_.on_write(SR2, [this](std::uint32_t, std::uint32_t) {
        diag_.once(this->name() + "-sr2-write", this->name() + ": SR2 is read-only; the write is ignored");
    });
    regs_.on_write(CCR, [this](std::uint32_t, std::uint32_t) {
        report_write_while_enabled("CCR");
        service();
    });
    regs_.on_write(TRISE, [this](std::uint32_t, std::uint32_t) { report_write_while_enabled("TRISE"); });
    bus_.lines().add_watcher(this);
    reset_state();
}

I2c::~I2c() {
    time_.cancel(event_);
    time_.cancel(ack_release_);
    // What it drove stays on the lines: letting go now would tell the
    // observers of a bus being torn down.
    bus_.lines().remove_watcher(this);
    bus_.release_master();
}

void I2c::write(std::uint32_t offset, std::uint32_t value) {
    const InterruptsAfter after{*this};
    // Held in reset by SWRST: only CR1 can release it.
    if ((cr1_ & kCr1Swrst) && offset != CR1) return;
    RegisterBlock::write(offset, value);
}

std::uint32_t I2c::read(std::uint32_t offset) {
    const InterruptsAfter after{*this};
    return RegisterBlock::read(offset);
}

void I2c::reset() {
    const InterruptsAfter after{*this};
    release_lines();
    RegisterBlock::reset();
}

// The event line: SB, ADDR, ADD10, STOPF, BTF with ITEVTEN, and TXE, RXNE
// with ITBUFEN too; the error line: each error flag with ITERREN.
void I2c::update_interrupts() {
    const std::uint32_t sr1 = sr1_, cr2 = cr2_;
    const bool events = (cr2 & kCr2Itevten) && ((sr1 & (kSr1Sb | kSr1Addr | kSr1Add10 | kSr1Stopf | kSr1Btf)) ||
                                                ((cr2 & kCr2Itbufen) && (sr1 & (kSr1Txe | kSr1Rxne))));
    event_irq_.set(events);
    error_irq_.set((cr2 & kCr2Iterren) &&
                   (sr1 & (kSr1Berr | kSr1Arlo | kSr1Af | kSr1Ovr | kSr1Pecerr | kSr1Timeout | kSr1Smbalert)));
}

void I2c::reset_state() {
    time_.cancel(event_);
    event_ = 0;
    time_.cancel(ack_release_);
    ack_release_ = 0;
    activity_ = Activity::None;
    phase_ = Phase::Idle;
    shift_ = 0;
    dr_pending_ = shift_loaded_ = shift_held_ = false;
    ack_sampled_ = ack_decided_ = false;
    disable_pending_ = false;
    sr1_read_flags_ = 0;
    stalled_ = false;
}

// A reset lets go of SCL, then SDA, where they are: held low both (after a
// START, or a 0 sent) they come up as a STOP. A device sending to this
// interface goes on holding its bit (a 0 keeps SDA low: the bus stays busy
// until its byte is clocked out), one acknowledging holds its acknowledge
// until SCL falls again: the lines say what happened.
void I2c::release_lines() {
    time_.cancel(event_);
    event_ = 0;
    time_.cancel(ack_release_);
    ack_release_ = 0;
    stalled_ = false;
    pull(I2cLine::Scl, false);
    pull(I2cLine::Sda, false);
}

// A new bus clock: the bit under way goes on at it from this instant (its
// steps are counted in cycles of the clock), FREQ is checked against it at
// the next START.
void I2c::set_bus_clock(std::uint32_t hz, Fine period) {
    pclk_hz_ = hz;
    if (!clock_.set_period(time_.now_fine(), period)) return;
    if (event_) {
        time_.cancel(event_);
        step_at(step_due_, step_);
    }
    if (ack_release_) {
        time_.cancel(ack_release_);
        release_ack_at(ack_release_due_);
    }
}

Cycles I2c::bit_cycles() const {
    return cycle_after(bit_clocks() * clock_.period());
}

std::uint64_t I2c::bit_clocks() const {
    const std::uint64_t ccr = ccr_ & kCcrMask;
    if (ccr == 0) return 0;
    std::uint64_t high_plus_low = 2 * ccr;  // standard mode: high CCR, low CCR
    if (ccr_ & kCcrFs) {
        high_plus_low = (ccr_ & kCcrDuty) ? 25 * ccr  // fast, DUTY=1: high 9, low 16
                                          : 3 * ccr;  // fast, DUTY=0: high 1, low 2
    }
    return high_plus_low;
}

std::uint64_t I2c::low_clocks() const {
    const std::uint64_t ccr = ccr_ & kCcrMask;
    std::uint64_t low = ccr;  // standard mode
    if (ccr_ & kCcrFs) low = (ccr_ & kCcrDuty) ? 16 * ccr : 2 * ccr;
    return low;
}

// The reference manual gives no figure for when SDA changes after SCL
// falls; a quarter of the low period is well inside the bus's data valid
// time at every speed.
std::uint64_t I2c::data_hold() const {
    const std::uint64_t low = low_clocks();
    return low / 4 != 0 ? low / 4 : low / 2;
}

// ---------------------------------------------------------------- registers

void I2c::report_write_while_enabled(const char* reg) {
    if (enabled())
        diag_.once(name() + "-" + reg + "-enabled",
                   name() + ": " + reg + " written while PE=1 (configure it with the interface disabled)");
}

// The written value is in CR1 already, reserved bits dropped.
void I2c::write_cr1(std::uint32_t old) {
    if (cr1_ & kCr1Swrst) {
        reset();
        cr1_ = kCr1Swrst;
        return;
    }
    if (!enabled()) cr1_ &= ~kCr1ClearedWhileDisabled;

    if ((old & kCr1Pe) && !enabled()) {
        if (master() || activity_ != Activity::None) {
            // The chip finishes the communication and only then resets its flags.
            diag_.once(name() + "-pe-busy",
                       name() + ": PE cleared during a transfer; the interface stops after the current byte");
            disable_pending_ = true;
        } else {
            clear_for_disable();
        }
    } else if (!(old & kCr1Pe) && enabled()) {
        disable_pending_ = false;
        see_busy_lines();
    }

    if ((cr1_ & kCr1Stop) && !(old & kCr1Stop) && !master() && activity_ == Activity::None)
        diag_.once(name() + "-stop-idle",
                   name() + ": STOP requested while not master: it stays pending until after the next START");
    service();
}

void I2c::read_sr1(std::uint32_t value) {
    sr1_read_flags_ = value & (kSr1Sb | kSr1Addr | kSr1Btf);
}

// SR1 then SR2 clears ADDR only when that SR1 read returned it: an ADDR
// that rose between the two reads is left for the next SR1 read to show.
std::uint32_t I2c::read_sr2() {
    const bool clears_addr = (sr1_read_flags_ & kSr1Addr) && (sr1_ & kSr1Addr);
    sr1_read_flags_ &= ~kSr1Addr;
    if (clears_addr) {
        sr1_ &= ~kSr1Addr;
        addr_cleared();
    }
    return sr2_;
}

// The CPU has the byte; what the read then sets going.
void I2c::read_dr() {
    sr1_ &= ~(sr1_read_flags_ & kSr1Btf);
    sr1_read_flags_ = 0;
    if (sr1_ & kSr1Rxne) {
        if (shift_held_) {
            // The byte held in the shift register moves up; RXNE stays set.
            dr_ = shift_;
            shift_held_ = false;
        } else {
            sr1_ &= ~kSr1Rxne;
        }
    }
    service();
}

void I2c::write_dr(std::uint32_t value) {
    const auto byte = static_cast<std::uint8_t>(value);
    sr1_ &= ~(sr1_read_flags_ & (kSr1Sb | kSr1Btf));
    sr1_read_flags_ = 0;

    if (phase_ == Phase::AwaitAddress && activity_ == Activity::None) {
        // The byte after a START is the address: 7-bit address and direction.
        dr_ = shift_ = byte;
        phase_ = Phase::Address;
        begin(Activity::AddressByte);
        return;
    }

    if (sr1_ & kSr1Rxne) {
        // Writing DR discards what was received.
        sr1_ &= ~kSr1Rxne;
        shift_held_ = false;
    }
    dr_ = byte;

    const bool sending = master() && (phase_ == Phase::Address ? (shift_ & 1u) == 0 : transmitter());
    if (!sending) {
        if (master() && phase_ == Phase::Data)
            diag_.once(name() + "-dr-write-rx", name() + ": DR written while receiving");
        service();
        return;
    }
    if (phase_ != Phase::Address && !shift_loaded_) {
        // An empty shift register takes the byte at once and DR stays empty:
        // TXE is not cleared (the first data byte, or a write while BTF is set).
        shift_ = byte;
        shift_loaded_ = true;
    } else {
        if (dr_pending_)
            diag_.once(name() + "-dr-overwrite", name() + ": DR written while TXE was clear: the waiting byte is lost");
        dr_pending_ = true;
        sr1_ &= ~kSr1Txe;
    }
    service();
}

// ------------------------------------------------------------- bus activity

void I2c::begin(Activity activity) {
    activity_ = activity;
    activity_began_ = fell_at_ = now_clock();
    bit_ = 0;
    received_ = 0;
    acked_ = false;
    stalled_ = false;
    // The bit's shape as CCR gives it when the activity begins (a CCR
    // written while PE=1 is reported, and counts from the next one).
    period_ = bit_clocks();
    low_ = low_clocks();
    hold_ = data_hold();
    // A START or a STOP begins from an SCL that may be low after a byte.
    if (activity == Activity::Start || activity == Activity::Stop)
        return step_at(activity_began_ + hold_, activity == Activity::Start ? Step::SdaUp : Step::SdaDown);
    next_bit();
}

// The master's SDA in the bit under way: its data bit, or its acknowledge.
bool I2c::sda_low_for_bit() const {
    if (activity_ == Activity::ReceiveByte) return bit_ == 8 && ack_decided_;
    return bit_ < 8 && !((shift_ >> (7 - bit_)) & 1u);
}

// A bit begins (SCL low): SDA changes only where it must, then SCL rises.
void I2c::next_bit() {
    if (sda_low_for_bit() != bus_.lines().held_low_by(bus_.master_driver(), I2cLine::Sda))
        return step_at(fell_at_ + hold_, Step::Data);
    step_at(fell_at_ + low_, Step::SclUp);
}

// SDA as it was where the silicon samples it, half-way through SCL's high
// time: a 1 this interface sends is looked at there (arbitration); every
// other bit is taken as it stood then when SCL falls.
bool I2c::sample_event_needed() const {
    return activity_ != Activity::ReceiveByte && bit_ < 8 && ((shift_ >> (7 - bit_)) & 1u);
}

bool I2c::take_sample(bool one) {
    sampled_ = true;
    if (bit_ == 8) {
        acked_ = !one;
        return true;
    }
    received_ = static_cast<std::uint8_t>(received_ << 1 | (one ? 1u : 0u));
    // A 1 sent, SDA seen low: another driver sends a 0 here.
    if (activity_ != Activity::ReceiveByte && !one && ((shift_ >> (7 - bit_)) & 1u)) {
        lose_arbitration();
        return false;
    }
    return true;
}

void I2c::step_at(std::uint64_t when, Step step) {
    step_ = step;
    step_due_ = std::max(when, now_clock());
    event_ = time_.at_fine(clock_.time_of(step_due_), [this] { on_step(); });
}

void I2c::on_step() {
    const InterruptsAfter after{*this};
    event_ = 0;
    if (activity_ == Activity::Start || activity_ == Activity::Stop)
        condition_step(step_);
    else if (activity_ != Activity::None)
        bit_step(step_);
}

void I2c::scl_let_go(Step then, std::uint64_t after_high) {
    pull(I2cLine::Scl, false);
    if (bus_.lines().level(I2cLine::Scl)) {
        rose(now_clock());
        step_at(now_clock() + after_high, then);
        return;
    }
    // Another driver holds SCL low: the rest waits for it to rise.
    stalled_ = true;
    waiting_ = then;
    after_high_ = after_high;
}

// The condition is made with SCL high: while another driver holds it low,
// `step` waits, and its set-up counts from when SCL rises.
bool I2c::wait_for_scl(Step step, std::uint64_t setup) {
    if (bus_.lines().level(I2cLine::Scl)) return true;
    stalled_ = true;
    waiting_ = step;
    after_high_ = setup;
    return false;
}

// SCL rose in the bit under way: its sample point is half its high time on.
void I2c::rose(std::uint64_t when) {
    rose_at_ = when;
    sample_at_ = when + (period_ - low_) / 2;
    sampled_ = false;
    sampled_sda_ = bus_.lines().level(I2cLine::Sda);
}

void I2c::sda(bool low) {
    time_.cancel(ack_release_);
    ack_release_ = 0;
    pull(I2cLine::Sda, low);
}

// A START: SDA let go, SCL let go half-way through the set-up, SDA falls at
// its end (half an SCL period) and SCL falls half a period later. A STOP:
// SDA pulled low while SCL is low, SCL let go, SDA rises half a period in.
void I2c::condition_step(Step step) {
    const std::uint64_t period = period_;
    const std::uint64_t quarter = std::max(period / 4, hold_);
    const bool start = activity_ == Activity::Start;
    switch (step) {
        case Step::SdaUp:
            if (start) {
                sda(false);
                return step_at(activity_began_ + quarter, Step::SclUp);
            }
            if (!wait_for_scl(step, period / 2 - quarter)) return;
            return stop_made();
        case Step::SdaDown:
            if (!start) {
                sda(true);
                return step_at(activity_began_ + quarter, Step::SclUp);
            }
            if (!wait_for_scl(step, period / 2 - quarter)) return;
            return start_made();
        case Step::SclUp:
            pull(I2cLine::Scl, false);
            return step_at(activity_began_ + period / 2, start ? Step::SdaDown : Step::SdaUp);
        case Step::SclDown: pull(I2cLine::Scl, true); return start_sent();
        default: return;
    }
}

// One bit of a byte: the sender's SDA a quarter of SCL's low time after it
// fell (the receiver's acknowledge in the ninth), SCL let go after its low
// time, SDA sampled half-way through the high time SCL then has, and SCL
// pulled low at its end. Another driver holding SCL low stretches the bit.
void I2c::bit_step(Step step) {
    const std::uint64_t low = low_;
    const std::uint64_t high = period_ - low;
    const bool receiving = activity_ == Activity::ReceiveByte;
    switch (step) {
        case Step::Data: sda(sda_low_for_bit()); return step_at(fell_at_ + low, Step::SclUp);
        case Step::SclUp:
            if (sample_event_needed()) return scl_let_go(Step::Sample, high / 2);
            return scl_let_go(Step::SclDown, high);
        case Step::Sample:
            if (!take_sample(bus_.lines().level(I2cLine::Sda))) return;
            return step_at(rose_at_ + high, Step::SclDown);
        case Step::SclDown:
            if (!sampled_ && !take_sample(sampled_sda_)) return;
            pull(I2cLine::Scl, true);
            fell_at_ = now_clock();
            if (++bit_ < 9) {
                // The 8th falling edge: the acknowledge is decided. POS=0:
                // by ACK now; POS=1: by ACK as it was at the decision before
                // (the address, or the byte before), so that a change applies
                // to the next byte.
                if (receiving && bit_ == 8) {
                    const bool ack_now = (cr1_ & kCr1Ack) != 0;
                    ack_decided_ = (cr1_ & kCr1Pos) ? ack_sampled_ : ack_now;
                    ack_sampled_ = ack_now;
                }
                return next_bit();
            }
            if (receiving && ack_decided_) release_ack_at(now_clock() + hold_);
            switch (std::exchange(activity_, Activity::None)) {
                case Activity::AddressByte: return address_done();
                case Activity::TransmitByte: return transmit_done();
                default: return receive_done();
            }
        default: return;
    }
}

void I2c::release_ack_at(std::uint64_t when) {
    ack_release_due_ = when;
    ack_release_ = time_.at_fine(clock_.time_of(when), [this] {
        ack_release_ = 0;
        pull(I2cLine::Sda, false);
    });
}

void I2c::service() {
    if (activity_ != Activity::None) return;  // requests wait for the current byte or condition
    if (bit_clocks() == 0) {
        if (cr1_ & (kCr1Start | kCr1Stop))
            diag_.once(name() + "-no-clock",
                       name() + ": START/STOP requested with CCR=0: no SCL clock, nothing is generated");
        return;
    }
    if (master()) {
        // A STOP goes out once the byte under way is done, an address byte
        // included, whether or not ADDR has been cleared: our reading of the
        // reference manual, which the bus scan relies on.
        if (disable_pending_ || (cr1_ & kCr1Stop)) return begin_stop();
        if (cr1_ & kCr1Start) return begin_start();
        if (phase_ != Phase::Data) return;  // stretched: SB, ADDR or after a NACK
        if (transmitter()) {
            if (shift_loaded_) begin(Activity::TransmitByte);
        } else if (!shift_held_) {
            begin(Activity::ReceiveByte);
        }
        return;
    }
    if (disable_pending_) {
        disable_pending_ = false;
        clear_for_disable();
        return;
    }
    // A START waits for a free bus: BUSY drops only with a STOP on the lines.
    if (enabled() && (cr1_ & kCr1Start) && !(sr2_ & kSr2Busy)) begin_start();
}

void I2c::check_timing_setup() {
    const std::uint32_t ccr = ccr_ & kCcrMask;
    const bool fast = (ccr_ & kCcrFs) != 0;
    if (ccr < (fast ? 1u : 4u))
        diag_.once(name() + "-ccr-min", name() + ": CCR=" + std::to_string(ccr) + " is below the minimum of " +
                                            (fast ? "1 in fast mode" : "4 in standard mode"));
    const std::uint32_t freq = cr2_ & kCr2FreqMask;
    const std::uint32_t actual_mhz = pclk_hz_ / 1'000'000;
    if (freq < 2 || freq > 36 || freq != actual_mhz)
        diag_.once(name() + "-freq", name() + ": CR2.FREQ=" + std::to_string(freq) + " but the peripheral clock is " +
                                         std::to_string(actual_mhz) + " MHz (FREQ must match it, 2..36)");
}

void I2c::begin_start() {
    check_timing_setup();
    begin(Activity::Start);
}

// BUSY rises as SDA falls; MSL only with SB, once the START is complete.
// START is a request until SDA falls: one that software withdrew (or PE
// cleared) while another driver held SCL low through the set-up is never
// made, and no SB follows it.
void I2c::start_made() {
    if (!(cr1_ & kCr1Start) || !enabled()) {
        activity_ = Activity::None;
        service();
        return;
    }
    bus_.connected();
    sda(true);
    sr2_ |= kSr2Busy;
    sr2_ &= ~kSr2Tra;
    sr1_ &= ~(kSr1Txe | kSr1Btf);
    dr_pending_ = shift_loaded_ = false;
    const std::uint64_t period = period_;
    step_at(now_clock() + (period - period / 2), Step::SclDown);
}

// The START is held; SCL stays low until the address.
void I2c::start_sent() {
    activity_ = Activity::None;
    cr1_ &= ~kCr1Start;
    sr1_ |= kSr1Sb;
    sr2_ |= kSr2Msl;
    phase_ = Phase::AwaitAddress;
    service();
}

void I2c::begin_stop() {
    begin(Activity::Stop);
}

void I2c::stop_made() {
    activity_ = Activity::None;
    bus_.connected();
    sda(false);  // the STOP the watchers see
    // BUSY drops with the STOP as the lines show it: a slave holding SDA
    // low (the first bit of a byte it sends) keeps the bus busy.
    if (bus_.lines().level(I2cLine::Sda) && bus_.lines().level(I2cLine::Scl)) sr2_ &= ~kSr2Busy;
    sr2_ &= ~(kSr2Msl | kSr2Tra);
    cr1_ &= ~kCr1Stop;
    sr1_ &= ~(kSr1Txe | kSr1Btf);
    dr_pending_ = shift_loaded_ = false;
    phase_ = Phase::Idle;
    if (disable_pending_) {
        disable_pending_ = false;
        clear_for_disable();
    }
    service();  // a START requested meanwhile
}

void I2c::address_done() {
    bus_.connected();
    const bool read_direction = (shift_ & 1u) != 0;
    if (acked_) {
        sr1_ |= kSr1Addr;
        if (read_direction) {
            sr2_ &= ~kSr2Tra;
            ack_sampled_ = (cr1_ & kCr1Ack) != 0;
        } else {
            // The shift register is free: TXE comes with ADDR, and a byte
            // written during the address moves on into the shift register.
            sr2_ |= kSr2Tra;
            sr1_ |= kSr1Txe;
            if (dr_pending_) {
                shift_ = dr_;
                shift_loaded_ = true;
                dr_pending_ = false;
            }
        }
        phase_ = Phase::AddressAcked;
    } else {
        sr1_ |= kSr1Af;
        phase_ = Phase::Nacked;
    }
    service();
}

void I2c::addr_cleared() {
    if (phase_ != Phase::AddressAcked) return;  // e.g. a STOP already ended the transfer
    phase_ = Phase::Data;
    service();
}

// A byte leaves the shift register at its acknowledge bit. After a NACK
// nothing moves up from DR, so TXE is not set.
void I2c::transmit_done() {
    bus_.connected();
    shift_loaded_ = false;
    if (!acked_) {
        sr1_ |= kSr1Af;
        phase_ = Phase::Nacked;
    } else if (dr_pending_) {
        shift_ = dr_;
        shift_loaded_ = true;
        dr_pending_ = false;
        sr1_ |= kSr1Txe;
    } else {
        sr1_ |= kSr1Btf;  // DR and shift register both empty: SCL stretched
    }
    service();
}

void I2c::receive_done() {
    bus_.connected();
    if (!(sr1_ & kSr1Rxne)) {
        dr_ = received_;
        sr1_ |= kSr1Rxne;
    } else {
        shift_ = received_;
        shift_held_ = true;
        sr1_ |= kSr1Btf;  // DR still unread: SCL held until it is
    }
    service();
}

// ------------------------------------------------------ the lines as seen

bool I2c::in_byte() const {
    return activity_ == Activity::AddressByte || activity_ == Activity::TransmitByte ||
           activity_ == Activity::ReceiveByte;
}

void I2c::see_busy_lines() {
    if (!bus_.lines().level(I2cLine::Scl) || !bus_.lines().level(I2cLine::Sda)) sr2_ |= kSr2Busy;
}

void I2c::on_line(I2cLine line, bool high, Cycles) {
    const InterruptsAfter after{*this};
    // SCL let go at last: the step that waited for it counts from now. (A
    // byte stalled with PE cleared stays where it is until SWRST.)
    if (line == I2cLine::Scl && high && stalled_ && (enabled() || !in_byte())) {
        stalled_ = false;
        rose(now_clock());
        step_at(now_clock() + after_high_, waiting_);
    }
    // SDA up to the sample point of the bit under way is what it samples.
    if (line == I2cLine::Sda && in_byte() && !sampled_ && time_.now_fine() <= clock_.time_of(sample_at_))
        sampled_sda_ = high;
    if (!enabled()) return;
    if (!high) sr2_ |= kSr2Busy;
    if (line != I2cLine::Sda || !bus_.lines().told(I2cLine::Scl)) return;
    // SDA changing while SCL is high: a START (falling) or a STOP (rising).
    // Inside a byte either is misplaced; as master the transfer goes on
    // and software decides.
    if (in_byte()) {
        sr1_ |= kSr1Berr;
        return;
    }
    if (high && !master()) {
        sr2_ &= ~kSr2Busy;
        service();
    }
}

// Another driver kept SDA low where this interface sent a 1: it stops
// driving at once and is slave again, SCL let go in the high half of the
// bit it lost. BUSY stays until the winner's STOP.
void I2c::lose_arbitration() {
    time_.cancel(event_);
    event_ = 0;
    activity_ = Activity::None;
    sda(false);
    pull(I2cLine::Scl, false);
    sr1_ |= kSr1Arlo;
    sr2_ &= ~(kSr2Msl | kSr2Tra);
    dr_pending_ = shift_loaded_ = false;
    phase_ = Phase::Idle;
    service();
}

void I2c::clear_for_disable() {
    sr1_ = 0;
    sr2_ &= ~(kSr2Msl | kSr2Tra);
    dr_pending_ = shift_loaded_ = shift_held_ = false;
    phase_ = Phase::Idle;
}

std::string I2c::describe_state() const {
    static constexpr const char* kPhase[] = {"idle", "await-address", "address", "address-acked", "data", "nacked"};
    static constexpr const char* kActivity[] = {"none",         "start",         "stop",
                                                "address-byte", "transmit-byte", "receive-byte"};
    std::ostringstream out;
    out << name() << ": phase " << kPhase[static_cast<int>(phase_)] << ", lines "
        << kActivity[static_cast<int>(activity_)];
    if (in_byte()) out << " (bit " << bit_ << ")";
    if (time_.pending(event_)) out << " until " << time_.due(event_);
    if (stalled_) out << " (stalled: SCL held low by another driver)";
    out << std::hex << std::setfill('0') << ", CR1 0x" << std::setw(4) << cr1_ << ", SR1 0x" << std::setw(4) << sr1_
        << ", SR2 0x" << std::setw(4) << sr2_ << ", DR 0x" << std::setw(2) << unsigned{dr_}
        << (dr_pending_ ? " (to send)" : "") << (shift_loaded_ ? ", byte to send in shift register" : "")
        << (shift_held_ ? ", byte held in shift register" : "") << (disable_pending_ ? ", disabling" : "");
    return out.str();
}

std::optional<std::uint32_t> I2c::repeat_read(std::uint32_t offset) const {
    if (offset == SR1) return peek(SR1);
    if (offset == SR2 && !(peek(SR1) & kSr1Addr)) return peek(SR2);
    return std::nullopt;
}

}  // namespace tw
