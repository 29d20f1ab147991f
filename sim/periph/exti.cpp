/*
 * Turns level changes on the input lines and software triggers into pending bits, interrupt
 * requests and event pulses. Both sources meet in trigger(), while the constructor's write hooks
 * handle the firmware's side. Outputs and the armed flag are recomputed from the registers, so
 * code that changes PR or IMR must then call update_requests(), and code that changes EMR, RTSR or
 * FTSR must call update_events_armed().
 */
#include "periph/exti.h"

namespace tw {

namespace {
using enum Access;

// One field per line, named as the manual names the register's bits.
template <std::size_t N>
constexpr FieldList line_fields(const std::string_view (&names)[N], Access access) {
    // N comes from the name array, so a missing or extra name stops the build.
    static_assert(N == Exti::kLines);
    FieldList list;
    for (unsigned line = 0; line < N; ++line) list.items[list.count++] = {names[line], line, 1, access};
    return list;
}

constexpr std::string_view kMr[] = {"MR0",  "MR1",  "MR2",  "MR3",  "MR4",  "MR5",  "MR6",  "MR7",  "MR8", "MR9",
                                    "MR10", "MR11", "MR12", "MR13", "MR14", "MR15", "MR16", "MR17", "MR18"};
constexpr std::string_view kTr[] = {"TR0",  "TR1",  "TR2",  "TR3",  "TR4",  "TR5",  "TR6",  "TR7",  "TR8", "TR9",
                                    "TR10", "TR11", "TR12", "TR13", "TR14", "TR15", "TR16", "TR17", "TR18"};
constexpr std::string_view kSwier[] = {"SWIER0",  "SWIER1",  "SWIER2",  "SWIER3",  "SWIER4",  "SWIER5",  "SWIER6",
                                       "SWIER7",  "SWIER8",  "SWIER9",  "SWIER10", "SWIER11", "SWIER12", "SWIER13",
                                       "SWIER14", "SWIER15", "SWIER16", "SWIER17", "SWIER18"};
constexpr std::string_view kPr[] = {"PR0",  "PR1",  "PR2",  "PR3",  "PR4",  "PR5",  "PR6",  "PR7",  "PR8", "PR9",
                                    "PR10", "PR11", "PR12", "PR13", "PR14", "PR15", "PR16", "PR17", "PR18"};

constexpr Register kTable[] = {
    {"IMR", 0x00, 0x00000000, line_fields(kMr, rw)},      {"EMR", 0x04, 0x00000000, line_fields(kMr, rw)},
    {"RTSR", 0x08, 0x00000000, line_fields(kTr, rw)},     {"FTSR", 0x0C, 0x00000000, line_fields(kTr, rw)},
    {"SWIER", 0x10, 0x00000000, line_fields(kSwier, rw)}, {"PR", 0x14, 0x00000000, line_fields(kPr, rc_w1)},
};
static_assert(field_mask(kTable, Exti::PR, "PR18") == 1u << 18);
}  // namespace

const std::span<const Register> Exti::kRegisters{kTable};

Exti::Exti(std::uint32_t base, Diagnostics& diag) : RegisterBlock("EXTI", base, 0x400, kTable, diag) {
    // Unmasking a line that is already pending raises its request here, with no new edge.
    regs_.on_write(IMR, [this](std::uint32_t, std::uint32_t) { update_requests(); });
    regs_.on_write(EMR, [this](std::uint32_t, std::uint32_t) { update_events_armed(); });
    // A change of a line's edge sensitivity clears its pending bit.
    for (const std::uint32_t select : {RTSR, FTSR})
        regs_.on_write(select, [this, select](std::uint32_t, std::uint32_t before) {
            const std::uint32_t changed = regs_.get(select) ^ before;
            if (!changed) return;
            update_events_armed();
            regs_.clear_bits(PR, changed);
            regs_.clear_bits(SWIER, changed);
            update_requests();
        });
    // A 1 written where SWIER held 0 triggers the line; the bit stays set
    // until its pending bit is cleared.
    regs_.on_write(SWIER, [this](std::uint32_t, std::uint32_t before) { trigger(regs_.get(SWIER) & ~before); });
    regs_.on_write(PR, [this](std::uint32_t written, std::uint32_t) {
        regs_.clear_bits(SWIER, written & kLineMask);
        update_requests();
    });
}

void Exti::reset_state() {
    update_requests();
    update_events_armed();
}

void Exti::update_events_armed() {
    const bool armed = (regs_.get(EMR) & (regs_.get(RTSR) | regs_.get(FTSR)) & kLineMask) != 0;
    if (armed == events_armed_) return;
    // Stored before the signal, so a listener that calls events_armed() reads the new value.
    events_armed_ = armed;
    events_armed_changed_.emit(armed);
}

void Exti::set_line_level(unsigned line, bool high) {
    // The range test comes first because line_level() shifts by the line number.
    if (line >= kLines || line_level(line) == high) return;
    const std::uint32_t bit = 1u << line;
    // The level is tracked even with no edge selected, so a later selection compares against the
    // true level.
    levels_ ^= bit;
    if (regs_.get(high ? RTSR : FTSR) & bit) trigger(bit);
}

void Exti::trigger(std::uint32_t lines) {
    if (!lines) return;
    regs_.set_bits(PR, lines);
    update_requests();
    // Taken from the triggering lines, not from PR: a line already pending still emits an event on
    // each new edge.
    const std::uint32_t events = lines & regs_.get(EMR);
    for (unsigned line = 0; line < kLines; ++line)
        if ((events >> line) & 1u) event_.emit(line);
}

void Exti::update_requests() {
    const std::uint32_t active = regs_.get(PR) & regs_.get(IMR);
    // With PR and IMR both 0x180, clearing PR7 leaves 0x100, which still meets 0x3E0, so Exti9_5
    // stays high.
    for (unsigned k = 0; k < kOutputs; ++k) irq_[k].set((active & lines_of(static_cast<Output>(k))) != 0);
}

InterruptLine* Exti::interrupt_line(unsigned index) {
    if (index <= static_cast<unsigned>(Output::Exti15_10)) return &irq_[index];
    // Index 17 gives 7 + 17 - 16 = 8, RtcAlarm; indexes 7 to 15 have no output and return null.
    if (index >= kPvdLine && index < kLines) return &irq_[static_cast<unsigned>(Output::Pvd) + index - kPvdLine];
    return nullptr;
}

}  // namespace tw
