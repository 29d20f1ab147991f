// A USART's transmitter: data register, shift register and the frame timing
// that BRR gives at the 8 MHz bus clock (16-times oversampling: one bit lasts
// BRR bus cycles). The receiver, parity, synchronous, LIN, smartcard and IrDA
// modes, interrupts and DMA are not modelled: setting them is reported once.
#pragma once

#include <cstdint>
#include <functional>

#include "core/diagnostics.h"
#include "core/observers.h"
#include "core/registers.h"
#include "time/scheduler.h"

namespace tw {

class Usart : public RegisterBlock {
public:
    enum Offset : std::uint32_t { SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14, GTPR = 0x18 };
    static constexpr std::uint32_t kSrRxne = 1u << 5, kSrTc = 1u << 6, kSrTxe = 1u << 7;
    static constexpr std::uint32_t kCr1Re = 1u << 2, kCr1Te = 1u << 3, kCr1M = 1u << 12, kCr1Ue = 1u << 13;
    static constexpr std::uint32_t kCr2Stop = 3u << 12;

    // The registers as the reference manual lists them.
    static const std::span<const Register> kRegisters;

    Usart(std::string name, std::uint32_t base, Scheduler& time, Diagnostics& diag);

    // Each byte, with its time, when its stop bit has gone out on the TX
    // pin (a frame whose pin does not carry TX reaches nobody).
    Signal<std::uint8_t, Cycles>& sent() { return sent_; }
    // Whether the TX signal reaches its pin (pin configuration and remap),
    // as whoever routes the pins says at each change; it does until told
    // otherwise.
    void set_tx_routed(bool routed) { tx_routed_ = routed; }

    // The TX line's changes (high is idle and stop, low the start bit), each
    // frame's told when its stop bit has gone out; listened to only for a
    // recording, as working out the bits costs time.
    Signal<bool, Cycles>& tx_line() { return tx_line_; }
    // The TX line's changes are all told up to this time: now, or just
    // before the frame in flight, whose edges come when it ends.
    Cycles tx_line_settled() const {
        if (shift_ != Shift::Data) return time_.now();
        return frame_start_ == 0 ? 0 : frame_start_ - 1;
    }

    // SR again: its value until the next frame event or write; a repeat
    // leaves TC's clearing sequence as the first read armed it.
    std::optional<std::uint32_t> repeat_read(std::uint32_t offset) const override;

    // Length of one frame at the current settings, in bus cycles.
    Cycles frame_cycles() const;

private:
    void reset_state() override;
    bool transmitting_enabled() const { return regs_.any(CR1, kCr1Ue) && regs_.any(CR1, kCr1Te); }
    void write_dr(std::uint32_t value);
    void start_next_frame();
    void frame_done();
    void describe_frame();
    void enable_changed(bool was_enabled);

    Scheduler& time_;
    Diagnostics& diag_;
    Signal<std::uint8_t, Cycles> sent_;
    bool tx_routed_ = true;
    Signal<bool, Cycles> tx_line_;

    bool tdr_full_ = false;
    std::uint8_t tdr_ = 0;
    enum class Shift { Idle, Data, IdleFrame } shift_ = Shift::Idle;
    std::uint8_t shift_byte_ = 0;
    Cycles frame_start_ = 0, frame_bit_ = 0;  // the frame in flight, for its edges
    Scheduler::EventId frame_event_ = 0;
    bool tc_armed_ = false;  // SR read with TC set: the next DR write clears TC
};

}  // namespace tw
