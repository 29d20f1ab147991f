// Parts that misbehave on the lines, for tests and for scripted faults.
//
// StuckSdaSlave is a slave transmitter that lost track of the master (the
// master was reset in the middle of a read): it holds SDA low, as for a 0
// bit, and lets go only once it has seen the rest of its byte clocked out,
// at most nine SCL clocks, changing SDA while SCL is low as a slave does.
//
// SclHold is a part that holds SCL low, for a while or for ever.
//
// Each is a driver of the lines it is given and must not outlive them (nor,
// for SclHold, the scheduler); when it goes it lets go of what it holds.
#pragma once

#include <string>

#include "bus/i2c_lines.h"
#include "time/scheduler.h"

namespace tw {

class StuckSdaSlave : public I2cLineWatcher {
public:
    static constexpr unsigned kMaxClocks = 9;

    StuckSdaSlave(I2cLines& lines, std::string name = "stuck slave");
    ~StuckSdaSlave() override;
    StuckSdaSlave(const StuckSdaSlave&) = delete;
    StuckSdaSlave& operator=(const StuckSdaSlave&) = delete;

    // Holds SDA low from now on until `clocks` (1 to 9, clamped) SCL clocks
    // have gone by; it lets go at the falling edge that ends the last one.
    void engage(unsigned clocks = kMaxClocks);
    bool holding() const { return holding_; }
    unsigned clocks_seen() const { return seen_; }

    void on_line(I2cLine line, bool high, Cycles when) override;
    void on_clocks(unsigned count, Cycles when) override;

private:
    void let_go();

    I2cLines& lines_;
    I2cLines::Driver driver_;
    bool holding_ = false;
    unsigned needed_ = 0;
    unsigned seen_ = 0;
};

class SclHold {
public:
    SclHold(I2cLines& lines, Scheduler& time, std::string name = "SCL hold");
    ~SclHold();
    SclHold(const SclHold&) = delete;
    SclHold& operator=(const SclHold&) = delete;

    // Holds SCL low from now on for `duration` of board time.
    void hold_for(Cycles duration);
    // Holds SCL low from now on until let go.
    void hold_forever();
    void let_go();
    bool holding() const { return holding_; }

private:
    I2cLines& lines_;
    Scheduler& time_;
    I2cLines::Driver driver_;
    bool holding_ = false;
    Scheduler::EventId release_ = 0;
};

}  // namespace tw
