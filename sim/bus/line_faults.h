// Parts that misbehave on the lines, for tests and for scripted faults.
//
// StuckSdaSlave is a slave transmitter that lost track of the master (the
// master was reset in the middle of a read): it holds SDA low, as for a 0
// bit, and lets go only once it has seen the rest of its byte clocked out,
// at most nine SCL clocks, changing SDA while SCL is low as a slave does.
//
// SclHold is a part that holds SCL low, for a while or for ever.
//
// BusGlitch makes a spurious START or STOP in the middle of the first byte
// after a START it sees: SDA pulled low (START) or let go (STOP) while SCL is
// high. It knows the bus only from the lines: it hears each edge of SCL and
// SDA at the board time it is made, as a logic part wired to them would,
// and acts on the edge or at a time the edges before gave.
//
// ArbitrationRival is another master that starts at the same time as ours
// and wins: it holds SDA low from the low half of a bit our master sends as
// 1, past that bit's sampling, and lets go once our master has dropped out
// (SCL left high), its own transfer done. It too knows the bus from the
// edges alone.
//
// Each is a driver of the lines it is given and must not outlive them (nor,
// for SclHold, the scheduler); when it goes it lets go of what it holds.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/i2c_lines.h"
#include "bus/line_fault_injector.h"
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
    bool done() const { return !holding_; }
    unsigned clocks_seen() const { return seen_; }

    void on_line(I2cLine line, bool high, Cycles when) override;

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

// A part that acts inside a transfer: armed, it waits for a START, and from
// there until it is done (or a STOP ends the transfer and it waits for the
// next) it is told each edge of SCL and SDA as the lines make it. Nothing
// runs between edges but what a part schedules itself at a time the edges
// gave it.
class TransferFault : public I2cLineWatcher {
public:
    TransferFault(I2cLines& lines, Scheduler& time, std::string name);
    ~TransferFault() override;
    TransferFault(const TransferFault&) = delete;
    TransferFault& operator=(const TransferFault&) = delete;

    bool armed() const { return armed_; }
    // Armed, and no START seen since: its transfer is still to come.
    bool waiting() const { return armed_ && !in_transfer_; }

    void on_line(I2cLine line, bool high, Cycles when) override;

protected:
    // Waits for the next START, then acts.
    void arm();
    void disarm();
    void hold_sda(bool low);
    // The lines as the edge being told leaves them (as they are, between edges).
    bool scl() const { return lines_.told(I2cLine::Scl); }
    bool sda() const { return lines_.told(I2cLine::Sda); }
    // SDA with every change made so far, those still to be told too: whether
    // letting go of it lets it rise.
    bool sda_let_go() const { return lines_.level(I2cLine::Sda); }
    // One action at a board time the edges gave; a START, a STOP or the
    // part's end cancels it, as does a later one.
    void act_at(Fine when, std::function<void()> action);
    void cancel_action();
    // An edge of SCL or SDA in the transfer, at now; a START (or a repeated
    // one) goes to on_start instead, with the state to begin again.
    virtual void edge(I2cLine line, bool high) = 0;
    virtual void on_start() = 0;

    Scheduler& time_;

private:
    I2cLines& lines_;
    I2cLines::Driver driver_;
    bool armed_ = false;
    bool in_transfer_ = false;
    bool holding_ = false;
    Scheduler::EventId action_ = 0;
};

class BusGlitch : public TransferFault {
public:
    BusGlitch(I2cLines& lines, Scheduler& time, std::string name = "glitch");

    // From now on, the next byte after a START gets a spurious START (true)
    // or STOP (false).
    void engage(bool start_condition);
    bool done() const { return !armed(); }
    bool start_condition() const { return start_condition_; }

protected:
    void edge(I2cLine line, bool high) override;
    void on_start() override;

private:
    enum class Step { Measure, Seek, Holding };
    void seek(I2cLine line, bool high);
    bool start_condition_ = true;
    Step step_ = Step::Measure;
    Fine rose_at_ = kNever;
    Fine high_ = 0;  // SCL's high time, measured on the byte's first bit
};

class ArbitrationRival : public TransferFault {
public:
    // `loser_timeout`: SCL high this long with SDA held says our master
    // has dropped out (a bit's high time is a few microseconds at most).
    ArbitrationRival(I2cLines& lines, Scheduler& time, std::string name = "rival master",
                     Cycles loser_timeout = microseconds(20));

    // From the next START on, wins the first bit our master sends as 1.
    void engage();
    bool done() const { return !armed(); }

protected:
    void edge(I2cLine line, bool high) override;
    void on_start() override;

private:
    Cycles loser_timeout_;
    bool grabbed_ = false;
};

// The line faults of a board's scripted plan, each acted out by its driver
// on the board's SDA and SCL. A glitch or rival that comes while one of its
// kind still waits for its transfer, to do the same, is that one's errand
// too: it acts once, on the first transfer from then on, for both. One that
// comes while another is at work (holding SDA, or in its transfer) gets a
// part of its own, so that neither cuts the other short; so does a stuck
// SDA. SCL is one hold: the plan says when it begins and ends.
class LineFaultDrivers : public LineFaultInjector {
public:
    LineFaultDrivers(I2cLines& lines, Scheduler& time) : lines_(lines), time_(time), scl_(lines, time) {}

    void stuck_sda() override {
        idle_part(stuck_, [this] { return std::make_unique<StuckSdaSlave>(lines_); }).engage();
    }
    void hold_scl_low(bool held) override {
        if (held) {
            scl_.hold_forever();
        } else {
            scl_.let_go();
        }
    }
    void glitch(bool start) override {
        for (const auto& waiting : glitches_)
            if (waiting->waiting() && waiting->start_condition() == start) return;
        idle_part(glitches_, [this] { return std::make_unique<BusGlitch>(lines_, time_); }).engage(start);
    }
    void lose_arbitration() override {
        for (const auto& waiting : rivals_)
            if (waiting->waiting()) return;
        idle_part(rivals_, [this] { return std::make_unique<ArbitrationRival>(lines_, time_); }).engage();
    }

private:
    template <class Part, class Make>
    static Part& idle_part(std::vector<std::unique_ptr<Part>>& parts, const Make& make) {
        for (const auto& part : parts)
            if (part->done()) return *part;
        parts.push_back(make());
        return *parts.back();
    }

    I2cLines& lines_;
    Scheduler& time_;
    SclHold scl_;
    std::vector<std::unique_ptr<StuckSdaSlave>> stuck_;
    std::vector<std::unique_ptr<BusGlitch>> glitches_;
    std::vector<std::unique_ptr<ArbitrationRival>> rivals_;
};

}  // namespace tw
