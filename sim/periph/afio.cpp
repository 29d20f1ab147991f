#include "periph/afio.h"

namespace tw {

namespace {
constexpr std::uint32_t kSwjCfg = 0x7u << 24;  // write-only
}

void Afio::reset() {
    evcr_ = mapr_ = mapr2_ = 0;
    for (auto& r : exticr_) r = 0;
}

std::uint32_t Afio::read(std::uint32_t offset) {
    if (offset > MAPR2 || (offset > EXTICR4 && offset < MAPR2))
        diag_.once("afio-read-" + std::to_string(offset), "AFIO: read of reserved offset " + std::to_string(offset));
    return peek(offset);
}

std::uint32_t Afio::peek(std::uint32_t offset) const {
    if (offset >= EXTICR1 && offset <= EXTICR4) return exticr_[(offset - EXTICR1) / 4];
    switch (offset) {
        case EVCR: return evcr_;
        case MAPR: return mapr_ & ~kSwjCfg;
        case MAPR2: return mapr2_;
        default: return 0;
    }
}

void Afio::write(std::uint32_t offset, std::uint32_t value) {
    if (offset >= EXTICR1 && offset <= EXTICR4) {
        exticr_[(offset - EXTICR1) / 4] = value & 0xFFFFu;
        return;
    }
    switch (offset) {
        case EVCR: evcr_ = value & 0xFFu; break;
        case MAPR: mapr_ = value & 0x071FFFFFu; break;
        case MAPR2: mapr2_ = value & 0x000007E0u; break;
        default:
            diag_.once("afio-write-" + std::to_string(offset), "AFIO: write to reserved offset " + std::to_string(offset));
    }
}

}  // namespace tw
