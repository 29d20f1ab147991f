#include "periph/flash_interface.h"

#include <string>

namespace tw {

namespace {
using enum Access;
constexpr const char* kNoProgramming = "programming and erasing the flash are not modelled";

constexpr Register kTable[] = {
    // The prefetch buffer is on after reset (PRFTBE and PRFTBS set).
    {"ACR", 0x00, 0x00000030, {{"LATENCY", 0, 3, rw}, {"HLFCYA", 3, 1, rw}, {"PRFTBE", 4, 1, rw}, {"PRFTBS", 5, 1, r}}},
    {"KEYR", 0x04, 0x00000000, {{"FKEYR", 0, 32, w}}},
    {"OPTKEYR", 0x08, 0x00000000, {{"OPTKEYR", 0, 32, w}}},
    // PGERR, WRPRTERR and EOP are cleared by writing 1 (the hook): nothing sets them here.
    {"SR", 0x0C, 0x00000000, {{"BSY", 0, 1, r}, {"PGERR", 2, 1, r}, {"WRPRTERR", 4, 1, r}, {"EOP", 5, 1, r}}},
    {"CR",
     0x10,
     0x00000080,
     {{"PG", 0, 1, rw, kNoProgramming},
      {"PER", 1, 1, rw, kNoProgramming},
      {"MER", 2, 1, rw, kNoProgramming},
      {"OPTPG", 4, 1, rw, kNoProgramming},
      {"OPTER", 5, 1, rw, kNoProgramming},
      {"STRT", 6, 1, rw, kNoProgramming},
      {"LOCK", 7, 1, rw},
      {"OPTWRE", 9, 1, rc_w0},
      {"ERRIE", 10, 1, rw},
      {"EOPIE", 12, 1, rw}}},
    {"AR", 0x14, 0x00000000, {{"FAR", 0, 32, w}}},
    // The option bytes as erased: no read protection, the watchdogs by software.
    {"OBR",
     0x1C,
     0x03FFFFFC,
     {{"OPTERR", 0, 1, r},
      {"RDPRT", 1, 1, r},
      {"WDG_SW", 2, 1, r},
      {"nRST_STOP", 3, 1, r},
      {"nRST_STDBY", 4, 1, r},
      {"Data0", 10, 8, r},
      {"Data1", 18, 8, r}}},
    {"WRPR", 0x20, 0xFFFFFFFF, {{"WRP", 0, 32, r}}},
};

constexpr std::uint32_t kAcrLatency = field_mask(kTable, FlashInterface::ACR, "LATENCY");
constexpr std::uint32_t kAcrHlfcya = field_mask(kTable, FlashInterface::ACR, "HLFCYA");
constexpr std::uint32_t kAcrPrftbe = field_mask(kTable, FlashInterface::ACR, "PRFTBE");
constexpr std::uint32_t kAcrPrftbs = field_mask(kTable, FlashInterface::ACR, "PRFTBS");
constexpr std::uint32_t kSrClearedByOne = 0x34;
constexpr std::uint32_t kCrLock = field_mask(kTable, FlashInterface::CR, "LOCK");
constexpr std::uint32_t kCrOptwre = field_mask(kTable, FlashInterface::CR, "OPTWRE");

// RM0008: 0 wait states up to 24 MHz of SYSCLK, 1 up to 48, 2 up to 72.
unsigned wait_states_needed(std::uint32_t sysclk) {
    return sysclk <= 24'000'000 ? 0 : sysclk <= 48'000'000 ? 1 : 2;
}
}  // namespace

const std::span<const Register> FlashInterface::kRegisters{kTable};

FlashInterface::FlashInterface(std::uint32_t base, Diagnostics& diag)
    : RegisterBlock("FLASH", base, 0x400, kTable, diag), diag_(diag) {
    regs_.on_write(ACR, [this](std::uint32_t, std::uint32_t before) { write_acr(before); });
    regs_.on_write(SR,
                   [this](std::uint32_t written, std::uint32_t) { regs_.clear_bits(SR, written & kSrClearedByOne); });
    // KEY1 then KEY2 unlocks; any other word, or a key while unlocked, locks
    // the controller until the next reset.
    const auto sequence = [this](KeyState& state, std::uint32_t key) {
        if (state == KeyState::Locked && key == kKey1)
            state = KeyState::FirstKey;
        else if (state == KeyState::FirstKey && key == kKey2)
            state = KeyState::Unlocked;
        else {
            if (state != KeyState::Refused)
                diag_.once("flash-key", "FLASH: a wrong key sequence: the controller stays locked until reset");
            state = KeyState::Refused;
        }
    };
    regs_.on_write(KEYR, [this, sequence](std::uint32_t key, std::uint32_t) {
        sequence(fpec_, key);
        if (fpec_ == KeyState::Unlocked) regs_.clear_bits(CR, kCrLock);
        if (fpec_ == KeyState::Refused) regs_.set_bits(CR, kCrLock);
    });
    regs_.on_write(OPTKEYR, [this, sequence](std::uint32_t key, std::uint32_t) {
        // The option bytes' keys are taken once the controller is unlocked.
        if (regs_.any(CR, kCrLock)) return;
        sequence(options_, key);
        if (options_ == KeyState::Unlocked) regs_.set_bits(CR, kCrOptwre);
    });
    regs_.on_write(CR, [this](std::uint32_t written, std::uint32_t before) {
        // Locked, CR takes no write; LOCK written 1 locks it again (and
        // cannot be written 0: only the keys clear it).
        if (before & kCrLock) {
            regs_.set(CR, before);
            return;
        }
        std::uint32_t cr = regs_.get(CR);
        if (written & kCrLock) {
            fpec_ = KeyState::Locked;
            options_ = KeyState::Locked;
            cr = (cr | kCrLock) & ~kCrOptwre;
        }
        if (!(cr & kCrOptwre)) options_ = KeyState::Locked;
        regs_.set(CR, cr);
    });
}

void FlashInterface::reset_state() {
    fpec_ = KeyState::Locked;
    options_ = KeyState::Locked;
    timing_changed_.emit();
}

void FlashInterface::set_clocks(const ClockRates& rates) {
    sysclk_ = rates.sysclk;
    hclk_ = rates.hclk;
    pll_clocked_ = rates.source == SysClockSource::Pll;
    check_latency();
}

void FlashInterface::write_acr(std::uint32_t before) {
    std::uint32_t acr = regs_.get(ACR);
    if ((acr & kAcrLatency) > 2)
        diag_.once("flash-latency-reserved", "FLASH: ACR.LATENCY = " + std::to_string(acr & kAcrLatency) +
                                                 " is reserved; the model takes it as 2 wait states");
    // The manual: the buffer is switched on or off only while SYSCLK is
    // below 24 MHz and HCLK is SYSCLK. It is silent on what a switch at
    // another clock does: the model leaves the buffer as it was.
    const bool on = acr & kAcrPrftbe;
    if (on != ((before & kAcrPrftbe) != 0) || on != ((acr & kAcrPrftbs) != 0)) {
        if (sysclk_ < 24'000'000 && hclk_ == sysclk_)
            acr = on ? acr | kAcrPrftbs : acr & ~kAcrPrftbs;
        else
            diag_.once("flash-prefetch-switch",
                       "FLASH: ACR.PRFTBE changed at a SYSCLK of 24 MHz or more, or with an AHB prescaler: the "
                       "prefetch buffer stays " +
                           std::string(acr & kAcrPrftbs ? "on" : "off"));
    }
    regs_.set(ACR, acr);
    check_latency();
    if ((acr ^ before) & (kAcrLatency | kAcrPrftbs)) timing_changed_.emit();
}

void FlashInterface::check_latency() {
    const std::uint32_t acr = regs_.get(ACR);
    const unsigned latency = acr & kAcrLatency, needed = wait_states_needed(sysclk_);
    if (latency < needed)
        diag_.once("flash-latency", "FLASH: ACR.LATENCY = " + std::to_string(latency) + " at a SYSCLK of " +
                                        std::to_string(sysclk_ / 1'000'000) + " MHz; the chip needs " +
                                        std::to_string(needed) +
                                        " wait states there (the flash would be misread on silicon)");
    if ((acr & kAcrHlfcya) && pll_clocked_)
        diag_.once("flash-half-cycle",
                   "FLASH: ACR.HLFCYA with the PLL as SYSCLK: half-cycle access is for clocks below 8 MHz");
}

}  // namespace tw
