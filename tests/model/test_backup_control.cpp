// RCC_BDCR as the backup domain's: written only with PWR_CR.DBP, RTCSEL
// chosen once, BDRST resetting the domain (BKP's data too), kept with the
// running LSE through a reset of the chip; the RTC's clock it selects.
#include <gtest/gtest.h>

#include <sstream>

#include "board/board.h"

namespace tw {
namespace {

constexpr std::uint32_t kRcc = 0x40021000, kCr = kRcc, kApb1enr = kRcc + 0x1C, kBdcr = kRcc + 0x20, kCsr = kRcc + 0x24;
constexpr std::uint32_t kPwrCr = 0x40007000, kDbp = 1u << 8, kBkpDr1 = 0x40006C04;
constexpr std::uint32_t kLseOn = 1u << 0, kLseRdy = 1u << 1, kLseByp = 1u << 2, kRtcEn = 1u << 15, kBdRst = 1u << 16;
// Puts the source number in bits 9:8 with no mask, so only 0 to 3 fit: rtcsel(3) is 0x300, while 4
// would spill into bit 10. 1 picks the LSE, 2 the LSI, 3 the HSE divided by 128.
constexpr std::uint32_t rtcsel(std::uint32_t source) {
    return source << 8;
}

// Each test starts with the backup domain already writable; a test of the write protection has to
// clear DBP itself.
class BackupControl : public ::testing::Test {
protected:
    BackupControl() : board_(config()) {
        write(kApb1enr, 3u << 27);  // PWR and BKP clocks
        write(kPwrCr, kDbp);
    }
    BoardConfig config() {
        BoardConfig c;
        c.diagnostics = &log_;
        return c;
    }
    std::uint32_t read(std::uint32_t address) { return board_.mmio().read(address, 4); }
    void write(std::uint32_t address, std::uint32_t value) { board_.mmio().write(address, 4, value); }

    // Declared before board_, which is given its address through config(): members are built in
    // this order and destroyed in reverse, so the log outlives the board.
    std::ostringstream log_;
    Board board_;
};

TEST_F(BackupControl, WritesNeedDbpAndTheRtcClockIsChosenOnceUntilTheDomainIsReset) {
    write(kPwrCr, 0);
    write(kBdcr, rtcsel(2) | kRtcEn);
    EXPECT_EQ(read(kBdcr), 0u) << "without DBP";
    EXPECT_NE(log_.str().find("RCC: BDCR written while PWR_CR.DBP is 0"), std::string::npos) << log_.str();
    write(kPwrCr, kDbp);
    struct Case {
        const char* what;
        std::uint32_t written, reads;
    };
    // The order matters, as each step starts from the state the one before left. In the BDRST step
    // 0x10301 is written and only 0x10000 reads back; the next write has BDRST clear, and so
    // releases the domain and chooses source 3 at once.
    const Case steps[] = {
        {"LSI chosen", rtcsel(2) | kRtcEn, rtcsel(2) | kRtcEn},
        {"another source refused, RTCEN cleared", rtcsel(1), rtcsel(2)},
        {"0 written: still the LSI", 0, rtcsel(2)},
        {"LSE bypassed: no clock on the board's crystal pins", kLseOn | kLseByp, rtcsel(2) | kLseOn | kLseByp},
        {"LSEBYP kept while the LSE is on", kLseOn, rtcsel(2) | kLseOn | kLseByp},
        {"BDRST: the domain held in reset", kBdRst | rtcsel(3) | kLseOn, kBdRst},
        {"released: a source can be chosen again", rtcsel(3), rtcsel(3)},
    };
    // Written before the steps so that the BDRST among them has something to clear.
    write(kBkpDr1, 0xBEEF);
    for (const Case& s : steps) {
        write(kBdcr, s.written);
        EXPECT_EQ(read(kBdcr), s.reads) << s.what;
    }
    EXPECT_EQ(read(kBkpDr1), 0u) << "BDRST cleared the backup data";
}

TEST_F(BackupControl, TheLseAndBdcrRunOnThroughAResetOfTheChipAndStopAtPowerUp) {
    write(kBdcr, kLseOn | rtcsel(1) | kRtcEn);
    EXPECT_EQ(board_.rcc().clocks().rtc, 0u) << "the LSE not ready yet";
    board_.time().advance(seconds(1) + 1);
    EXPECT_EQ(read(kBdcr), kLseOn | kLseRdy | rtcsel(1) | kRtcEn);
    EXPECT_EQ(board_.rcc().clocks().rtc, 32'768u);
    write(kBkpDr1, 0x1234);
    board_.rcc().chip_reset(ResetCause::Pin);
    EXPECT_EQ(read(kBdcr), kLseOn | kLseRdy | rtcsel(1) | kRtcEn) << "no new start-up";
    EXPECT_EQ(board_.rcc().clocks().rtc, 32'768u);
    // The chip's reset cleared the clock enables, and BKP reads 0 without its clock. BDCR above
    // needed none of this, being RCC's own register.
    write(kApb1enr, 3u << 27);
    EXPECT_EQ(read(kBkpDr1), 0x1234u);
    board_.reset_backup_domain();
    EXPECT_EQ(read(kBdcr), 0u);
    EXPECT_EQ(read(kBkpDr1), 0u);
    EXPECT_EQ(board_.rcc().clocks().rtc, 0u);
}

TEST_F(BackupControl, RtcclkIsRtcselsSourceOnceReadyWithRtcen) {
    struct Case {
        std::uint32_t sel;
        std::uint32_t start_register, start_bits;
        std::uint32_t hz;
    };
    const Case cases[] = {{1, kBdcr, kLseOn, 32'768}, {2, kCsr, 1u << 0, 40'000}, {3, kCr, 1u << 16, 62'500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sel);
        // RTCSEL sticks once chosen, so without this the second case would still run on the first
        // one's source.
        board_.reset_backup_domain();
        write(kBdcr, rtcsel(c.sel));
        EXPECT_EQ(board_.rcc().clocks().rtc, 0u) << "RTCEN clear";
        // ORed in because the LSE's start bit lies in BDCR itself, where a plain write would lose
        // the RTCSEL just chosen.
        write(c.start_register, read(c.start_register) | c.start_bits);
        write(kBdcr, read(kBdcr) | kRtcEn);
        board_.time().advance(seconds(1) + 1);
        EXPECT_EQ(board_.rcc().clocks().rtc, c.hz);
    }
}

}  // namespace
}  // namespace tw
