/*
 * Feeds queued chunks to the USART a byte at a time through one pending scheduler event: sending
 * arms it, and its firing starts a frame and arms the next.
 */
#include "board/console_input.h"

#include <algorithm>

namespace tw {

void ConsoleInput::send(std::span<const std::uint8_t> bytes, Cycles from, Cycles gap, Cycles floor) {
    // start_next() reads from the front chunk unchecked, so an empty one must not be queued.
    if (bytes.empty()) return;
    chunks_.push_back({std::vector<std::uint8_t>(bytes.begin(), bytes.end()), from, gap, floor});
    waiting_ += bytes.size();
    schedule();
}

void ConsoleInput::schedule() {
    if (event_ || chunks_.empty()) return;
    const Chunk& c = chunks_.front();
    const Cycles due = std::max({c.from + c.next * c.gap, c.floor, usart_.rx_line_free_at(), time_.now()});
    event_ = time_.at(due, [this] { start_next(); });
}

void ConsoleInput::start_next() {
    event_ = 0;
    Chunk& c = chunks_.front();
    const std::uint8_t byte = c.bytes[c.next++];
    if (c.next == c.bytes.size()) chunks_.pop_front();
    --waiting_;
    ++started_;
    usart_.receive_frame(byte);
    schedule();
}

}  // namespace tw
