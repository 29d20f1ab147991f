#include "time/wall_pacer.h"

#include <thread>

namespace tw {

std::chrono::nanoseconds WallPacer::offset(Cycles board_now) const {
    constexpr Cycles kNanosPerSecond = 1'000'000'000;
    const Cycles elapsed = board_now > board_start_ ? board_now - board_start_ : 0;
    // Whole seconds times 1e9 overflows the nanosecond count only after 292
    // years; the remainder is below hz_, so remainder * 1e9 fits 64 bits for
    // any clock under 18 GHz.
    const Cycles whole = elapsed / hz_;
    const Cycles rest = elapsed % hz_;
    const Cycles nanos = whole * kNanosPerSecond + rest * kNanosPerSecond / hz_;
    return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(nanos));
}

void WallPacer::wait_for(Cycles board_now) const {
    std::this_thread::sleep_until(deadline(board_now));
}

}  // namespace tw
