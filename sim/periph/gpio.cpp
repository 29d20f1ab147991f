#include "periph/gpio.h"

namespace tw {

void Gpio::reset() {
    crl_ = crh_ = 0x44444444;  // every pin a floating input
    odr_ = lckr_ = 0;
}

void Gpio::set_input_level(unsigned pin, bool high) {
    if (high) inputs_ |= 1u << pin;
    else inputs_ &= ~(1u << pin);
}

std::uint32_t Gpio::read(std::uint32_t offset) {
    if (offset > LCKR)
        diag_.once(name() + "-read-" + std::to_string(offset), name() + ": read of reserved offset " + std::to_string(offset));
    return peek(offset);
}

std::uint32_t Gpio::peek(std::uint32_t offset) const {
    switch (offset) {
        case CRL: return crl_;
        case CRH: return crh_;
        case IDR: {
            std::uint32_t idr = 0;
            for (unsigned pin = 0; pin < 16; ++pin) {
                const bool driven = mode(pin) != 0 && !(cnf(pin) & 2u);
                const bool level = driven ? (odr_ >> pin) & 1u : (inputs_ >> pin) & 1u;
                idr |= static_cast<std::uint32_t>(level) << pin;
            }
            return idr;
        }
        case ODR: return odr_;
        case BSRR:
        case BRR: return 0;  // write-only
        case LCKR: return lckr_;
        default: return 0;
    }
}

void Gpio::write(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
        case CRL: crl_ = value; break;
        case CRH: crh_ = value; break;
        case IDR: break;  // read-only
        case ODR: odr_ = value & 0xFFFFu; break;
        case BSRR: odr_ = (odr_ & ~(value >> 16)) | (value & 0xFFFFu); break;  // set wins over reset
        case BRR: odr_ &= ~(value & 0xFFFFu); break;
        case LCKR:
            diag_.once(name() + "-lock", name() + ": configuration locking is not modelled");
            lckr_ = value & 0x1FFFFu;
            break;
        default:
            diag_.once(name() + "-write-" + std::to_string(offset), name() + ": write to reserved offset " + std::to_string(offset));
    }
}

}  // namespace tw
