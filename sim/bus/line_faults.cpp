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

LineSampler::LineSampler(I2cLines& lines, Scheduler& time, std::string name)
    : time_(time), lines_(lines), driver_(lines.add_driver(std::move(name))) {
    lines_.add_watcher(this);
}

LineSampler::~LineSampler() {
    lines_.remove_watcher(this);
    time_.cancel(poll_);
    if (holding_) lines_.hold(driver_, I2cLine::Sda, false);
}

void LineSampler::arm() {
    disarm();
    armed_ = true;
}

void LineSampler::disarm() {
    armed_ = sampling_ = false;
    time_.cancel(poll_);
    poll_ = 0;
    if (holding_) hold_sda(false);
}

void LineSampler::hold_sda(bool low) {
    holding_ = low;
    own_change_ = true;
    lines_.hold(driver_, I2cLine::Sda, low);
    own_change_ = false;
}

void LineSampler::on_line(I2cLine line, bool high, Cycles) {
    if (!armed_ || own_change_ || line != I2cLine::Sda || !lines_.told(I2cLine::Scl)) return;
    if (!high) {
        // A START (or a repeated one): the transfer's bytes follow.
        sampling_ = true;
        last_scl_ = true;
        on_start();
        if (!poll_) poll_ = time_.after(1, [this] { poll(); });
    } else if (sampling_) {
        // A STOP: wait for the next transfer.
        sampling_ = false;
        time_.cancel(poll_);
        poll_ = 0;
        if (holding_) hold_sda(false);
    }
}

void LineSampler::poll() {
    poll_ = 0;
    const bool now_high = scl();
    const bool rose = now_high && !last_scl_;
    const bool fell = !now_high && last_scl_;
    last_scl_ = now_high;
    sample(rose, fell);
    if (sampling_ && !poll_) poll_ = time_.after(1, [this] { poll(); });
}

BusGlitch::BusGlitch(I2cLines& lines, Scheduler& time, std::string name) : LineSampler(lines, time, std::move(name)) {}

void BusGlitch::engage(bool start_condition) {
    start_condition_ = start_condition;
    arm();
}

void BusGlitch::on_start() {
    step_ = Step::Measure;
    rose_at_ = act_at_ = kNever;
    high_ = 0;
}

// The byte's first bit gives SCL's high time. A START is made in the
// second half of a high SCL with SDA high, past where the master samples,
// so that no bit is changed; a STOP by holding SDA low while SCL is low and
// letting it go as SCL rises, ahead of the sampling. A bit whose SDA the
// master keeps low hides the edge; the next bit tries again.
void BusGlitch::sample(bool scl_rose, bool scl_fell) {
    const Cycles now = time_.now();
    switch (step_) {
        case Step::Measure:
            if (scl_rose) rose_at_ = now;
            if (scl_fell && rose_at_ != kNever) {
                high_ = now - rose_at_;
                step_ = Step::Seek;
            }
            break;
        case Step::Seek:
            if (start_condition_) {
                if (scl_fell) act_at_ = kNever;
                if (scl_rose && sda()) act_at_ = now + std::max<Cycles>(1, high_ * 3 / 4);
                if (act_at_ != kNever && now >= act_at_) {
                    act_at_ = kNever;
                    if (scl() && sda()) {
                        hold_sda(true);
                        step_ = Step::Holding;
                    }
                }
            } else if (!scl() && sda()) {
                hold_sda(true);
                step_ = Step::Holding;
            }
            break;
        case Step::Holding:
            if (start_condition_) {
                // The START made, SDA goes back to the bus once SCL is low.
                if (scl_fell) disarm();
            } else if (scl_rose) {
                hold_sda(false);
                if (sda()) {
                    disarm();  // SDA rose with SCL high: the STOP
                } else {
                    step_ = Step::Seek;  // the master sends a 0 here
                }
            }
            break;
    }
}

ArbitrationRival::ArbitrationRival(I2cLines& lines, Scheduler& time, std::string name, Cycles loser_timeout)
    : LineSampler(lines, time, std::move(name)), loser_timeout_(loser_timeout) {}

void ArbitrationRival::engage() {
    arm();
}

void ArbitrationRival::on_start() {
    grabbed_ = false;
    rose_at_ = kNever;
}

void ArbitrationRival::sample(bool scl_rose, bool scl_fell) {
    const Cycles now = time_.now();
    if (!grabbed_) {
        // SDA high while SCL is low: our master sends a 1 in this bit
        // (or has yet to change it); the rival sends a 0.
        if (!scl() && sda()) {
            hold_sda(true);
            grabbed_ = true;
            rose_at_ = kNever;
        }
        return;
    }
    if (scl_rose) rose_at_ = now;
    if (scl_fell) {
        // Our master clocked on: it sent a 0 too, or won nothing yet.
        hold_sda(false);
        grabbed_ = false;
        rose_at_ = kNever;
        return;
    }
    if (scl() && rose_at_ != kNever && now - rose_at_ >= loser_timeout_) {
        // Our master dropped out and left SCL high: the rival's transfer
        // ends with its STOP, SDA let go while SCL is high.
        disarm();
    }
}

}  // namespace tw
