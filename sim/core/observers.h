// A list of observers of one kind of event, shared by every bus that tells
// others what went over it (the MMIO bus, the I2C bus), and Signal, the same
// for a model that tells what happened to it (a byte sent, a remap, a reset
// bit): the one way to connect a model to what listens.
//
// Observers may come and go while being notified: one added during a
// notification first hears the next event, one removed during it (itself
// included) hears nothing more, and the one that is running stays alive
// until it returns.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <tuple>

namespace tw {

template <typename Event>
class ObserverList {
public:
    using Observer = std::function<void(const Event&)>;

    // Returns a handle for remove().
    int add(Observer observer) {
        const int handle = next_handle_++;
        // A deque keeps its elements in place when it grows, so a
        // notification under way can go on walking it.
        entries_.push_back({handle, std::move(observer), true});
        ++live_;
        return handle;
    }

    void remove(int handle) {
        for (auto& entry : entries_) {
            if (entry.handle != handle || !entry.live) continue;
            entry.live = false;
            --live_;
            break;
        }
        if (depth_ == 0) compact();
    }

    bool empty() const { return live_ == 0; }
    std::size_t size() const { return live_; }

    void notify(const Event& event) {
        if (live_ == 0) return;
        ++depth_;
        struct Leave {
            ObserverList& list;
            ~Leave() {
                if (--list.depth_ == 0 && list.entries_.size() != list.live_) list.compact();
            }
        } leave{*this};
        // Only those present when the event happened hear it.
        const std::size_t count = entries_.size();
        for (std::size_t i = 0; i < count; ++i)
            if (entries_[i].live) entries_[i].observer(event);
    }

private:
    struct Entry {
        int handle;
        Observer observer;
        bool live;
    };

    void compact() {
        std::erase_if(entries_, [](const Entry& entry) { return !entry.live; });
    }

    std::deque<Entry> entries_;
    std::size_t live_ = 0;
    int depth_ = 0;
    int next_handle_ = 1;
};

// What a model tells its listeners, with the arguments of each time: every
// listener connected hears it, none replaces another. Connecting gives a
// handle for disconnect(). A model that owns one offers it by reference
// (`usart.sent().connect(...)`) and emits it.
template <typename... Args>
class Signal {
public:
    using Listener = std::function<void(Args...)>;

    int connect(Listener listener) {
        return list_.add(
            [listener = std::move(listener)](const std::tuple<Args...>& args) { std::apply(listener, args); });
    }
    void disconnect(int handle) { list_.remove(handle); }
    // Whether anyone listens (a model may skip working out what nobody hears).
    bool connected() const { return !list_.empty(); }
    std::size_t size() const { return list_.size(); }

    void emit(Args... args) {
        if (!list_.empty()) list_.notify(std::tuple<Args...>(args...));
    }

private:
    ObserverList<std::tuple<Args...>> list_;
};

}  // namespace tw
