// Alternate-function I/O: pin remapping and the EXTI line sources.
#pragma once

#include "core/diagnostics.h"
#include "core/peripheral.h"

namespace tw {

class Afio : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x40010000;
    enum Offset : std::uint32_t { EVCR = 0x00, MAPR = 0x04, EXTICR1 = 0x08, EXTICR4 = 0x14, MAPR2 = 0x1C };
    static constexpr std::uint32_t kMaprI2c1Remap = 1u << 1;
    static constexpr std::uint32_t kMaprUsart2Remap = 1u << 3;

    explicit Afio(Diagnostics& diag) : Peripheral("AFIO", kBase, 0x400), diag_(diag) { reset(); }

    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::uint32_t peek(std::uint32_t offset) const override;
    void reset() override;

    std::uint32_t mapr() const { return mapr_; }

private:
    Diagnostics& diag_;
    std::uint32_t evcr_ = 0, mapr_ = 0, exticr_[4] = {}, mapr2_ = 0;
};

}  // namespace tw
