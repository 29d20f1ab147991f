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
//
// Drivers that act at once (a GPIO pin, a faulty part) hold a line instead:
// their level counts from now on, whether or not anyone records, and the
// watchers hear of every change of the line they make. The master answers
// for its own level now through its level source, and tells the watchers of
// the clocks it gave in each byte. So the master's byte costs what it did
// before; it looks at the held levels only where the silicon samples.
#pragma once

#include <algorithm>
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
// after the bit began. A byte whose clock another driver held low runs
// `stretch` later from `stretch_at` on.
struct I2cBitClock {
    Cycles start = 0;
    Cycles period = 0;
    Cycles low = 0;
    Cycles hold = 0;
    Cycles stretch_at = kNever;
    Cycles stretch = 0;

    Cycles bit(unsigned i) const { return at(start + i * period); }
    Cycles data(unsigned i) const { return at(start + i * period + hold); }
    Cycles rise(unsigned i) const { return at(start + i * period + low); }

private:
    Cycles at(Cycles nominal) const { return nominal >= stretch_at ? nominal + stretch : nominal; }
};

// Told, as it happens, of the lines' changes: a held level changing the line,
// and the clocks the master gave in a byte.
class I2cLineWatcher {
public:
    virtual ~I2cLineWatcher() = default;
    virtual void on_line(I2cLine line, bool high, Cycles when) = 0;
    // `count` SCL clocks (high pulses) ended by `when`, SCL low after them.
    virtual void on_clocks(unsigned /*count*/, Cycles /*when*/) {}
    // The holding drivers as a whole began or ended pulling `line` low,
    // whether or not the line changed (the master may pull it low too).
    virtual void on_held(I2cLine, bool /*low*/, Cycles) {}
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

    // ---- drivers that act at once
    // From now on `driver` holds `line` low or lets it go. Recorded too.
    void hold(Driver driver, I2cLine line, bool pull_low);
    // Whether some holding driver pulls `line` low now, or did at `when`
    // (a time inside what is still remembered: see forget_before).
    bool held_low(I2cLine line) const { return holding_[index(line)] != 0; }
    bool held_low_by(Driver driver, I2cLine line) const { return drivers_.at(driver).held[index(line)]; }
    bool held_low_at(I2cLine line, Cycles when) const;
    // How long `line` was held low within [from, to).
    Cycles held_low_for(I2cLine line, Cycles from, Cycles to) const;
    // The first time at or after `from` that `line` was held low; kNever if none.
    Cycles held_low_from(I2cLine line, Cycles from) const;
    // Whether anything is held now or was since `when`: false is the cheap
    // path, where nothing but the master and its devices drives the lines.
    bool held_since(Cycles when) const;
    // Drops the held history before `when` (the level at `when` is kept).
    void forget_before(Cycles when);

    // Whether the master pulls a line low now (its own level, as far as it
    // reaches the lines). The lines have one master: a second source while
    // one is set is refused (std::logic_error); none means the master lets go.
    using LevelSource = std::function<bool(I2cLine line)>;
    void set_master_level(LevelSource source);
    // The line now: high unless a holding driver or the master pulls it low.
    bool level(I2cLine line) const;
    // The master's own level changed: tells the watchers if the line did.
    void master_changed();
    // The master gave `count` clocks in a byte that ends now.
    void clocked(unsigned count);

    void add_watcher(I2cLineWatcher* watcher);
    void remove_watcher(I2cLineWatcher* watcher);
    // The devices' side: told of each change after every other watcher, so
    // that what the devices drive in answer comes after the change for all.
    void add_answering_watcher(I2cLineWatcher* watcher);

    // The line as of the changes applied so far.
    bool high(I2cLine line) const { return level_[index(line)]; }
    // Whether `driver` pulls `line` low, as of the changes applied so far.
    bool pulls_low(Driver driver, I2cLine line) const { return drivers_.at(driver).low[index(line)]; }

private:
    struct DriverState {
        std::string name;
        std::array<bool, 2> low{};   // as recorded
        std::array<bool, 2> held{};  // held low now (drivers that act at once)
    };
    struct Change {
        Driver driver;
        I2cLine line;
        bool pull_low;
    };
    struct HeldChange {
        Cycles when;
        I2cLine line;
        bool low;  // the held level from `when` on
    };
    static unsigned index(I2cLine line) { return static_cast<unsigned>(line); }
    void settle(Cycles until);
    void tell_watchers();
    // Calls `tell` for each watcher there is as it starts: a watcher may
    // let go of a line, and others may come or go, while they are told.
    template <typename Tell>
    void each_watcher(const Tell& tell) const {
        constexpr std::size_t kInPlace = 8;  // a bus has a few; more take a copy on the heap
        if (watchers_.size() <= kInPlace) {
            std::array<I2cLineWatcher*, kInPlace> now{};
            const std::size_t n = watchers_.size();
            std::copy(watchers_.begin(), watchers_.end(), now.begin());
            for (std::size_t i = 0; i < n; ++i) tell(now[i]);
            return;
        }
        const auto now = watchers_;
        for (I2cLineWatcher* w : now) tell(w);
    }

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

    std::array<unsigned, 2> holding_{};     // per line, the drivers holding it low now
    std::vector<HeldChange> held_history_;  // time order
    LevelSource master_level_;
    std::array<bool, 2> told_{true, true};   // the line as the watchers last heard it
    std::vector<I2cLineWatcher*> watchers_;  // the answering one last
    I2cLineWatcher* answering_ = nullptr;
};

}  // namespace tw
