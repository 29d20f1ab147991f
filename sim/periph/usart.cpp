#include "periph/usart.h"

namespace tw {

Usart::Usart(std::string name, std::uint32_t base, Scheduler& time, Diagnostics& diag)
    : Peripheral(std::move(name), base, 0x400), time_(time), diag_(diag) {
    reset();
}

void Usart::reset() {
    time_.cancel(frame_event_);
    frame_event_ = 0;
    sr_ = kSrTxe | kSrTc;
    brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
    tdr_full_ = false;
    shift_ = Shift::Idle;
    last_sr_read_ = 0xFFFFFFFFu;
    tc_armed_ = false;
}

Cycles Usart::frame_cycles() const {
    const Cycles data_bits = (cr1_ & kCr1M) ? 9 : 8;
    // STOP field: 1, 0.5, 2 or 1.5 stop bits; count in half bits.
    static constexpr Cycles kStopHalves[4] = {2, 1, 4, 3};
    const Cycles halves = 2 * (1 + data_bits) + kStopHalves[(cr2_ >> 12) & 3u];
    return brr_ * halves / 2;
}

std::uint32_t Usart::read(std::uint32_t offset) {
    switch (offset) {
        case SR: {
            // A poll that finds nothing new cannot succeed before the frame
            // in flight ends: let the time go by at once.
            if (sr_ == last_sr_read_ && time_.pending(frame_event_)) time_.advance_to(time_.due(frame_event_));
            last_sr_read_ = sr_;
            if (sr_ & kSrTc) tc_armed_ = true;
            return sr_;
        }
        case DR: return 0;  // receiver not modelled
        case BRR: return brr_;
        case CR1: return cr1_;
        case CR2: return cr2_;
        case CR3: return cr3_;
        case GTPR: return gtpr_;
        default:
            diag_.once(name() + "-read-" + std::to_string(offset), name() + ": read of reserved offset " + std::to_string(offset));
            return 0;
    }
}

std::uint32_t Usart::peek(std::uint32_t offset) const {
    switch (offset) {
        case SR: return sr_;
        case BRR: return brr_;
        case CR1: return cr1_;
        case CR2: return cr2_;
        case CR3: return cr3_;
        case GTPR: return gtpr_;
        default: return 0;  // DR: the receiver is not modelled
    }
}

void Usart::write(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
        case SR:
            // TC, RXNE, LBD and CTS clear by writing 0; the rest is read-only.
            sr_ &= value | ~(kSrTc | kSrRxne | (1u << 8) | (1u << 9));
            break;
        case DR:
            if (tc_armed_) sr_ &= ~kSrTc;
            tc_armed_ = false;
            if (!transmitting_enabled())
                diag_.once(name() + "-dr-disabled", name() + ": DR written while the transmitter is disabled (UE and TE must be set)");
            if (tdr_full_) diag_.once(name() + "-overrun", name() + ": DR written while TXE was clear: the waiting byte is lost");
            tdr_ = static_cast<std::uint8_t>(value);
            tdr_full_ = true;
            sr_ &= ~(kSrTxe | kSrTc);
            if (transmitting_enabled() && shift_ == Shift::Idle) start_next_frame();
            break;
        case BRR: brr_ = value & 0xFFFFu; break;
        case CR1: {
            const bool was = transmitting_enabled();
            if ((value & kCr1Re) && !(cr1_ & kCr1Re))
                diag_.once(name() + "-rx", name() + ": the receiver is not modelled");
            cr1_ = value & 0x3FFFu;
            enable_changed(was);
            break;
        }
        case CR2: cr2_ = value & 0x7F7Fu; break;
        case CR3: cr3_ = value & 0x07FFu; break;
        case GTPR: gtpr_ = value & 0xFFFFu; break;
        default:
            diag_.once(name() + "-write-" + std::to_string(offset), name() + ": write to reserved offset " + std::to_string(offset));
    }
}

void Usart::enable_changed(bool was_enabled) {
    const bool now_enabled = transmitting_enabled();
    if (now_enabled && !was_enabled && shift_ == Shift::Idle) {
        // Enabling the transmitter sends an idle frame before the first data.
        if (brr_ == 0) {
            diag_.once(name() + "-brr0", name() + ": transmitter enabled with BRR 0: nothing is sent");
            return;
        }
        shift_ = Shift::IdleFrame;
        frame_event_ = time_.after(frame_cycles(), [this] { frame_done(); });
    }
    // Disabling lets the frame in flight finish: frame_done checks again.
}

void Usart::start_next_frame() {
    if (brr_ == 0) {
        diag_.once(name() + "-brr0", name() + ": transmitter enabled with BRR 0: nothing is sent");
        return;
    }
    shift_byte_ = tdr_;
    frame_start_ = time_.now();
    frame_bit_ = brr_;
    tdr_full_ = false;
    shift_ = Shift::Data;
    sr_ |= kSrTxe;
    frame_event_ = time_.after(frame_cycles(), [this] { frame_done(); });
}

void Usart::frame_done() {
    frame_event_ = 0;
    if (shift_ == Shift::Data) {
        if (!tx_routed_ || tx_routed_()) {
            if (tx_line_) describe_frame();
            if (sink_) sink_(shift_byte_, time_.now());
        } else {
            diag_.once(name() + "-unrouted", name() + ": a frame went out while the TX pin is not set up for it: the byte is lost");
        }
    }
    shift_ = Shift::Idle;
    if (tdr_full_ && transmitting_enabled()) start_next_frame();
    else if (!tdr_full_) sr_ |= kSrTc;
}

// Start bit, the data bits least significant first, then the line stays
// high for the stop bits and until the next start bit. With M=1 the ninth
// data bit is drawn low: this model keeps eight bits of DR.
void Usart::describe_frame() const {
    const unsigned data_bits = (cr1_ & kCr1M) ? 9 : 8;
    bool high = false;
    tx_line_(false, frame_start_);
    for (unsigned i = 0; i < data_bits; ++i) {
        const bool bit = i < 8 && ((shift_byte_ >> i) & 1u);
        if (bit != high) tx_line_(bit, frame_start_ + (1 + i) * frame_bit_);
        high = bit;
    }
    if (!high) tx_line_(true, frame_start_ + (1 + data_bits) * frame_bit_);
}

}  // namespace tw
