// What the host sends to the console: bytes for the console USART's RX pin,
// put on the line one frame after another in the order given, as a serial
// port matched to the firmware's settings sends them (the USART's own bit
// time and frame format at each frame's start: Usart::receive_frame). Each
// byte has the earliest board time it may start; it starts then, or when the
// frame before it has left the line, whichever is later.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "periph/usart.h"
#include "time/scheduler.h"

namespace tw {

class ConsoleInput {
public:
    ConsoleInput(Scheduler& time, Usart& usart) : time_(time), usart_(usart) {}
    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;

    // Queues `bytes` behind those waiting: byte k (from 0) no sooner than
    // `from` + k * `gap`, and none before `floor` (the board time they came
    // at; now, if that has passed).
    void send(std::span<const std::uint8_t> bytes, Cycles from, Cycles gap = 0, Cycles floor = 0);
    // Bytes queued and not yet on the line.
    std::size_t waiting() const { return waiting_; }
    // Bytes whose frame has started on the line.
    std::uint64_t started() const { return started_; }

private:
    struct Chunk {
        std::vector<std::uint8_t> bytes;
        Cycles from, gap, floor;
        std::size_t next = 0;
    };
    void schedule();
    void start_next();

    Scheduler& time_;
    Usart& usart_;
    std::deque<Chunk> chunks_;
    std::size_t waiting_ = 0;
    std::uint64_t started_ = 0;
    Scheduler::EventId event_ = 0;
};

}  // namespace tw
