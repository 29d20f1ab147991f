#include "periph/rcc.h"

#include <sstream>

namespace tw {

namespace {
constexpr std::uint32_t kCrHsiOn = 1u << 0, kCrHsiRdy = 1u << 1, kCrHsiTrimReset = 0x10u << 3;
constexpr std::uint32_t kCrHseOn = 1u << 16, kCrPllOn = 1u << 24;
constexpr std::uint32_t kCfgrSw = 0x3u, kCfgrSws = 0x3u << 2;
}  // namespace

void Rcc::reset() {
    cr_ = kCrHsiOn | kCrHsiRdy | kCrHsiTrimReset;
    cfgr_ = cir_ = apb2rstr_ = apb1rstr_ = 0;
    ahbenr_ = 0x14;  // SRAM and flash interface clocks run from reset
    apb2enr_ = apb1enr_ = bdcr_ = 0;
    csr_ = 0x0C000000;  // reset flags: pin reset, power-on reset
}

std::uint32_t Rcc::read(std::uint32_t offset) {
    if (offset > CSR)
        diag_.once("rcc-read-" + std::to_string(offset), "RCC: read of reserved offset " + std::to_string(offset));
    return peek(offset);
}

std::uint32_t Rcc::peek(std::uint32_t offset) const {
    switch (offset) {
        case CR: return cr_;
        case CFGR: return cfgr_;
        case CIR: return cir_;
        case APB2RSTR: return apb2rstr_;
        case APB1RSTR: return apb1rstr_;
        case AHBENR: return ahbenr_;
        case APB2ENR: return apb2enr_;
        case APB1ENR: return apb1enr_;
        case BDCR: return bdcr_;
        case CSR: return csr_;
        default: return 0;
    }
}

void Rcc::write(std::uint32_t offset, std::uint32_t value) {
    auto resets = [this](PeripheralBus bus, std::uint32_t bits) {
        if (!reset_hook_) return;
        for (unsigned bit = 0; bit < 32; ++bit)
            if (bits & (1u << bit)) reset_hook_(bus, bit);
    };
    switch (offset) {
        case CR:
            if (value & (kCrHseOn | kCrPllOn))
                diag_.once("rcc-clock-tree", "RCC: HSE and PLL are not modelled; the core stays on the 8 MHz HSI");
            // The internal oscillator clocks the system, so it cannot be
            // switched off and is always ready; the others never start.
            cr_ = (value & 0x010D00F9u) | kCrHsiOn | kCrHsiRdy;
            break;
        case CFGR:
            if (value & kCfgrSw)
                diag_.once("rcc-clock-tree", "RCC: HSE and PLL are not modelled; the core stays on the 8 MHz HSI");
            cfgr_ = value & ~(kCfgrSw | kCfgrSws);
            break;
        case CIR: cir_ = value & 0x00001F00u; break;
        case APB2RSTR: apb2rstr_ = value; resets(PeripheralBus::Apb2, value); break;
        case APB1RSTR: apb1rstr_ = value; resets(PeripheralBus::Apb1, value); break;
        case AHBENR: ahbenr_ = value; break;
        case APB2ENR: apb2enr_ = value; break;
        case APB1ENR: apb1enr_ = value; break;
        case BDCR: bdcr_ = value; break;
        case CSR: {
            // LSION (and its ready flag at once); RMVF clears the reset flags.
            const std::uint32_t flags = (value & (1u << 24)) ? 0u : (csr_ & 0xFC000000u);
            csr_ = flags | (value & 1u) | ((value & 1u) << 1);
            break;
        }
        default:
            diag_.once("rcc-write-" + std::to_string(offset),
                       "RCC: write to reserved offset " + std::to_string(offset));
    }
}

bool Rcc::clock_enabled(PeripheralBus bus, unsigned bit) const {
    const std::uint32_t reg = bus == PeripheralBus::Ahb ? ahbenr_ : bus == PeripheralBus::Apb1 ? apb1enr_ : apb2enr_;
    // A block held in reset does not answer either.
    const std::uint32_t held = bus == PeripheralBus::Apb1 ? apb1rstr_ : bus == PeripheralBus::Apb2 ? apb2rstr_ : 0;
    return ((reg >> bit) & 1u) && !((held >> bit) & 1u);
}

}  // namespace tw
