#include "bus/line_faults.h"

#include <algorithm>

namespace tw {

StuckSdaSlave::StuckSdaSlave(I2cLines& lines, std::string name)
    : lines_(lines), driver_(lines.add_driver(std::move(name))) {
    lines_.add_watcher(this);
}

StuckSdaSlave::~StuckSdaSlave() {
    lines_.remove_watcher(this);
    if (holding_) lines_.hold(driver_, I2cLine::Sda, false);
}

void StuckSdaSlave::engage(unsigned clocks) {
    needed_ = std::clamp(clocks, 1u, kMaxClocks);
    seen_ = 0;
    holding_ = true;
    lines_.hold(driver_, I2cLine::Sda, true);
}

void StuckSdaSlave::on_line(I2cLine line, bool high, Cycles) {
    if (!holding_ || line != I2cLine::Scl) return;
    if (high) {
        ++seen_;
    } else if (seen_ >= needed_) {
        let_go();
    }
}

void StuckSdaSlave::let_go() {
    holding_ = false;
    lines_.hold(driver_, I2cLine::Sda, false);
}

SclHold::SclHold(I2cLines& lines, Scheduler& time, std::string name)
    : lines_(lines), time_(time), driver_(lines.add_driver(std::move(name))) {}

SclHold::~SclHold() {
    time_.cancel(release_);
    if (holding_) lines_.hold(driver_, I2cLine::Scl, false);
}

void SclHold::hold_for(Cycles duration) {
    hold_forever();
    release_ = time_.after(duration, [this] {
        release_ = 0;
        let_go();
    });
}

void SclHold::hold_forever() {
    time_.cancel(release_);
    release_ = 0;
    holding_ = true;
    lines_.hold(driver_, I2cLine::Scl, true);
}

void SclHold::let_go() {
    time_.cancel(release_);
    release_ = 0;
    holding_ = false;
    lines_.hold(driver_, I2cLine::Scl, false);
}

TransferFault::TransferFault(I2cLines& lines, Scheduler& time, std::string name)
    : time_(time), lines_(lines), driver_(lines.add_driver(std::move(name))) {
    lines_.add_watcher(this);
}

TransferFault::~TransferFault() {
    lines_.remove_watcher(this);
    time_.cancel(action_);
    if (holding_) lines_.hold(driver_, I2cLine::Sda, false);
}

void TransferFault::arm() {
    disarm();
    armed_ = true;
}

void TransferFault::disarm() {
    armed_ = in_transfer_ = false;
    cancel_action();
    if (holding_) hold_sda(false);
}

void TransferFault::hold_sda(bool low) {
    holding_ = low;
    lines_.hold(driver_, I2cLine::Sda, low);
}

void TransferFault::act_at(Fine when, std::function<void()> action) {
    cancel_action();
    action_ = time_.at_fine(when, [this, action = std::move(action)] {
        action_ = 0;
        action();
    });
}

void TransferFault::cancel_action() {
    time_.cancel(action_);
    action_ = 0;
}

void TransferFault::on_line(I2cLine line, bool high, Cycles) {
    if (!armed_) return;
    if (line == I2cLine::Sda && scl()) {
        // SDA falling with SCL high is a START (a repeated one too), unless
        // it is this part's own hold: while it holds SDA low nobody else's
        // pull can make the line fall.
        if (!high && !holding_) {
            in_transfer_ = true;
            cancel_action();
            on_start();
            return;
        }
        if (high && in_transfer_) {
            // A STOP: wait for the next transfer. (This part's own letting
            // go with SCL high is its last act: it is disarmed by then.)
            in_transfer_ = false;
            cancel_action();
            if (holding_) hold_sda(false);
            return;
        }
    }
    if (in_transfer_) edge(line, high);
}

BusGlitch::BusGlitch(I2cLines& lines, Scheduler& time, std::string name)
    : TransferFault(lines, time, std::move(name)) {}

void BusGlitch::engage(bool start_condition) {
    start_condition_ = start_condition;
    arm();
}

void BusGlitch::on_start() {
    step_ = Step::Measure;
    rose_at_ = kNever;
    high_ = 0;
}

// The byte's first bit gives SCL's high time. A START is made in the
// second half of a high SCL with SDA high, past where the master samples,
// so that no bit is changed; a STOP by holding SDA low while SCL is low and
// letting it go as SCL rises, ahead of the sampling. A bit whose SDA the
// master keeps low hides the edge; the next bit tries again.
void BusGlitch::edge(I2cLine line, bool high) {
    const Fine now = time_.now_fine();
    switch (step_) {
        case Step::Measure:
            if (line != I2cLine::Scl) return;
            if (high) {
                rose_at_ = now;
            } else if (rose_at_ != kNever) {
                high_ = now - rose_at_;
                step_ = Step::Seek;
                seek(line, high);  // this fall may be the moment already
            }
            return;
        case Step::Seek: return seek(line, high);
        case Step::Holding:
            if (line != I2cLine::Scl) return;
            if (start_condition_) {
                // The START made, SDA goes back to the bus once SCL is low.
                if (!high) disarm();
            } else if (high) {
                hold_sda(false);
                if (sda_let_go()) {
                    disarm();  // SDA rises with SCL high: the STOP
                } else {
                    step_ = Step::Seek;  // the master sends a 0 here
                }
            }
            return;
    }
}

void BusGlitch::seek(I2cLine line, bool high) {
    if (!start_condition_) {
        if (!scl() && sda()) {
            step_ = Step::Holding;
            hold_sda(true);
        }
        return;
    }
    if (line != I2cLine::Scl) return;
    if (!high) {
        cancel_action();  // SCL fell before the moment came
        return;
    }
    if (!sda()) return;
    act_at(time_.now_fine() + std::max<Fine>(1, high_ * 3 / 4), [this] {
        if (!scl() || !sda()) return;
        step_ = Step::Holding;
        hold_sda(true);
    });
}

ArbitrationRival::ArbitrationRival(I2cLines& lines, Scheduler& time, std::string name, Cycles loser_timeout)
    : TransferFault(lines, time, std::move(name)), loser_timeout_(loser_timeout) {}

void ArbitrationRival::engage() {
    arm();
}

void ArbitrationRival::on_start() {
    grabbed_ = false;
}

void ArbitrationRival::edge(I2cLine line, bool high) {
    if (!grabbed_) {
        // SDA high while SCL is low: our master sends a 1 in this bit
        // (or has yet to change it); the rival sends a 0.
        if (!scl() && sda()) {
            grabbed_ = true;
            hold_sda(true);
        }
        return;
    }
    if (line != I2cLine::Scl) return;
    if (high) {
        // Our master dropping out leaves SCL high: the rival's transfer
        // ends with its STOP, SDA let go while SCL is high.
        act_at(time_.now_fine() + to_fine(loser_timeout_), [this] { disarm(); });
        return;
    }
    // Our master clocked on: it sent a 0 too, or won nothing yet.
    cancel_action();
    grabbed_ = false;
    hold_sda(false);
}

}  // namespace tw
