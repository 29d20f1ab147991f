/*
 * Counts, per line, the connected drivers pulling it low, and queues a notice whenever the
 * resulting level changes. Both hold and connect go through apply, which updates the count and
 * starts tell_all. A callback that drives a line while a change is being told only adds to the
 * queue, which the outer tell_all drains in order, so level can run ahead of told.
 */
#include "bus/i2c_lines.h"

#include <algorithm>

namespace tw {

I2cLines::Driver I2cLines::add_driver(std::string name) {
    drivers_.push_back({std::move(name), {}, true});
    return static_cast<Driver>(drivers_.size() - 1);
}

void I2cLines::hold(Driver driver, I2cLine line, bool pull_low) {
    DriverState& d = drivers_.at(driver);
    bool& low = d.low[index(line)];
    // A repeated request stops here, so a driver counts at most once per line in pulling_.
    if (low == pull_low) return;
    low = pull_low;
    // The wish is stored even while disconnected, so that connect can put it on the lines later.
    if (d.connected) apply(line, !pull_low, pull_low);
}

void I2cLines::connect(Driver driver, bool connected) {
    DriverState& d = drivers_.at(driver);
    if (d.connected == connected) return;
    d.connected = connected;
    for (const I2cLine line : {I2cLine::Scl, I2cLine::Sda})
        if (d.low[index(line)]) apply(line, !connected, connected);
}

void I2cLines::apply(I2cLine line, bool was_pulling, bool pulls) {
    if (was_pulling == pulls) return;
    const bool before = level(line);
    unsigned& n = pulling_[index(line)];
    n = pulls ? n + 1 : n - 1;
    // With two drivers pulling, one letting go takes the count from 2 to 1 and nobody is told;
    // from 1 to 0 the line rises.
    if (level(line) == before) return;
    untold_.push_back({line, level(line)});
    tell_all();
}

void I2cLines::tell_all() {
    if (telling_) return;  // the change being told goes first
    telling_ = true;
    while (!untold_.empty()) {
        const Change c = untold_.front();
        untold_.pop_front();
        told_[index(c.line)] = c.high;
        const Cycles now = time_.now();
        for (const auto& [handle, listener] : listeners_) listener(c.line, c.high, now);
        // A watcher may come or go while the others are told: each one there
        // as the change is told hears it.
        // (A bus has a few; more take a copy on the heap.)
        constexpr std::size_t kInPlace = 8;
        std::array<I2cLineWatcher*, kInPlace> in_place{};
        std::vector<I2cLineWatcher*> on_heap;
        // The count is fixed with the copy, so a watcher added by another during this loop first
        // hears the next change.
        const std::size_t n = watchers_.size();
        I2cLineWatcher* const* now_there = in_place.data();
        if (n <= kInPlace) {
            std::copy(watchers_.begin(), watchers_.end(), in_place.begin());
        } else {
            on_heap = watchers_;
            now_there = on_heap.data();
        }
        const unsigned generation = generation_;
        for (std::size_t i = 0; i < n; ++i) {
            I2cLineWatcher* w = now_there[i];
            // One removed meanwhile hears nothing more.
            if (generation != generation_ && std::find(watchers_.begin(), watchers_.end(), w) == watchers_.end())
                continue;
            w->on_line(c.line, c.high, now);
        }
    }
    telling_ = false;
}

int I2cLines::add_listener(Listener listener) {
    const int handle = next_listener_++;
    listeners_.emplace(handle, std::move(listener));
    return handle;
}

void I2cLines::remove_listener(int handle) {
    listeners_.erase(handle);
}

void I2cLines::add_watcher(I2cLineWatcher* watcher) {
    ++generation_;
    // The answering watcher keeps its place at the back: adding B to A, D with D answering gives
    // A, B, D.
    const bool last_answers = answering_ && !watchers_.empty() && watchers_.back() == answering_;
    watchers_.insert(last_answers ? watchers_.end() - 1 : watchers_.end(), watcher);
}

void I2cLines::add_answering_watcher(I2cLineWatcher* watcher) {
    ++generation_;
    answering_ = watcher;
    watchers_.push_back(watcher);
}

void I2cLines::remove_watcher(I2cLineWatcher* watcher) {
    ++generation_;
    std::erase(watchers_, watcher);
    if (answering_ == watcher) answering_ = nullptr;
}

}  // namespace tw
