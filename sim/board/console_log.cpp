/*
 * Stores console bytes in a bounded buffer and turns those still held into text.
 */
#include "board/console_log.h"

#include <iterator>

namespace tw {

void ConsoleLog::append(std::uint8_t byte, Cycles time) {
    // With keep_ at 4, the ninth byte drops the oldest four, leaving five.
    if (kept_.size() >= 2 * keep_) {
        const std::size_t drop = kept_.size() - keep_;
        kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
        dropped_ += drop;
    }
    kept_.push_back({byte, time});
}

std::string ConsoleLog::text() const {
    std::string out;
    out.reserve(kept_.size());
    for (const auto& b : kept_) out.push_back(static_cast<char>(b.byte));
    return out;
}

}  // namespace tw
