#include "bus/i2c_lines.h"

#include <algorithm>
#include <stdexcept>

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

void I2cLines::hold(Driver driver, I2cLine line, bool pull_low) {
    bool& held_by_driver = drivers_.at(driver).held[index(line)];
    if (held_by_driver == pull_low) return;
    unsigned& holding = holding_[index(line)];
    const bool was_low = holding != 0;
    // Against the line as it is this instant: the master's level may change
    // within a byte without telling anyone.
    const bool before = level(line);
    held_by_driver = pull_low;
    holding = pull_low ? holding + 1 : holding - 1;
    if (recording()) drive(driver, line, pull_low, time_.now());
    // Only a byte under way looks back; otherwise the level now is enough.
    if (!activity_open_) forget_before(time_.now());
    const bool held_changed = (holding != 0) != was_low;
    if (held_changed) held_history_.push_back({time_.now(), line, holding != 0});
    const bool after = level(line);
    const auto watchers = watchers_;
    if (after != before) {
        told_[index(line)] = after;
        for (I2cLineWatcher* w : watchers) w->on_line(line, after, time_.now());
    }
    if (held_changed)
        for (I2cLineWatcher* w : watchers) w->on_held(line, holding != 0, time_.now());
}

bool I2cLines::held_low_at(I2cLine line, Cycles when) const {
    for (auto it = held_history_.rbegin(); it != held_history_.rend(); ++it)
        if (it->line == line && it->when <= when) return it->low;
    // Nothing remembered before `when`: the level then is the one before
    // the first remembered change, or the level now when there is none.
    for (const HeldChange& c : held_history_)
        if (c.line == line) return !c.low;
    return held_low(line);
}

Cycles I2cLines::held_low_for(I2cLine line, Cycles from, Cycles to) const {
    if (to <= from) return 0;
    Cycles total = 0;
    bool low = held_low_at(line, from);
    Cycles since = from;
    for (const HeldChange& c : held_history_) {
        if (c.line != line || c.when <= from) continue;
        if (c.when >= to) break;
        if (low) total += c.when - since;
        low = c.low;
        since = c.when;
    }
    if (low) total += to - since;
    return total;
}

Cycles I2cLines::held_low_from(I2cLine line, Cycles from) const {
    if (held_low_at(line, from)) return from;
    for (const HeldChange& c : held_history_)
        if (c.line == line && c.when > from && c.low) return c.when;
    return kNever;
}

bool I2cLines::held_since(Cycles when) const {
    if (holding_[0] != 0 || holding_[1] != 0) return true;
    return !held_history_.empty() && held_history_.back().when >= when;
}

void I2cLines::forget_before(Cycles when) {
    // Keep what came after `when` and, per line, the last change before it
    // when that one held the line low: a line let go by then reads as the
    // level before its next change, or as now.
    std::array<bool, 2> seen{};
    std::vector<HeldChange> kept;
    for (auto it = held_history_.rbegin(); it != held_history_.rend(); ++it) {
        if (it->when > when) {
            kept.push_back(*it);
        } else if (!seen[index(it->line)]) {
            seen[index(it->line)] = true;
            if (it->low) kept.push_back(*it);
        }
    }
    held_history_.assign(kept.rbegin(), kept.rend());
}

void I2cLines::set_master_level(LevelSource source) {
    if (source && master_level_) throw std::logic_error("the I2C lines have a master already");
    master_level_ = std::move(source);
}

bool I2cLines::level(I2cLine line) const {
    if (held_low(line)) return false;
    return !(master_level_ && master_level_(line));
}

void I2cLines::master_changed() {
    tell_watchers();
}

void I2cLines::clocked(unsigned count) {
    if (count == 0) return;
    each_watcher([&](I2cLineWatcher* w) { w->on_clocks(count, time_.now()); });
    tell_watchers();
}

void I2cLines::add_watcher(I2cLineWatcher* watcher) {
    const bool last_answers = answering_ && !watchers_.empty() && watchers_.back() == answering_;
    watchers_.insert(last_answers ? watchers_.end() - 1 : watchers_.end(), watcher);
}

void I2cLines::add_answering_watcher(I2cLineWatcher* watcher) {
    answering_ = watcher;
    watchers_.push_back(watcher);
}

void I2cLines::remove_watcher(I2cLineWatcher* watcher) {
    std::erase(watchers_, watcher);
    if (answering_ == watcher) answering_ = nullptr;
}

void I2cLines::tell_watchers() {
    // SCL first: a STOP or START is SDA changing while SCL stays high.
    for (const I2cLine line : {I2cLine::Scl, I2cLine::Sda}) {
        const bool now_high = level(line);
        if (now_high == told_[index(line)]) continue;
        told_[index(line)] = now_high;
        each_watcher([&](I2cLineWatcher* w) { w->on_line(line, now_high, time_.now()); });
    }
}

}  // namespace tw
