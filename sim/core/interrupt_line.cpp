/*
 * Keeps a line's level and forwards its changes to the connected target.
 */
#include "core/interrupt_line.h"

#include "core/exception_model.h"

namespace tw {

void InterruptLine::connect(ExceptionModel& target, unsigned number) {
    target_ = &target;
    number_ = number;
    // A level raised before connecting would otherwise go unheard.
    target_->set_line(number_, level_);
}

void InterruptLine::set(bool level) {
    if (level == level_) return;
    level_ = level;
    if (target_) target_->set_line(number_, level_);
}

}  // namespace tw
