/*
 * Finds where the engine keeps r0-r14 by leaving marks through the API and searching a copy of the
 * CPU object for them. The constructor saves the registers, searches, cross-checks the place in
 * both directions and restores them. Only a place that passes every check reaches regs_; otherwise
 * reason_ says why not.
 */
#include "core/unicorn_registers.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

namespace tw {

namespace {

constexpr unsigned kCount = 15;                // r0-r14
constexpr std::size_t kSearched = 256 * 1024;  // the CPU object's first bytes searched

constexpr std::array<int, kCount> kIds = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                                          UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                          UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};

// Reads what of [from, from + size) is mapped, from its start on.
std::size_t read_own_memory(const void* from, void* into, std::size_t size) {
    // A short or failed read is no error here: the caller searches what came back, possibly
    // nothing.
    iovec local{into, size};
    iovec remote{const_cast<void*>(from), size};
    const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

bool write_all(uc_engine* uc, const std::array<std::uint32_t, kCount>& values) {
    for (unsigned i = 0; i < kCount; ++i)
        if (uc_reg_write(uc, kIds[i], &values[i]) != UC_ERR_OK) return false;
    return true;
}

// Each register gets its own value, so a match also proves the order. For seed 0x7A11C0DE, r0 gets
// 0xE426B967 with its low two bits cleared, 0xE426B964.
std::array<std::uint32_t, kCount> marks(std::uint32_t seed) {
    std::array<std::uint32_t, kCount> m{};
    for (unsigned i = 0; i < kCount; ++i) m[i] = (seed ^ (0x9E3779B9u * (i + 1))) & ~3u;  // sp stays aligned
    return m;
}

}  // namespace

UnicornRegisters::UnicornRegisters(uc_engine* uc, void* cpu) {
    if (!cpu) {
        reason_ = "the engine's CPU object is not known";
        return;
    }
    std::array<std::uint32_t, kCount> saved{};
    for (unsigned i = 0; i < kCount; ++i) uc_reg_read(uc, kIds[i], &saved[i]);

    const auto first = marks(0x7A11C0DEu);
    std::vector<std::uint32_t> image(kSearched / 4);
    std::size_t words = 0;
    if (write_all(uc, first)) words = read_own_memory(cpu, image.data(), kSearched) / 4;
    // found == words means not found, which also covers a failed write or read, where both are 0.
    std::size_t found = words;
    for (std::size_t w = 0; w + kCount <= words && found == words; ++w)
        if (std::memcmp(&image[w], first.data(), sizeof first) == 0) found = w;
    if (found == words) {
        reason_ = "the registers were not found in the engine's CPU object";
        write_all(uc, saved);
        return;
    }
    auto* regs = static_cast<std::uint32_t*>(cpu) + found;
    // Another set must land there too, and read back the same both ways.
    const auto second = marks(0x0DDBA11u);
    bool same = write_all(uc, second);
    for (unsigned i = 0; i < kCount && same; ++i) {
        std::uint32_t api = 0;
        uc_reg_read(uc, kIds[i], &api);
        same = regs[i] == second[i] && api == second[i];
    }
    if (same) {
        // The opposite direction: a direct store must be visible through the API, or write() would
        // change a mere copy.
        regs[3] = 0x13572468u;
        std::uint32_t api = 0;
        uc_reg_read(uc, UC_ARM_REG_R3, &api);
        same = api == 0x13572468u;
    }
    // Restored before the verdict, so both outcomes leave the registers as they were.
    write_all(uc, saved);
    if (!same) {
        reason_ = "the registers found do not follow the engine's own";
        return;
    }
    regs_ = regs;
}

}  // namespace tw
