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

// The master's byte ends with SCL low: the clocks and their last falling
// edge are behind us.
void StuckSdaSlave::on_clocks(unsigned count, Cycles) {
    if (!holding_) return;
    seen_ += count;
    if (seen_ >= needed_) let_go();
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

}  // namespace tw
