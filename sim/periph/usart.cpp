#include "periph/usart.h"

#include <stdexcept>

namespace tw {

namespace {
using enum Access;
constexpr const char* kNoMute = "the receiver's mute mode is not modelled";
constexpr const char* kNoDma = "USART DMA is not modelled";
constexpr const char* kNoMode = "only the asynchronous mode is modelled";

constexpr Register kTable[] = {
    {"SR",
     0x00,
     0x000000C0,
     {{"PE", 0, 1, r},
      {"FE", 1, 1, r},
      {"NE", 2, 1, r},
      {"ORE", 3, 1, r},
      {"IDLE", 4, 1, r},
      {"RXNE", 5, 1, rc_w0},
      {"TC", 6, 1, rc_w0},
      {"TXE", 7, 1, r},
      {"LBD", 8, 1, rc_w0},
      {"CTS", 9, 1, rc_w0}}},
    // Written: the transmit data; read: the receive data (the read hook).
    {"DR", 0x04, 0x00000000, {{"DR", 0, 9, w}}},
    {"BRR", 0x08, 0x00000000, {{"DIV_Fraction", 0, 4, rw}, {"DIV_Mantissa", 4, 12, rw}}},
    {"CR1",
     0x0C,
     0x00000000,
     {{"SBK", 0, 1, rw, kNoMode},
      {"RWU", 1, 1, rw, kNoMute},
      {"RE", 2, 1, rw},
      {"TE", 3, 1, rw},
      {"IDLEIE", 4, 1, rw},
      {"RXNEIE", 5, 1, rw},
      {"TCIE", 6, 1, rw},
      {"TXEIE", 7, 1, rw},
      {"PEIE", 8, 1, rw},
      {"PS", 9, 1, rw},
      {"PCE", 10, 1, rw, "parity is not modelled (the frame length is; a received frame never has PE)"},
      {"WAKE", 11, 1, rw, kNoMute},
      {"M", 12, 1, rw},
      {"UE", 13, 1, rw}}},
    {"CR2",
     0x10,
     0x00000000,
     {{"ADD", 0, 4, rw, kNoMute},
      {"LBDL", 5, 1, rw, kNoMode},
      {"LBDIE", 6, 1, rw, "LIN break detection is not modelled"},
      {"LBCL", 8, 1, rw, kNoMode},
      {"CPHA", 9, 1, rw, kNoMode},
      {"CPOL", 10, 1, rw, kNoMode},
      {"CLKEN", 11, 1, rw, kNoMode},
      {"STOP", 12, 2, rw},
      {"LINEN", 14, 1, rw, kNoMode}}},
    {"CR3",
     0x14,
     0x00000000,
     {{"EIE", 0, 1, rw, "it acts with DMA reception (DMAR) only, which is not modelled"},
      {"IREN", 1, 1, rw, kNoMode},
      {"IRLP", 2, 1, rw, kNoMode},
      {"HDSEL", 3, 1, rw, kNoMode},
      {"NACK", 4, 1, rw, kNoMode},
      {"SCEN", 5, 1, rw, kNoMode},
      {"DMAR", 6, 1, rw, kNoDma},
      {"DMAT", 7, 1, rw, kNoDma},
      {"RTSE", 8, 1, rw, kNoMode},
      {"CTSE", 9, 1, rw, kNoMode},
      {"CTSIE", 10, 1, rw, "CTS flow control is not modelled"}}},
    {"GTPR", 0x18, 0x00000000, {{"PSC", 0, 8, rw, kNoMode}, {"GT", 8, 8, rw, kNoMode}}},
};

static_assert(field_mask(kTable, Usart::SR, "TXE") == Usart::kSrTxe);
static_assert(field_mask(kTable, Usart::SR, "TC") == Usart::kSrTc);
static_assert(field_mask(kTable, Usart::SR, "RXNE") == Usart::kSrRxne);
static_assert(field_mask(kTable, Usart::SR, "ORE") == Usart::kSrOre);
static_assert(field_mask(kTable, Usart::SR, "IDLE") == Usart::kSrIdle);
static_assert(field_mask(kTable, Usart::SR, "PE") == Usart::kSrPe);
static_assert(field_mask(kTable, Usart::CR1, "RE") == Usart::kCr1Re);
static_assert(field_mask(kTable, Usart::CR1, "IDLEIE") == Usart::kCr1Idleie);
static_assert(field_mask(kTable, Usart::CR1, "RXNEIE") == Usart::kCr1Rxneie);
static_assert(field_mask(kTable, Usart::CR1, "TCIE") == Usart::kCr1Tcie);
static_assert(field_mask(kTable, Usart::CR1, "TXEIE") == Usart::kCr1Txeie);
static_assert(field_mask(kTable, Usart::CR1, "PEIE") == Usart::kCr1Peie);
static_assert(field_mask(kTable, Usart::CR1, "TE") == Usart::kCr1Te);
static_assert(field_mask(kTable, Usart::CR1, "UE") == Usart::kCr1Ue);
static_assert(field_mask(kTable, Usart::CR1, "M") == Usart::kCr1M);
static_assert(field_mask(kTable, Usart::CR2, "STOP") == Usart::kCr2Stop);
}  // namespace

const std::span<const Register> Usart::kRegisters{kTable};

Usart::Usart(std::string name, std::uint32_t base, Scheduler& time, Diagnostics& diag)
    : RegisterBlock(std::move(name), base, 0x400, kTable, diag), time_(time), diag_(diag) {
    regs_.on_read(SR, [this](std::uint32_t value) {
        // The first half of the clearing sequences: TC's (an SR read, then a
        // DR write), ORE's and IDLE's (an SR read, then a DR read).
        if (value & kSrTc) tc_armed_ = true;
        sr_armed_ = value & (kSrOre | kSrIdle);
        return value;
    });
    regs_.on_write(SR, [this](std::uint32_t, std::uint32_t) { update_interrupt(); });  // RXNE, TC written 0
    regs_.on_read(DR, [this](std::uint32_t) { return read_dr(); });
    regs_.on_write(DR, [this](std::uint32_t value, std::uint32_t) { write_dr(value); });
    regs_.on_write(CR1, [this](std::uint32_t, std::uint32_t before) { enable_changed(before); });
    reset_state();
}

void Usart::reset_state() {
    time_.cancel(frame_event_);
    frame_event_ = 0;
    tdr_full_ = false;
    shift_ = Shift::Idle;
    tc_armed_ = false;
    // A frame on the RX line goes on (it comes from outside), unreceived.
    rx_taking_ = false;
    time_.cancel(idle_event_);
    idle_event_ = 0;
    idle_armed_ = false;
    sr_armed_ = 0;
    rdr_ = 0;
    update_interrupt();
}

Cycles Usart::frame_cycles() const {
    const Cycles data_bits = regs_.any(CR1, kCr1M) ? 9 : 8;
    // STOP field: 1, 0.5, 2 or 1.5 stop bits; count in half bits.
    static constexpr Cycles kStopHalves[4] = {2, 1, 4, 3};
    const Cycles halves = 2 * (1 + data_bits) + kStopHalves[(regs_.get(CR2) & kCr2Stop) >> 12];
    return bit_cycles() * halves / 2;
}

void Usart::update_interrupt() {
    const std::uint32_t sr = regs_.get(SR), cr1 = regs_.get(CR1);
    irq_.set(((sr & kSrTxe) && (cr1 & kCr1Txeie)) || ((sr & kSrTc) && (cr1 & kCr1Tcie)) ||
             ((sr & (kSrRxne | kSrOre)) && (cr1 & kCr1Rxneie)) || ((sr & kSrIdle) && (cr1 & kCr1Idleie)) ||
             ((sr & kSrPe) && (cr1 & kCr1Peie)));
}

void Usart::write_dr(std::uint32_t value) {
    if (tc_armed_) regs_.clear_bits(SR, kSrTc);
    tc_armed_ = false;
    if (!transmitting_enabled())
        diag_.once(name() + "-dr-disabled",
                   name() + ": DR written while the transmitter is disabled (UE and TE must be set)");
    if (tdr_full_)
        diag_.once(name() + "-overrun", name() + ": DR written while TXE was clear: the waiting byte is lost");
    tdr_ = static_cast<std::uint8_t>(value);
    tdr_full_ = true;
    regs_.clear_bits(SR, kSrTxe);
    if (transmitting_enabled() && shift_ == Shift::Idle) start_next_frame();
    update_interrupt();
}

std::uint32_t Usart::read_dr() {
    // The second half of ORE's and IDLE's clearing sequence; RXNE clears
    // by the read itself. RDR keeps the byte.
    regs_.clear_bits(SR, sr_armed_ | kSrRxne);
    sr_armed_ = 0;
    update_interrupt();
    return rdr_;
}

std::uint32_t Usart::peek(std::uint32_t offset) const {
    return offset == DR ? rdr_ : RegisterBlock::peek(offset);
}

void Usart::enable_changed(std::uint32_t before) {
    const bool tx_was = (before & kCr1Ue) && (before & kCr1Te);
    if (transmitting_enabled() && !tx_was && shift_ == Shift::Idle) {
        // Enabling the transmitter sends an idle frame before the first data.
        if (bit_cycles() == 0) {
            diag_.once(name() + "-brr0", name() + ": transmitter enabled with BRR 0: nothing is sent");
        } else {
            shift_ = Shift::IdleFrame;
            frame_event_ = time_.at_fine(time_.now_fine() + frame_cycles() * bus_period_, [this] { frame_done(); });
        }
    }
    // Disabling lets the frame in flight finish: frame_done checks again.
    const bool rx_was = (before & kCr1Ue) && (before & kCr1Re);
    if (receiving_enabled() && !rx_was) {
        // The receiver looks for a start bit from now: a frame of idle line first is an idle frame.
        idle_armed_ = true;
        watch_idle();
    } else if (!receiving_enabled()) {
        time_.cancel(idle_event_);
        idle_event_ = 0;
    }
    update_interrupt();
}

void Usart::start_next_frame() {
    if (bit_cycles() == 0) {
        diag_.once(name() + "-brr0", name() + ": transmitter enabled with BRR 0: nothing is sent");
        return;
    }
    shift_byte_ = tdr_;
    frame_start_ = time_.now_fine();
    frame_bit_ = bit_cycles() * bus_period_;
    tdr_full_ = false;
    shift_ = Shift::Data;
    regs_.set_bits(SR, kSrTxe);
    frame_event_ = time_.at_fine(frame_start_ + frame_cycles() * bus_period_, [this] { frame_done(); });
}

void Usart::frame_done() {
    frame_event_ = 0;
    if (shift_ == Shift::Data) {
        if (tx_routed_) {
            if (tx_line_.connected()) describe_frame();
            sent_.emit(shift_byte_, time_.now());
        } else {
            diag_.once(name() + "-unrouted",
                       name() + ": a frame went out while the TX pin is not set up for it: the byte is lost");
        }
    }
    shift_ = Shift::Idle;
    if (tdr_full_ && transmitting_enabled()) start_next_frame();
    // TC: the frame is out and nothing waits behind it.
    else if (!tdr_full_)
        regs_.set_bits(SR, kSrTc);
    update_interrupt();
}

// Start bit, the data bits least significant first, then the line stays
// high for the stop bits and until the next start bit. With M=1 the ninth
// data bit is drawn low: this model keeps eight bits of DR.
void Usart::describe_frame() {
    const unsigned data_bits = regs_.any(CR1, kCr1M) ? 9 : 8;
    bool high = false;
    tx_line_.emit(false, cycle_of(frame_start_));
    for (unsigned i = 0; i < data_bits; ++i) {
        const bool bit = i < 8 && ((shift_byte_ >> i) & 1u);
        if (bit != high) tx_line_.emit(bit, cycle_of(frame_start_ + (1 + i) * frame_bit_));
        high = bit;
    }
    if (!high) tx_line_.emit(true, cycle_of(frame_start_ + (1 + data_bits) * frame_bit_));
}

// --- the receiver ----------------------------------------------------------

Cycles Usart::receive_frame(std::uint8_t byte) {
    if (time_.now_fine() < rx_end_)
        throw std::logic_error(name() + ": a frame driven onto RX while one is on the line");
    // The frame before ends at this very instant: what of it is still due comes first.
    while (rx_event_) {
        time_.cancel(rx_event_);
        rx_event_ = 0;
        rx_sample_done_ ? rx_ended() : rx_sampled();
    }
    if (bit_cycles() == 0) {
        diag_.once(name() + "-rx-brr0", name() + ": a byte came on RX while BRR is 0 (no baud rate): it is lost");
        return 0;
    }
    rx_byte_ = byte;
    rx_start_ = time_.now_fine();
    rx_bit_ = bit_cycles() * bus_period_;
    rx_data_bits_ = regs_.any(CR1, kCr1M) ? 9 : 8;
    rx_end_ = rx_start_ + frame_cycles() * bus_period_;
    // The start bit: the line is not idle.
    time_.cancel(idle_event_);
    idle_event_ = 0;
    rx_taking_ = receiving_enabled() && rx_routed_;
    rx_sample_done_ = false;
    if (!rx_routed_)
        diag_.once(name() + "-rx-unrouted",
                   name() + ": a byte came on RX while AFIO maps the receiver to other pins: it is lost");
    if (rx_level_.connected()) {
        time_.cancel(rx_edge_event_);
        rx_edge_event_ = 0;
        rx_level_.emit(false);
        schedule_rx_edge(0);
    }
    // The stop bit is sampled in its middle (the first one's, with two).
    rx_event_ = time_.at_fine(rx_start_ + (1 + rx_data_bits_) * rx_bit_ + bit_cycles() / 2 * bus_period_,
                              [this] { rx_sampled(); });
    return cycle_after(rx_end_) - time_.now();
}

void Usart::rx_sampled() {
    rx_sample_done_ = true;
    if (rx_taking_ && receiving_enabled()) {
        // A byte complete while RXNE is still set is lost: RDR keeps the one before.
        if (regs_.any(SR, kSrRxne)) {
            regs_.set_bits(SR, kSrOre);
        } else {
            rdr_ = rx_byte_;
            regs_.set_bits(SR, kSrRxne);
        }
        idle_armed_ = true;
        update_interrupt();
    } else if (rx_routed_) {
        diag_.once(name() + "-rx-disabled",
                   name() + ": a byte came on RX while the receiver is disabled (UE and RE must be set): it is lost");
    }
    rx_event_ = time_.at_fine(rx_end_, [this] { rx_ended(); });
}

void Usart::rx_ended() {
    rx_event_ = 0;
    if (rx_line_.connected()) describe_rx_frame();
    watch_idle();
}

// IDLE sets after a whole frame of idle line (stop level) that follows a
// frame received, or the receiver's enabling; once until the next.
void Usart::watch_idle() {
    if (!idle_armed_ || idle_event_ || !receiving_enabled() || time_.now_fine() < rx_end_ || frame_cycles() == 0)
        return;
    idle_event_ = time_.at_fine(time_.now_fine() + frame_cycles() * bus_period_, [this] {
        idle_event_ = 0;
        idle_armed_ = false;
        regs_.set_bits(SR, kSrIdle);
        update_interrupt();
    });
}

bool Usart::rx_bit_level(unsigned k) const {
    if (k == 0) return false;
    if (k > rx_data_bits_) return true;
    return k <= 8 && ((rx_byte_ >> (k - 1)) & 1u);
}

void Usart::schedule_rx_edge(unsigned k) {
    unsigned next = k + 1;
    while (next <= rx_data_bits_ && rx_bit_level(next) == rx_bit_level(k)) ++next;
    if (rx_bit_level(next) == rx_bit_level(k)) return;  // high to the end: the line stays idle
    rx_edge_event_ = time_.at_fine(rx_start_ + next * rx_bit_, [this, next] {
        rx_edge_event_ = 0;
        rx_level_.emit(rx_bit_level(next));
        schedule_rx_edge(next);
    });
}

void Usart::describe_rx_frame() {
    bool high = false;
    rx_line_.emit(false, cycle_of(rx_start_));
    for (unsigned i = 0; i < rx_data_bits_; ++i) {
        const bool bit = i < 8 && ((rx_byte_ >> i) & 1u);
        if (bit != high) rx_line_.emit(bit, cycle_of(rx_start_ + (1 + i) * rx_bit_));
        high = bit;
    }
    if (!high) rx_line_.emit(true, cycle_of(rx_start_ + (1 + rx_data_bits_) * rx_bit_));
}

std::optional<std::uint32_t> Usart::repeat_read(std::uint32_t offset) const {
    // Another SR read could only arm tc_armed_ again, so the plain value is enough.
    if (offset == SR) return peek(SR);
    return std::nullopt;
}

}  // namespace tw
