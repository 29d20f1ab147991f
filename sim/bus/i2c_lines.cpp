#include "bus/i2c_lines.h"

#include <algorithm>

namespace tw {

I2cLines::Driver I2cLines::add_driver(std::string name) {
    drivers_.push_back({std::move(name), {}});
    return static_cast<Driver>(drivers_.size() - 1);
}

int I2cLines::add_listener(Listener listener) {
    const int handle = next_listener_++;
    listeners_.emplace(handle, std::move(listener));
    return handle;
}

void I2cLines::remove_listener(int handle) {
    listeners_.erase(handle);
}

void I2cLines::drive(Driver driver, I2cLine line, bool pull_low, Cycles when) {
    // A change told after its time was settled (a listener that came in the
    // middle of a byte) takes effect at the settled time, so that the
    // listeners always hear the changes in time order.
    pending_.emplace(std::max(when, settled_), Change{driver, line, pull_low});
}

void I2cLines::clock(Driver driver, const I2cBitClock& c, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i) {
        drive(driver, I2cLine::Scl, true, c.bit(i));
        drive(driver, I2cLine::Scl, false, c.rise(i));
    }
    drive(driver, I2cLine::Scl, true, c.bit(bits));
}

void I2cLines::send_byte(Driver driver, const I2cBitClock& c, unsigned first_bit, std::uint8_t byte) {
    for (unsigned i = 0; i < 8; ++i) {
        const bool one = (byte >> (7 - i)) & 1u;
        drive(driver, I2cLine::Sda, !one, c.data(first_bit + i));
    }
}

void I2cLines::acknowledge(Driver driver, const I2cBitClock& c, unsigned bit, bool ack) {
    drive(driver, I2cLine::Sda, ack, c.data(bit));
    drive(driver, I2cLine::Sda, false, c.data(bit + 1));
}

void I2cLines::release(Driver driver, Cycles when) {
    drive(driver, I2cLine::Scl, false, when);
    drive(driver, I2cLine::Sda, false, when);
}

void I2cLines::begin_activity(Cycles start) {
    if (activity_open_) return;
    activity_open_ = true;
    activity_start_ = start;
}

void I2cLines::end_activity() {
    activity_open_ = false;
}

Cycles I2cLines::catch_up() {
    // The activity under way may still tell a change at its very start.
    Cycles until = time_.now();
    if (activity_open_ && activity_start_ <= until) until = activity_start_ == 0 ? 0 : activity_start_ - 1;
    settle(until);
    return settled_;
}

void I2cLines::settle(Cycles until) {
    while (!pending_.empty() && pending_.begin()->first <= until) {
        const Cycles when = pending_.begin()->first;
        // All changes of one instant first, then the lines: a hand-over
        // between two drivers at the same time is no glitch.
        while (!pending_.empty() && pending_.begin()->first == when) {
            const Change& c = pending_.begin()->second;
            drivers_.at(c.driver).low[index(c.line)] = c.pull_low;
            pending_.erase(pending_.begin());
        }
        for (const I2cLine line : {I2cLine::Scl, I2cLine::Sda}) {
            const bool now_high = std::none_of(drivers_.begin(), drivers_.end(),
                                               [line](const DriverState& d) { return d.low[index(line)]; });
            if (now_high == level_[index(line)]) continue;
            level_[index(line)] = now_high;
            for (const auto& [handle, listener] : listeners_) listener(line, now_high, when);
        }
    }
    settled_ = std::max(settled_, until);
}

}  // namespace tw
