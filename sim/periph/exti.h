// The external interrupt/event controller: 19 lines, each with a rising and
// a falling edge detector (RTSR, FTSR), a software trigger (SWIER), a pending
// bit (PR, cleared by writing 1), an interrupt mask (IMR) toward the NVIC and
// an event mask (EMR) toward the core's event input.
//
// Lines 0-15 carry the input level of pin x of the port AFIO's EXTICR
// chooses; the board tells the model each change of it at the board time it
// happens (`set_line_level`). Lines 16-18 are the PVD output, the RTC alarm
// and the USB wakeup event, driven the same way by the models that own them.
//
// A selected edge or a software trigger sets the line's pending bit whatever
// IMR holds: the mask stands between PR and the NVIC, so an interrupt line
// requests while a pending line of its group is unmasked. An edge or a
// software trigger on a line EMR unmasks is an event.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/diagnostics.h"
#include "core/interrupt_line.h"
#include "core/observers.h"
#include "core/registers.h"

namespace tw {

class Exti : public RegisterBlock {
public:
    enum Offset : std::uint32_t { IMR = 0x00, EMR = 0x04, RTSR = 0x08, FTSR = 0x0C, SWIER = 0x10, PR = 0x14 };
    static constexpr unsigned kLines = 19;
    static constexpr std::uint32_t kLineMask = (1u << kLines) - 1u;
    static constexpr unsigned kPvdLine = 16, kRtcAlarmLine = 17, kUsbWakeupLine = 18;

    // The interrupt outputs toward the NVIC, one per vector of the chip's
    // table: lines 0-4 each their own, 5-9 and 10-15 shared, 16-18 each
    // their own.
    enum class Output : unsigned { Exti0, Exti1, Exti2, Exti3, Exti4, Exti9_5, Exti15_10, Pvd, RtcAlarm, UsbWakeup };
    static constexpr unsigned kOutputs = 10;
    // The lines an output gathers.
    static constexpr std::uint32_t lines_of(Output output) {
        switch (output) {
            case Output::Exti9_5: return 0x3E0u;
            case Output::Exti15_10: return 0xFC00u;
            case Output::Pvd: return 1u << kPvdLine;
            case Output::RtcAlarm: return 1u << kRtcAlarmLine;
            case Output::UsbWakeup: return 1u << kUsbWakeupLine;
            default: return 1u << static_cast<unsigned>(output);
        }
    }

    static const std::span<const Register> kRegisters;

    Exti(std::uint32_t base, Diagnostics& diag);

    // The level at a line's input now; a change is an edge.
    void set_line_level(unsigned line, bool high);
    bool line_level(unsigned line) const { return (levels_ >> line) & 1u; }

    // Whether an output requests its interrupt: a pending line of its group
    // that IMR unmasks.
    bool requesting(Output output) const { return irq_[static_cast<unsigned>(output)].level(); }
    // The NVIC lines by the chip table's numbering of EXTI's lines: 0-4 for
    // lines 0-4, 5 for 9:5, 6 for 15:10, and 16-18 for lines 16-18.
    InterruptLine* interrupt_line(unsigned index) override;
    // An event on a line (an edge or a software trigger EMR unmasks): the
    // pulse that wakes a core waiting in WFE.
    Signal<unsigned>& event() { return event_; }
    // Whether an edge can make an event: a line with an edge selected that
    // EMR unmasks. Told at each change (a write, a reset).
    bool events_armed() const { return events_armed_; }
    Signal<bool>& events_armed_changed() { return events_armed_changed_; }

    // Reading any register has no effect: a poll reads the same until the
    // next edge (a scheduled event or the firmware's own write).
    std::optional<std::uint32_t> repeat_read(std::uint32_t offset) const override { return peek(offset); }

private:
    void reset_state() override;
    // A selected edge or a software trigger on `lines`.
    void trigger(std::uint32_t lines);
    void update_requests();
    void update_events_armed();

    std::uint32_t levels_ = 0;                 // each line's input level (not reset: it is the outside's)
    std::array<InterruptLine, kOutputs> irq_;  // by Output
    Signal<unsigned> event_;
    bool events_armed_ = false;
    Signal<bool> events_armed_changed_;
};

}  // namespace tw
