// A USART in asynchronous mode: the transmitter (data register, shift
// register, the frame timing BRR gives: one bit lasts BRR cycles of its bus
// clock, set_bus_clock, at 16-times oversampling), the receiver (a frame driven onto the RX pin from
// outside, taken into DR at its stop bit, with RXNE, ORE and IDLE), and the
// interrupt request line with its enables. Parity, synchronous, LIN,
// smartcard, IrDA, hardware flow control, mute mode and DMA are not
// modelled: setting them is reported once.
#pragma once

#include <cstdint>
#include <functional>

#include "core/diagnostics.h"
#include "core/interrupt_line.h"
#include "core/observers.h"
#include "core/registers.h"
#include "time/scheduler.h"

namespace tw {

class Usart : public RegisterBlock {
public:
    enum Offset : std::uint32_t { SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14, GTPR = 0x18 };
    static constexpr std::uint32_t kSrPe = 1u << 0, kSrOre = 1u << 3, kSrIdle = 1u << 4, kSrRxne = 1u << 5,
                                   kSrTc = 1u << 6, kSrTxe = 1u << 7;
    static constexpr std::uint32_t kCr1Re = 1u << 2, kCr1Te = 1u << 3, kCr1Idleie = 1u << 4, kCr1Rxneie = 1u << 5,
                                   kCr1Tcie = 1u << 6, kCr1Txeie = 1u << 7, kCr1Peie = 1u << 8, kCr1M = 1u << 12,
                                   kCr1Ue = 1u << 13;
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
        return frame_start_ == 0 ? 0 : cycle_of(frame_start_ - 1);
    }

    // A frame carrying `byte` on the RX pin from now, sent at the bit time
    // and frame format the USART is set to (as a serial port matched to it
    // sends: start bit, the data bits, the stop bits). The receiver takes it
    // if UE and RE are set at its start bit and still at its stop bit.
    // Returns how long the frame keeps the line; 0 when BRR is 0 and no
    // frame can be timed (the byte is lost). A frame still on the line is a
    // caller's mistake (std::logic_error).
    Cycles receive_frame(std::uint8_t byte);
    // Whether the RX input is on the pin the frames are driven onto (AFIO's
    // remap), as whoever routes the pins says; it is until told otherwise.
    void set_rx_routed(bool routed) { rx_routed_ = routed; }
    // When the RX line is free for the next frame.
    Cycles rx_line_free_at() const { return cycle_after(rx_end_); }
    // The RX line's changes, each frame's told when it has gone by, as for TX.
    Signal<bool, Cycles>& rx_line() { return rx_line_; }
    // The same changes each told at its instant (start bit low, the data
    // bits, the stop bit high; idle high), for whoever carries the line to
    // the pin: one scheduled event per change, only while someone listens.
    Signal<bool>& rx_level() { return rx_level_; }
    Cycles rx_line_settled() const {
        if (time_.now_fine() >= rx_end_) return time_.now();
        return rx_start_ == 0 ? 0 : cycle_of(rx_start_ - 1);
    }

    // SR again: its value until the next frame event or write; a repeat
    // leaves the clearing sequences as the first read armed them.
    std::optional<std::uint32_t> repeat_read(std::uint32_t offset) const override;
    std::uint32_t peek(std::uint32_t offset) const override;
    InterruptLine* interrupt_line(unsigned index) override { return index == 0 ? &irq_ : nullptr; }

    // Length of one bit and of one frame at the current settings, in bus cycles.
    Cycles bit_cycles() const { return regs_.get(BRR); }
    Cycles frame_cycles() const;
    // One cycle of the bus clock (PCLK1 or PCLK2), in fine steps of board
    // time: the frames from the next one on take their time from it.
    void set_bus_clock(Fine period) { bus_period_ = period; }

private:
    void reset_state() override;
    bool transmitting_enabled() const { return regs_.any(CR1, kCr1Ue) && regs_.any(CR1, kCr1Te); }
    bool receiving_enabled() const { return regs_.any(CR1, kCr1Ue) && regs_.any(CR1, kCr1Re); }
    void write_dr(std::uint32_t value);
    std::uint32_t read_dr();
    void start_next_frame();
    void frame_done();
    void describe_frame();
    void enable_changed(std::uint32_t before);
    void rx_sampled();
    void rx_ended();
    void watch_idle();
    void describe_rx_frame();
    // The level of bit `k` of the frame on the RX line (0 the start bit).
    bool rx_bit_level(unsigned k) const;
    // The next change of the RX line after bit `k` begins, as an event.
    void schedule_rx_edge(unsigned k);
    // The interrupt request: any flag whose enable is set.
    void update_interrupt();

    Scheduler& time_;
    Diagnostics& diag_;
    Signal<std::uint8_t, Cycles> sent_;
    bool tx_routed_ = true;
    Signal<bool, Cycles> tx_line_;
    InterruptLine irq_;

    bool tdr_full_ = false;
    std::uint8_t tdr_ = 0;
    enum class Shift { Idle, Data, IdleFrame } shift_ = Shift::Idle;
    std::uint8_t shift_byte_ = 0;
    Fine frame_start_ = 0, frame_bit_ = 0;  // the frame in flight, for its edges
    Fine bus_period_ = kFinePerCycle;
    Scheduler::EventId frame_event_ = 0;
    bool tc_armed_ = false;  // SR read with TC set: the next DR write clears TC

    // The receiver.
    std::uint8_t rdr_ = 0;
    Signal<bool, Cycles> rx_line_;
    Signal<bool> rx_level_;
    Scheduler::EventId rx_edge_event_ = 0;
    std::uint8_t rx_byte_ = 0;
    Fine rx_start_ = 0, rx_end_ = 0, rx_bit_ = 0;  // the frame on the RX line
    unsigned rx_data_bits_ = 8;
    bool rx_taking_ = false;  // the receiver saw this frame's start bit
    bool rx_routed_ = true;
    bool rx_sample_done_ = true;  // the frame's stop bit has been sampled
    Scheduler::EventId rx_event_ = 0, idle_event_ = 0;
    bool idle_armed_ = false;     // an idle frame now sets IDLE (once per frame received)
    std::uint32_t sr_armed_ = 0;  // ORE and IDLE seen by an SR read: the next DR read clears them
};

}  // namespace tw
