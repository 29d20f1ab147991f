#include "periph/i2c.h"

#include <iomanip>
#include <sstream>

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

constexpr Cycles kBitsPerByte = 9;  // eight data bits and the acknowledge bit

}  // namespace

const std::span<const Register> I2c::kRegisters{kTable};

I2c::I2c(std::string name, std::uint32_t base, Scheduler& time, I2cBus& bus, Diagnostics& diag, std::uint32_t pclk_hz)
    : RegisterBlock(std::move(name), base, 0x400, kTable, diag),
      time_(time),
      bus_(bus),
      diag_(diag),
      pclk_hz_(pclk_hz),
      line_driver_(bus.lines().add_driver(this->name())) {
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
    bus_.lines().set_master_level([this](I2cLine line) { return pulls_low(line); });
    reset_state();
}

I2c::~I2c() {
    bus_.lines().remove_watcher(this);
    bus_.lines().set_master_level(nullptr);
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
    bus_.lines().master_changed();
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
    bus_.lines().end_activity();
    activity_ = Activity::None;
    phase_ = Phase::Idle;
    shift_ = 0;
    dr_pending_ = shift_loaded_ = shift_held_ = false;
    ack_sampled_ = ack_decided_ = false;
    disable_pending_ = false;
    sr1_read_flags_ = 0;
    stalled_ = false;
    time_.cancel(arbitration_check_);
    arbitration_check_ = 0;
}

// A reset while this interface holds the bus lets go of SDA and SCL. A
// device sending to it goes on holding its bit (a 0 keeps SDA low: the bus
// stays busy until its byte is clocked out), and one acknowledging holds its
// acknowledge until SCL falls; otherwise the devices see the lines return
// high as a STOP.
void I2c::release_lines() {
    // Busy from what others did on the lines is not this interface's to end.
    if (!(sr2_ & kSr2Busy) || (!master() && activity_ == Activity::None)) return;
    if (!hand_over_to_device()) bus_.stop();
    if (describing()) bus_.lines().release(line_driver_, time_.now());
}

bool I2c::hand_over_to_device() {
    if (!master()) return false;
    const Cycles now = time_.now();
    const auto falls_by_now = [now](const I2cBitClock& c) {
        unsigned falls = 0;
        while (falls < 8 && c.bit(falls + 1) <= now) ++falls;
        return falls;
    };
    // SCL is high once the bit's low part is over, unless another driver holds it.
    const auto scl_high_in = [&](const I2cBitClock& c, unsigned bit) {
        return !bus_.lines().held_low(I2cLine::Scl) && now >= c.rise(bit);
    };
    switch (activity_) {
        case Activity::AddressByte:
        case Activity::TransmitByte: {
            // In the acknowledge bit the device has its answer on SDA.
            const I2cBitClock c = byte_clock_now();
            if (falls_by_now(c) < 8) return false;
            return bus_.master_let_go_in_acknowledge(shift_, activity_ == Activity::AddressByte, scl_high_in(c, 8));
        }
        case Activity::ReceiveBits:
        case Activity::ReceiveAck: {
            const I2cBitClock c = byte_clock_now();
            const unsigned falls = falls_by_now(c);
            return bus_.master_let_go_receiving(c, falls, scl_high_in(c, falls),
                                                activity_ == Activity::ReceiveAck && ack_decided_);
        }
        case Activity::None:
            // ADDR set after a read address, or between received bytes: SCL
            // held low, the device's next byte already begun on SDA.
            if (transmitter() || (phase_ != Phase::AddressAcked && phase_ != Phase::Data)) return false;
            return bus_.master_let_go_receiving(bit_clock(now), 0, false, false);
        default: return false;
    }
}

Cycles I2c::to_core(Cycles pclk_cycles) const {
    return (pclk_cycles * kCoreHz + pclk_hz_ - 1) / pclk_hz_;
}

Cycles I2c::bit_cycles() const {
    const Cycles ccr = ccr_ & kCcrMask;
    if (ccr == 0) return 0;
    Cycles high_plus_low = 2 * ccr;  // standard mode: high CCR, low CCR
    if (ccr_ & kCcrFs) {
        high_plus_low = (ccr_ & kCcrDuty) ? 25 * ccr  // fast, DUTY=1: high 9, low 16
                                          : 3 * ccr;  // fast, DUTY=0: high 1, low 2
    }
    return to_core(high_plus_low);
}

I2cBitClock I2c::bit_clock(Cycles start) const {
    const Cycles ccr = ccr_ & kCcrMask;
    Cycles low = ccr;  // standard mode
    if (ccr_ & kCcrFs) low = (ccr_ & kCcrDuty) ? 16 * ccr : 2 * ccr;
    I2cBitClock clock;
    clock.start = start;
    clock.period = bit_cycles();
    clock.low = to_core(low);
    // The reference manual gives no figure for when SDA changes after SCL
    // falls; a quarter of the low period is well inside the bus's data
    // valid time at every speed.
    clock.hold = clock.low / 4 != 0 ? clock.low / 4 : clock.low / 2;
    return clock;
}

// A START or STOP, from an SCL that may be low after a byte: SDA goes to
// the level the condition starts from while SCL is low, SCL is let go
// half-way through the set-up, and SDA changes (falls for a START, rises for
// a STOP) at its end.
void I2c::describe_condition_setup(bool start_condition) {
    I2cLines& lines = bus_.lines();
    const I2cBitClock c = bit_clock(lines.activity_start());
    const Cycles setup = c.period / 2;
    lines.drive(line_driver_, I2cLine::Sda, !start_condition, c.start + c.hold);
    lines.drive(line_driver_, I2cLine::Scl, false, c.start + setup / 2);
    lines.drive(line_driver_, I2cLine::Sda, start_condition, time_.now());
}

// Nine SCL periods: eight data bits from the sender and the acknowledge bit
// from the receiver. The devices' part is told by the bus.
void I2c::describe_byte(bool master_sends, std::uint8_t byte, bool master_ack) {
    I2cLines& lines = bus_.lines();
    const I2cBitClock& c = lines.byte_clock();
    lines.clock(line_driver_, c, kBitsPerByte);
    if (master_sends) {
        lines.send_byte(line_driver_, c, 0, byte);
        lines.drive(line_driver_, I2cLine::Sda, false, c.data(8));
    } else {
        lines.drive(line_driver_, I2cLine::Sda, false, c.data(0));
        lines.acknowledge(line_driver_, c, 8, master_ack);
    }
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
        schedule(Activity::AddressByte, kBitsPerByte * bit_cycles());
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

void I2c::schedule(Activity activity, Cycles delay) {
    bus_.lines().begin_activity(time_.now());
    activity_ = activity;
    activity_began_ = stretch_from_ = time_.now();
    if (activity != Activity::ReceiveAck) {
        byte_began_ = activity_began_;
        byte_stretch_ = 0;
        byte_stretch_at_ = kNever;
    }
    stalled_ = false;
    event_ = time_.after(delay, [this] { on_event(); });
    watch_arbitration();
}

void I2c::on_event() {
    const InterruptsAfter after{*this};
    event_ = 0;
    if (stretched_by_others()) return;
    const Activity done = activity_;
    activity_ = Activity::None;
    switch (done) {
        case Activity::None: break;
        case Activity::StartSetup: start_on_lines(); break;
        case Activity::StartHold: start_sent(); break;
        case Activity::StopSetup: stop_on_lines(); break;
        case Activity::AddressByte: address_done(); break;
        case Activity::TransmitByte: transmit_done(); break;
        case Activity::ReceiveBits: receive_ack_point(); break;
        case Activity::ReceiveAck: receive_done(); break;
    }
}

void I2c::service() {
    if (activity_ != Activity::None) return;  // requests wait for the current byte or condition
    if (bit_cycles() == 0) {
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
            if (shift_loaded_) begin_transmit();
        } else if (!shift_held_) {
            begin_receive();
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

// START and STOP each take half an SCL period to set up on the lines, and a
// START the rest of the period to hold before SCL goes low.
void I2c::begin_start() {
    check_timing_setup();
    schedule(Activity::StartSetup, bit_cycles() / 2);
}

// BUSY rises as SDA falls; MSL only with SB, once the START is complete.
// START is a request until SDA falls: one that software withdrew (or PE
// cleared) while another driver held SCL low through the set-up is never
// made, and no SB follows it.
void I2c::start_on_lines() {
    if (!(cr1_ & kCr1Start) || !enabled()) {
        bus_.lines().end_activity();
        bus_.lines().master_changed();
        service();
        return;
    }
    bus_.start();
    if (describing()) describe_condition_setup(true);
    bus_.lines().end_activity();
    sr2_ |= kSr2Busy;
    sr2_ &= ~kSr2Tra;
    sr1_ &= ~(kSr1Txe | kSr1Btf);
    dr_pending_ = shift_loaded_ = false;
    schedule(Activity::StartHold, bit_cycles() - bit_cycles() / 2);
    bus_.lines().master_changed();
}

void I2c::start_sent() {
    // The START is held; SCL goes low and stays low until the address.
    if (lines_reached_ && bus_.lines().recording()) bus_.lines().drive(line_driver_, I2cLine::Scl, true, time_.now());
    bus_.lines().end_activity();
    cr1_ &= ~kCr1Start;
    sr1_ |= kSr1Sb;
    sr2_ |= kSr2Msl;
    phase_ = Phase::AwaitAddress;
    bus_.lines().master_changed();
    service();
}

void I2c::begin_stop() {
    schedule(Activity::StopSetup, bit_cycles() / 2);
    bus_.lines().master_changed();
}

void I2c::stop_on_lines() {
    bus_.stop();
    if (describing()) describe_condition_setup(false);
    bus_.lines().end_activity();
    sr2_ &= ~(kSr2Busy | kSr2Msl | kSr2Tra);
    cr1_ &= ~kCr1Stop;
    sr1_ &= ~(kSr1Txe | kSr1Btf);
    dr_pending_ = shift_loaded_ = false;
    phase_ = Phase::Idle;
    if (disable_pending_) {
        disable_pending_ = false;
        clear_for_disable();
    }
    bus_.lines().master_changed();  // the STOP the watchers see clears BUSY
    service();                      // a START requested meanwhile
}

void I2c::address_done() {
    const bool read_direction = (shift_ & 1u) != 0;
    if (const unsigned bit = lost_bit(shift_); bit < 8) return lose_arbitration(bit);
    if (bus_.lines().recording()) bus_.lines().set_byte_clock(byte_clock());
    const bool held = sda_held_in_acknowledge();
    const bool acked = bus_.address(shift_, held) || held;
    tell_clocks(kBitsPerByte);
    if (describing()) describe_byte(true, shift_, false);
    bus_.lines().end_activity();
    if (acked) {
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

void I2c::begin_transmit() {
    schedule(Activity::TransmitByte, kBitsPerByte * bit_cycles());
}

// A byte leaves the shift register at its acknowledge bit. After a NACK
// nothing moves up from DR, so TXE is not set.
void I2c::transmit_done() {
    if (const unsigned bit = lost_bit(shift_); bit < 8) return lose_arbitration(bit);
    shift_loaded_ = false;
    if (bus_.lines().recording()) bus_.lines().set_byte_clock(byte_clock());
    const bool held = sda_held_in_acknowledge();
    const bool acked = bus_.write(shift_, held) || held;
    tell_clocks(kBitsPerByte);
    if (describing()) describe_byte(true, shift_, false);
    bus_.lines().end_activity();
    if (!acked) {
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

void I2c::begin_receive() {
    schedule(Activity::ReceiveBits, (kBitsPerByte - 1) * bit_cycles());
}

// The 8th falling SCL edge: the acknowledge is decided. POS=0: by ACK now;
// POS=1: by ACK as it was at the decision before (the address or the byte
// before), so that a change applies to the next byte.
void I2c::receive_ack_point() {
    const bool ack_now = (cr1_ & kCr1Ack) != 0;
    ack_decided_ = (cr1_ & kCr1Pos) ? ack_sampled_ : ack_now;
    ack_sampled_ = ack_now;
    schedule(Activity::ReceiveAck, bit_cycles());
}

void I2c::receive_done() {
    if (bus_.lines().recording()) bus_.lines().set_byte_clock(byte_clock());
    // What the device sends, and-ed with SDA as other drivers leave it.
    std::uint8_t byte = bus_.read();
    byte &= static_cast<std::uint8_t>(~held_low_bits());
    bus_.master_ack(ack_decided_, byte);
    tell_clocks(kBitsPerByte);
    if (describing()) describe_byte(false, byte, ack_decided_);
    bus_.lines().end_activity();
    if (!(sr1_ & kSr1Rxne)) {
        dr_ = byte;
        sr1_ |= kSr1Rxne;
    } else {
        shift_ = byte;
        shift_held_ = true;
        sr1_ |= kSr1Btf;  // DR still unread: SCL held until it is
    }
    service();
}

// ------------------------------------------------------ the lines as seen

// The clocks reach the lines only through this interface's pins.
void I2c::tell_clocks(unsigned count) {
    if (bus_.routed()) bus_.lines().clocked(count);
}

bool I2c::in_byte() const {
    return activity_ == Activity::AddressByte || activity_ == Activity::TransmitByte ||
           activity_ == Activity::ReceiveBits || activity_ == Activity::ReceiveAck;
}

bool I2c::pulls_low(I2cLine line) const {
    if (activity_ == Activity::None && phase_ == Phase::Idle) return false;
    if (!bus_.routed()) return false;
    switch (activity_) {
        case Activity::StartSetup: return false;
        case Activity::StartHold: return line == I2cLine::Sda;
        case Activity::StopSetup: return true;
        case Activity::None:
            // Master between bytes: SCL held low, and SDA too right after the START.
            if (!master()) return false;
            return line == I2cLine::Scl || phase_ == Phase::AwaitAddress;
        default: {
            // In a byte, as its clock gives it: SCL low for the first part
            // of each bit; SDA the master's data bit from `hold` after SCL
            // fell (the acknowledge bit when receiving). Once another
            // driver has stretched the byte the master's SDA is not worked
            // out here.
            const I2cBitClock c = bit_clock(activity_began_);
            if (c.period == 0) return false;
            const Cycles t = time_.now() - activity_began_;
            if (line == I2cLine::Scl) return !stalled_ && t % c.period < c.low;
            if (stalled_ || stretch_from_ != activity_began_) return false;
            if (activity_ == Activity::ReceiveAck) return ack_decided_ && t >= c.hold;
            if (activity_ == Activity::ReceiveBits) return false;
            const Cycles bit = t < c.hold ? 0 : (t - c.hold) / c.period;
            return bit < 8 && !((shift_ >> (7 - bit)) & 1u);
        }
    }
}

void I2c::see_busy_lines() {
    if (!bus_.lines().level(I2cLine::Scl) || !bus_.lines().level(I2cLine::Sda)) sr2_ |= kSr2Busy;
}

void I2c::on_line(I2cLine line, bool high, Cycles) {
    const InterruptsAfter after{*this};
    if (!enabled()) return;
    I2cLines& lines = bus_.lines();
    if (line == I2cLine::Scl && high && stalled_) {
        // SCL let go at last: the activity goes on for what was left of it.
        stalled_ = false;
        const Cycles left = lines.held_low_for(I2cLine::Scl, stretch_from_, stalled_at_);
        byte_stretch_ += time_.now() - stalled_at_ + left;
        stretch_from_ = time_.now();
        event_ = time_.after(left, [this] { on_event(); });
    }
    if (!high) sr2_ |= kSr2Busy;
    if (line != I2cLine::Sda || !lines.level(I2cLine::Scl)) return;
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

bool I2c::stretched_by_others() {
    I2cLines& lines = bus_.lines();
    if (!lines.held_since(stretch_from_)) return false;
    if (byte_stretch_at_ == kNever) byte_stretch_at_ = lines.held_low_from(I2cLine::Scl, byte_began_);
    if (lines.held_low(I2cLine::Scl)) {
        stalled_ = true;
        stalled_at_ = time_.now();
        return true;
    }
    const Cycles extra = lines.held_low_for(I2cLine::Scl, stretch_from_, time_.now());
    stretch_from_ = time_.now();
    if (extra == 0) return false;
    byte_stretch_ += extra;
    event_ = time_.after(extra, [this] { on_event(); });
    return true;
}

// Where the silicon samples SDA: the middle of each bit's high SCL.
// The clock of the byte under way, as stretched so far.
I2cBitClock I2c::byte_clock() const {
    I2cBitClock c = bit_clock(byte_began_);
    c.stretch_at = byte_stretch_at_;
    c.stretch = byte_stretch_;
    return c;
}

I2cBitClock I2c::byte_clock_now() const {
    I2cBitClock c = byte_clock();
    const I2cLines& lines = bus_.lines();
    if (!lines.held_since(stretch_from_)) return c;
    if (c.stretch_at == kNever) c.stretch_at = lines.held_low_from(I2cLine::Scl, byte_began_);
    c.stretch += lines.held_low_for(I2cLine::Scl, stretch_from_, time_.now());
    return c;
}

Cycles I2c::sample_point(unsigned bit) const {
    const I2cBitClock c = byte_clock();
    return c.rise(bit) + (c.period - c.low) / 2;
}

std::uint32_t I2c::held_low_bits() const {
    I2cLines& lines = bus_.lines();
    if (!lines.held_since(byte_began_)) return 0;
    std::uint32_t bits = 0;
    for (unsigned i = 0; i < 8; ++i)
        if (lines.held_low_at(I2cLine::Sda, sample_point(i))) bits |= 0x80u >> i;
    return bits;
}

unsigned I2c::lost_bit(std::uint8_t byte) const {
    const std::uint32_t overridden = held_low_bits() & byte;
    for (unsigned i = 0; i < 8; ++i)
        if (overridden & (0x80u >> i)) return i;
    return 8;
}

bool I2c::sda_held_in_acknowledge() const {
    I2cLines& lines = bus_.lines();
    return lines.held_since(byte_began_) && lines.held_low_at(I2cLine::Sda, sample_point(8));
}

// While another driver holds SDA low in a byte this interface sends, the
// next 1 it sends is looked at where it samples it. (A byte stretched by
// another driver is looked at only when it ends.)
void I2c::watch_arbitration() {
    if (arbitration_check_ || (activity_ != Activity::AddressByte && activity_ != Activity::TransmitByte)) return;
    if (stalled_ || stretch_from_ != activity_began_ || !bus_.lines().held_low(I2cLine::Sda)) return;
    for (unsigned bit = 0; bit < 8; ++bit) {
        const Cycles at = sample_point(bit);
        if (!((shift_ >> (7 - bit)) & 1u) || at < time_.now()) continue;
        arbitration_check_ = time_.at(at, [this, bit] {
            const InterruptsAfter after{*this};
            arbitration_check_ = 0;
            if (!bus_.lines().held_low(I2cLine::Sda)) return;  // let go in time; a new hold looks again
            time_.cancel(event_);
            event_ = 0;
            activity_ = Activity::None;
            lose_arbitration(bit);
        });
        return;
    }
}

// Another driver kept SDA low while this interface sent a 1: it stops
// driving at once and is slave again, SCL let go in the high half of the
// bit it lost. BUSY stays until the winner's STOP.
void I2c::lose_arbitration(unsigned bit) {
    I2cLines& lines = bus_.lines();
    tell_clocks(bit);
    if (lines.recording() && bus_.routed()) {
        // The bits that went out, then SCL let go as the lost bit's rose.
        const I2cBitClock c = byte_clock();
        for (unsigned i = 0; i < bit; ++i) {
            lines.drive(line_driver_, I2cLine::Scl, true, c.bit(i));
            lines.drive(line_driver_, I2cLine::Sda, !((shift_ >> (7 - i)) & 1u), c.data(i));
            lines.drive(line_driver_, I2cLine::Scl, false, c.rise(i));
        }
        lines.drive(line_driver_, I2cLine::Scl, true, c.bit(bit));
        lines.drive(line_driver_, I2cLine::Sda, false, c.data(bit));  // the 1 it sent
        lines.drive(line_driver_, I2cLine::Scl, false, c.rise(bit));
    }
    lines.end_activity();
    sr1_ |= kSr1Arlo;
    sr2_ &= ~(kSr2Msl | kSr2Tra);
    dr_pending_ = shift_loaded_ = false;
    phase_ = Phase::Idle;
    lines.master_changed();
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
    static constexpr const char* kActivity[] = {"none",         "start-setup",   "start-hold",   "stop-setup",
                                                "address-byte", "transmit-byte", "receive-bits", "receive-ack"};
    std::ostringstream out;
    out << name() << ": phase " << kPhase[static_cast<int>(phase_)] << ", lines "
        << kActivity[static_cast<int>(activity_)];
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
