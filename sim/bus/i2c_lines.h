// SDA and SCL as open-drain, wired-AND lines: each driver (I2C1, each
// device, the GPIO pins when software owns them, the parts that misbehave)
// pulls a line low or lets it go at the board time it does so, and a line is
// high only while every driver lets it go. The lines are the one truth of
// the bus: what the devices answer, what I2C1 samples, what GPIOB's IDR
// reads, the trace and the waveform all come from these levels as they are.
//
// A change is told to everyone who watches, in the order the changes came:
// one made while another is being told (a device answering SCL's fall on
// SDA) is told after it, to all. The waveform's listeners hear each change
// first, the devices' side last, so that an answer comes after the change it
// answers for everyone.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "time/scheduler.h"

namespace tw {

enum class I2cLine : unsigned { Scl = 0, Sda = 1 };

// Told, as it happens, of each change of a line.
class I2cLineWatcher {
public:
    virtual ~I2cLineWatcher() = default;
    virtual void on_line(I2cLine line, bool high, Cycles when) = 0;
};

class I2cLines {
public:
    using Driver = unsigned;
    using Listener = std::function<void(I2cLine line, bool high, Cycles when)>;

    explicit I2cLines(const Scheduler& time) : time_(time) {}
    I2cLines(const I2cLines&) = delete;
    I2cLines& operator=(const I2cLines&) = delete;

    Driver add_driver(std::string name);
    const std::string& driver_name(Driver driver) const { return drivers_.at(driver).name; }

    // From now on `driver` pulls `line` low or lets it go.
    void hold(Driver driver, I2cLine line, bool pull_low);
    bool held_low_by(Driver driver, I2cLine line) const { return drivers_.at(driver).low[index(line)]; }
    // Whether `driver`'s pins reach the lines (they do until told otherwise):
    // one that is not there pulls nothing, whatever it drives. Its pins
    // change SCL first, then SDA, as a reset lets them go: pins taken off
    // while they hold both low come up as a STOP.
    void connect(Driver driver, bool connected);
    bool connected(Driver driver) const { return drivers_.at(driver).connected; }

    // The line now: high unless a connected driver pulls it low.
    bool level(I2cLine line) const { return pulling_[index(line)] == 0; }
    bool high(I2cLine line) const { return level(line); }
    // The line as the change being told leaves it (the level now once all
    // are told): what a watcher reads of the other line while it is told of one.
    bool told(I2cLine line) const { return told_[index(line)]; }
    // Every change up to this board time has been told.
    Cycles told_until() const { return time_.now(); }

    int add_listener(Listener listener);
    void remove_listener(int handle);
    void add_watcher(I2cLineWatcher* watcher);
    // The devices' side: told of each change after every other watcher.
    void add_answering_watcher(I2cLineWatcher* watcher);
    void remove_watcher(I2cLineWatcher* watcher);

private:
    struct DriverState {
        std::string name;
        std::array<bool, 2> low{};  // what it drives
        bool connected = true;
    };
    struct Change {
        I2cLine line;
        bool high;
    };
    static unsigned index(I2cLine line) { return static_cast<unsigned>(line); }
    // `driver` now pulls `line` or not, as seen on the lines.
    void apply(I2cLine line, bool was_pulling, bool pulls);
    void tell_all();

    const Scheduler& time_;
    std::vector<DriverState> drivers_;
    std::array<unsigned, 2> pulling_{};  // per line, the connected drivers pulling it low
    std::array<bool, 2> told_{true, true};
    std::deque<Change> untold_;
    bool telling_ = false;
    std::map<int, Listener> listeners_;
    int next_listener_ = 1;
    std::vector<I2cLineWatcher*> watchers_;  // the answering one last
    I2cLineWatcher* answering_ = nullptr;
    unsigned generation_ = 0;  // counts additions and removals of watchers
};

}  // namespace tw
