// Alternate-function I/O: pin remapping and the EXTI line sources.
#pragma once

#include "core/diagnostics.h"
#include "core/observers.h"
#include "core/registers.h"

namespace tw {

class Afio : public RegisterBlock {
public:
    enum Offset : std::uint32_t {
        EVCR = 0x00,
        MAPR = 0x04,
        EXTICR1 = 0x08,
        EXTICR2 = 0x0C,
        EXTICR3 = 0x10,
        EXTICR4 = 0x14,
        MAPR2 = 0x1C,
    };

    // The registers as the reference manual lists them.
    static const std::span<const Register> kRegisters;

    Afio(Diagnostics& diag, std::uint32_t base);

    // The remap register as the hardware holds it (write-only fields included).
    std::uint32_t mapr() const { return regs_.get(MAPR); }
    // MAPR changed (a write, a reset): pins move with it at once.
    Signal<>& remapped() { return remapped_; }

    // The port EXTI line `line` (0-15) takes pin `line` of: 0 for A, 1 for
    // B and so on, as EXTICR1-4 choose.
    unsigned exti_port(unsigned line) const;
    // EXTICR changed (a write, a reset): the lines follow other pins at once.
    Signal<>& exti_sources_changed() { return exti_sources_changed_; }

private:
    void reset_state() override;
    Signal<> remapped_;
    Signal<> exti_sources_changed_;
};

}  // namespace tw
