// What the console has shown, kept for the tests and the reports without
// growing for ever: the most recent bytes with their board times, plus a
// count of every byte the run has sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "time/scheduler.h"

namespace tw {

struct ConsoleByte {
    std::uint8_t byte;
    Cycles time;  // when its stop bit went out
};

class ConsoleLog {
public:
    // Keeps at least the last `keep` bytes and never more than twice that
    // (the oldest half goes in one move, so appending stays cheap).
    static constexpr std::size_t kDefaultKeep = std::size_t{1} << 16;

    explicit ConsoleLog(std::size_t keep = kDefaultKeep) : keep_(keep == 0 ? 1 : keep) {}

    void append(std::uint8_t byte, Cycles time);

    // The bytes kept, oldest first.
    const std::vector<ConsoleByte>& bytes() const { return kept_; }
    std::string text() const;
    // Every byte sent since power-up, and those no longer kept.
    std::uint64_t total() const { return dropped_ + kept_.size(); }
    std::uint64_t dropped() const { return dropped_; }

private:
    std::size_t keep_;
    std::vector<ConsoleByte> kept_;
    std::uint64_t dropped_ = 0;
};

}  // namespace tw
