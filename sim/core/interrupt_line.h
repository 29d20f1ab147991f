// An interrupt request line from a block to the NVIC: the one way a model
// raises an interrupt. The block tells the line's level at the instant
// anything that decides it changes (a flag set or cleared, an enable bit
// written); the exception model latches it as the NVIC does (a rise pends
// the interrupt, a line still high when its handler returns pends it again:
// ExceptionModel::set_line). The board connects each block's lines to the
// NVIC numbers the chip's interrupt table gives (chip/description.h).
#pragma once

namespace tw {

class ExceptionModel;

class InterruptLine {
public:
    InterruptLine() = default;
    InterruptLine(const InterruptLine&) = delete;
    InterruptLine& operator=(const InterruptLine&) = delete;

    // To exception `number` (16 + the NVIC's line) of `target`, which hears
    // the level at once; a line connected nowhere goes nowhere.
    void connect(ExceptionModel& target, unsigned number);
    bool connected() const { return target_ != nullptr; }
    unsigned number() const { return number_; }

    // The block's request now; only a change reaches the NVIC.
    void set(bool level);
    bool level() const { return level_; }

private:
    ExceptionModel* target_ = nullptr;
    unsigned number_ = 0;
    bool level_ = false;
};

}  // namespace tw
