// A USART's transmitter: data register, shift register and the frame timing
// that BRR gives at the 8 MHz bus clock (16-times oversampling: one bit lasts
// BRR bus cycles). The receiver, parity, synchronous, LIN, smartcard and IrDA
// modes, interrupts and DMA are not modelled: setting them is reported once.
#pragma once

#include <cstdint>
#include <functional>

#include "core/diagnostics.h"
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

    // Receives each byte when its stop bit has gone out on the TX line.
    using Sink = std::function<void(std::uint8_t byte, Cycles when)>;
    void set_sink(Sink sink) { sink_ = std::move(sink); }
    // Whether the TX signal reaches its pin (pin configuration and remap).
    void set_tx_routed(std::function<bool()> routed) { tx_routed_ = std::move(routed); }

    // Length of one frame at the current settings, in bus cycles.
    Cycles frame_cycles() const;

private:
    void reset_state() override;
    bool transmitting_enabled() const { return regs_.any(CR1, kCr1Ue) && regs_.any(CR1, kCr1Te); }
    void write_dr(std::uint32_t value);
    void start_next_frame();
    void frame_done();
    void enable_changed(bool was_enabled);

    Scheduler& time_;
    Diagnostics& diag_;
    Sink sink_;
    std::function<bool()> tx_routed_;

    bool tdr_full_ = false;
    std::uint8_t tdr_ = 0;
    enum class Shift { Idle, Data, IdleFrame } shift_ = Shift::Idle;
    std::uint8_t shift_byte_ = 0;
    Scheduler::EventId frame_event_ = 0;
    bool tc_armed_ = false;  // SR read with TC set: the next DR write clears TC
};

}  // namespace tw
