#include "periph/usart.h"

namespace tw {

namespace {
using enum Access;
constexpr const char* kNoReceiver = "the receiver is not modelled";
constexpr const char* kNoInterrupts = "USART interrupts are not modelled";
constexpr const char* kNoDma = "USART DMA is not modelled";
constexpr const char* kNoMode = "only the asynchronous transmitter is modelled";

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
    // Written: the transmit data; read: the receive data, and nothing is received.
    {"DR", 0x04, 0x00000000, {{"DR", 0, 9, w}}},
    {"BRR", 0x08, 0x00000000, {{"DIV_Fraction", 0, 4, rw}, {"DIV_Mantissa", 4, 12, rw}}},
    {"CR1",
     0x0C,
     0x00000000,
     {{"SBK", 0, 1, rw, kNoMode},
      {"RWU", 1, 1, rw, kNoReceiver},
      {"RE", 2, 1, rw, kNoReceiver},
      {"TE", 3, 1, rw},
      {"IDLEIE", 4, 1, rw, kNoInterrupts},
      {"RXNEIE", 5, 1, rw, kNoInterrupts},
      {"TCIE", 6, 1, rw, kNoInterrupts},
      {"TXEIE", 7, 1, rw, kNoInterrupts},
      {"PEIE", 8, 1, rw, kNoInterrupts},
      {"PS", 9, 1, rw},
      {"PCE", 10, 1, rw, "parity is not modelled (the frame length is)"},
      {"WAKE", 11, 1, rw, kNoReceiver},
      {"M", 12, 1, rw},
      {"UE", 13, 1, rw}}},
    {"CR2",
     0x10,
     0x00000000,
     {{"ADD", 0, 4, rw, kNoReceiver},
      {"LBDL", 5, 1, rw, kNoMode},
      {"LBDIE", 6, 1, rw, kNoInterrupts},
      {"LBCL", 8, 1, rw, kNoMode},
      {"CPHA", 9, 1, rw, kNoMode},
      {"CPOL", 10, 1, rw, kNoMode},
      {"CLKEN", 11, 1, rw, kNoMode},
      {"STOP", 12, 2, rw},
      {"LINEN", 14, 1, rw, kNoMode}}},
    {"CR3",
     0x14,
     0x00000000,
     {{"EIE", 0, 1, rw, kNoInterrupts},
      {"IREN", 1, 1, rw, kNoMode},
      {"IRLP", 2, 1, rw, kNoMode},
      {"HDSEL", 3, 1, rw, kNoMode},
      {"NACK", 4, 1, rw, kNoMode},
      {"SCEN", 5, 1, rw, kNoMode},
      {"DMAR", 6, 1, rw, kNoDma},
      {"DMAT", 7, 1, rw, kNoDma},
      {"RTSE", 8, 1, rw, kNoMode},
      {"CTSE", 9, 1, rw, kNoMode},
      {"CTSIE", 10, 1, rw, kNoInterrupts}}},
    {"GTPR", 0x18, 0x00000000, {{"PSC", 0, 8, rw, kNoMode}, {"GT", 8, 8, rw, kNoMode}}},
};

static_assert(field_mask(kTable, Usart::SR, "TXE") == Usart::kSrTxe);
static_assert(field_mask(kTable, Usart::SR, "TC") == Usart::kSrTc);
static_assert(field_mask(kTable, Usart::SR, "RXNE") == Usart::kSrRxne);
static_assert(field_mask(kTable, Usart::CR1, "TE") == Usart::kCr1Te);
static_assert(field_mask(kTable, Usart::CR1, "UE") == Usart::kCr1Ue);
static_assert(field_mask(kTable, Usart::CR1, "M") == Usart::kCr1M);
static_assert(field_mask(kTable, Usart::CR2, "STOP") == Usart::kCr2Stop);
}  // namespace

const std::span<const Register> Usart::kRegisters{kTable};

Usart::Usart(std::string name, std::uint32_t base, Scheduler& time, Diagnostics& diag)
    : RegisterBlock(std::move(name), base, 0x400, kTable, diag), time_(time), diag_(diag) {
    regs_.on_read(SR, [this](std::uint32_t value) {
        // The first half of TC's clearing sequence: an SR read, then a DR write.
        if (value & kSrTc) tc_armed_ = true;
        return value;
    });
    regs_.on_write(DR, [this](std::uint32_t value, std::uint32_t) { write_dr(value); });
    regs_.on_write(
        CR1, [this](std::uint32_t, std::uint32_t before) { enable_changed((before & kCr1Ue) && (before & kCr1Te)); });
    reset_state();
}

void Usart::reset_state() {
    time_.cancel(frame_event_);
    frame_event_ = 0;
    tdr_full_ = false;
    shift_ = Shift::Idle;
    tc_armed_ = false;
}

Cycles Usart::frame_cycles() const {
    const Cycles data_bits = regs_.any(CR1, kCr1M) ? 9 : 8;
    // STOP field: 1, 0.5, 2 or 1.5 stop bits; count in half bits.
    static constexpr Cycles kStopHalves[4] = {2, 1, 4, 3};
    const Cycles halves = 2 * (1 + data_bits) + kStopHalves[(regs_.get(CR2) & kCr2Stop) >> 12];
    return regs_.get(BRR) * halves / 2;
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
}

void Usart::enable_changed(bool was_enabled) {
    const bool now_enabled = transmitting_enabled();
    if (now_enabled && !was_enabled && shift_ == Shift::Idle) {
        // Enabling the transmitter sends an idle frame before the first data.
        if (regs_.get(BRR) == 0) {
            diag_.once(name() + "-brr0", name() + ": transmitter enabled with BRR 0: nothing is sent");
            return;
        }
        shift_ = Shift::IdleFrame;
        frame_event_ = time_.after(frame_cycles(), [this] { frame_done(); });
    }
    // Disabling lets the frame in flight finish: frame_done checks again.
}

void Usart::start_next_frame() {
    if (regs_.get(BRR) == 0) {
        diag_.once(name() + "-brr0", name() + ": transmitter enabled with BRR 0: nothing is sent");
        return;
    }
    shift_byte_ = tdr_;
    frame_start_ = time_.now();
    frame_bit_ = regs_.get(BRR);
    tdr_full_ = false;
    shift_ = Shift::Data;
    regs_.set_bits(SR, kSrTxe);
    frame_event_ = time_.after(frame_cycles(), [this] { frame_done(); });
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
}

// Start bit, the data bits least significant first, then the line stays
// high for the stop bits and until the next start bit. With M=1 the ninth
// data bit is drawn low: this model keeps eight bits of DR.
void Usart::describe_frame() {
    const unsigned data_bits = regs_.any(CR1, kCr1M) ? 9 : 8;
    bool high = false;
    tx_line_.emit(false, frame_start_);
    for (unsigned i = 0; i < data_bits; ++i) {
        const bool bit = i < 8 && ((shift_byte_ >> i) & 1u);
        if (bit != high) tx_line_.emit(bit, frame_start_ + (1 + i) * frame_bit_);
        high = bit;
    }
    if (!high) tx_line_.emit(true, frame_start_ + (1 + data_bits) * frame_bit_);
}

std::optional<std::uint32_t> Usart::repeat_read(std::uint32_t offset) const {
    if (offset == SR) return peek(SR);
    return std::nullopt;
}

}  // namespace tw
