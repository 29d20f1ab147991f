// SDA and SCL as open-drain, wired-AND lines: each driver (the I2C
// interface, each device; later a GPIO pin, a stuck slave, a fault injector)
// either pulls a line low or lets it go, and a line is high only while
// every driver lets it go.
//
// The models tell their part when a byte or a condition ends, as edges in
// board time (the acknowledge a device gives is known only once its byte has
// gone by), so the changes come in out of order. The lines keep them until
// every driver has told its part, and only then apply them in time order and
// hand the resulting line changes to the listeners. The models describe their
// edges only while someone listens, so a run that records nothing pays for
// nothing but the bookkeeping of when activity starts and ends.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "time/scheduler.h"

namespace tw {

enum class I2cLine : unsigned { Scl = 0, Sda = 1 };

// The clock of one byte (or condition) on the lines, in core cycles. Bit i
// starts when SCL falls at `bit(i)` (SCL is already low for bit 0), data
// changes `hold` later, SCL rises after `low` and falls again one `period`
// after the bit began.
struct I2cBitClock {
    Cycles start = 0;
    Cycles period = 0;
    Cycles low = 0;
    Cycles hold = 0;

    Cycles bit(unsigned i) const { return start + i * period; }
    Cycles data(unsigned i) const { return bit(i) + hold; }
    Cycles rise(unsigned i) const { return bit(i) + low; }
};

class I2cLines {
public:
    using Driver = unsigned;
    using Listener = std::function<void(I2cLine line, bool high, Cycles when)>;

    explicit I2cLines(const Scheduler& time) : time_(time) {}

    Driver add_driver(std::string name);
    const std::string& driver_name(Driver driver) const { return drivers_.at(driver).name; }

    // Whether anyone listens: the models describe their edges only then.
    bool recording() const { return !listeners_.empty(); }
    int add_listener(Listener listener);
    void remove_listener(int handle);

    // From `when` on, `driver` pulls `line` low or lets it go.
    void drive(Driver driver, I2cLine line, bool pull_low, Cycles when);

    // The shapes the models are made of.
    // SCL low for `low`, high for the rest, for `bits` periods; SCL ends low.
    void clock(Driver driver, const I2cBitClock& clock, unsigned bits);
    // SDA for bits first_bit..first_bit+7, most significant bit first.
    void send_byte(Driver driver, const I2cBitClock& clock, unsigned first_bit, std::uint8_t byte);
    // SDA low during bit `bit` when `ack`, released at the next bit.
    void acknowledge(Driver driver, const I2cBitClock& clock, unsigned bit, bool ack);
    // Both lines let go from `when` on.
    void release(Driver driver, Cycles when);

    // The clock of the byte the master is ending now, for the slaves' part.
    void set_byte_clock(const I2cBitClock& clock) { byte_clock_ = clock; }
    const I2cBitClock& byte_clock() const { return byte_clock_; }

    // The master marks a byte or condition under way from `start` until its
    // edges are told: nothing from `start` on is settled meanwhile. A begin
    // while one is open keeps the earlier start.
    void begin_activity(Cycles start);
    void end_activity();
    // Where the activity under way began (now, when none is).
    Cycles activity_start() const { return activity_open_ ? activity_start_ : time_.now(); }

    // Applies every change up to the settled time (now, or just before the
    // start of the activity under way), tells the listeners, and returns
    // that time: the listeners have heard all there is to hear up to it.
    Cycles catch_up();

    // The line as of the changes applied so far.
    bool high(I2cLine line) const { return level_[index(line)]; }
    // Whether `driver` pulls `line` low, as of the changes applied so far.
    bool pulls_low(Driver driver, I2cLine line) const { return drivers_.at(driver).low[index(line)]; }

private:
    struct DriverState {
        std::string name;
        std::array<bool, 2> low{};
    };
    struct Change {
        Driver driver;
        I2cLine line;
        bool pull_low;
    };
    static unsigned index(I2cLine line) { return static_cast<unsigned>(line); }
    void settle(Cycles until);

    const Scheduler& time_;
    std::vector<DriverState> drivers_;
    std::map<int, Listener> listeners_;
    int next_listener_ = 1;
    // Equal times keep the order they were told in.
    std::multimap<Cycles, Change> pending_;
    std::array<bool, 2> level_{true, true};
    Cycles settled_ = 0;
    bool activity_open_ = false;
    Cycles activity_start_ = 0;
    I2cBitClock byte_clock_;
};

}  // namespace tw
