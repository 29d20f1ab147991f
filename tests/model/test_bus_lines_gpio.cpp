// GPIOB's PB6 (SCL) and PB7 (SDA) on the board's bus lines: IDR reads the
// lines, general-purpose outputs drive them, so software can clock SCL by
// hand. Through the peripheral bus, with no firmware.
#include <gtest/gtest.h>

#include <sstream>

#include "board/board.h"
#include "bus/line_faults.h"

namespace tw {
namespace {

constexpr std::uint32_t kRcc = 0x40021000, kGpiob = 0x40010C00, kI2c1 = 0x40005400;
constexpr std::uint32_t kApb2enr = kRcc + 0x18, kApb1enr = kRcc + 0x1C;
constexpr std::uint32_t kCrl = kGpiob + 0x00, kIdr = kGpiob + 0x08, kOdr = kGpiob + 0x0C, kBsrr = kGpiob + 0x10,
                        kBrr = kGpiob + 0x14;
constexpr std::uint32_t kScl = 1u << 6, kSda = 1u << 7;

class BusPins : public ::testing::Test {
protected:
    BusPins() : board_(config()) {
        write(kApb2enr, read(kApb2enr) | (1u << 3) | 1u);  // IOPBEN, AFIOEN
        write(kApb1enr, read(kApb1enr) | (1u << 21));      // I2C1EN
    }
    BoardConfig config() {
        BoardConfig c;
        c.diagnostics = &log_;
        return c;
    }
    std::uint32_t read(std::uint32_t address) { return board_.mmio().read(address, 4); }
    void write(std::uint32_t address, std::uint32_t value) { board_.mmio().write(address, 4, value); }
    // PB6 and PB7 both set to one CNF/MODE nibble.
    void pins(std::uint32_t nibble) { write(kCrl, (read(kCrl) & 0x00FFFFFFu) | nibble << 24 | nibble << 28); }
    std::uint32_t idr() { return read(kIdr) & (kScl | kSda); }
    I2cLines& lines() { return board_.i2c_bus().lines(); }

    std::ostringstream log_;
    Board board_;
};

TEST_F(BusPins, OutputsDriveTheLinesAndIdrReadsThem) {
    struct Case {
        const char* name;
        std::uint32_t nibble;  // CNF and MODE of both pins
        std::uint32_t odr;
        std::uint32_t idr;     // lines as read back
    };
    const Case cases[] = {
        {"open-drain, released", 0x7, kScl | kSda, kScl | kSda},
        {"open-drain, SCL low", 0x7, kSda, kSda},
        {"open-drain, both low", 0x7, 0, 0},
        {"push-pull low", 0x3, kScl, kScl},
        {"floating inputs", 0x4, 0, kScl | kSda},
        {"alternate function, I2C1 idle", 0xF, 0, kScl | kSda},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(kOdr, c.odr);
        pins(c.nibble);
        EXPECT_EQ(idr(), c.idr);
        EXPECT_EQ(lines().level(I2cLine::Scl), (c.idr & kScl) != 0);
        EXPECT_EQ(lines().level(I2cLine::Sda), (c.idr & kSda) != 0);
    }
    // Another driver's low shows on a pin whose own output lets go.
    StuckSdaSlave stuck(lines());
    pins(0x7);
    write(kOdr, kScl | kSda);
    stuck.engage();
    EXPECT_EQ(idr(), kScl);
}

TEST_F(BusPins, NineClocksByHandFreeAStuckSlaveAndAStopClearsBusy) {
    // I2C1 enabled on its pins sees the stuck SDA and is busy.
    write(kI2c1 + 0x04, 8);
    write(kI2c1 + 0x1C, 40);
    write(kI2c1 + 0x00, 1);
    StuckSdaSlave stuck(lines());
    stuck.engage();
    pins(0xF);
    EXPECT_TRUE(read(kI2c1 + 0x18) & 2u) << "BUSY";
    // The pins as open-drain outputs, released, then SCL clocked by BRR/BSRR.
    write(kBsrr, kScl | kSda);
    pins(0x7);
    unsigned clocks = 0;
    while (!(idr() & kSda) && clocks < 12) {
        write(kBrr, kScl);
        EXPECT_EQ(idr() & kScl, 0u);
        board_.time().advance(40);
        write(kBsrr, kScl);
        EXPECT_TRUE(idr() & kScl);
        board_.time().advance(40);
        ++clocks;
    }
    // Let go at the falling edge after the ninth clock: seen at the tenth check.
    EXPECT_EQ(clocks, 10u);
    EXPECT_FALSE(stuck.holding());
    // The lines were the GPIO's: I2C1 still busy. A STOP made by hand,
    // seen on the lines I2C1 watches, clears it.
    EXPECT_TRUE(read(kI2c1 + 0x18) & 2u);
    write(kBrr, kScl);
    write(kBrr, kSda);
    write(kBsrr, kScl);
    EXPECT_TRUE(read(kI2c1 + 0x18) & 2u);
    write(kBsrr, kSda);
    EXPECT_FALSE(read(kI2c1 + 0x18) & 2u);
}

TEST_F(BusPins, ARemapMovesTheLinesToThePinsItNamesAtOnce) {
    // PB8 and PB9 open-drain outputs driving low, PB6 and PB7 released:
    // the lines follow whichever pair the remap bit names, from the write
    // to MAPR on (no GPIO write in between), and back after an AFIO reset.
    constexpr std::uint32_t kCrh = kGpiob + 0x04, kMapr = 0x40010000 + 0x04, kApb2rstr = kRcc + 0x0C;
    pins(0x7);
    write(kCrh, (read(kCrh) & ~0xFFu) | 0x77u);
    write(kOdr, kScl | kSda);  // PB6, PB7 high; PB8, PB9 low
    EXPECT_TRUE(lines().level(I2cLine::Scl));
    EXPECT_TRUE(lines().level(I2cLine::Sda));
    write(kMapr, 1u << 1);  // I2C1_REMAP
    EXPECT_FALSE(lines().level(I2cLine::Scl));
    EXPECT_FALSE(lines().level(I2cLine::Sda));
    EXPECT_EQ(read(kGpiob + 0x08) & (3u << 8), 0u) << "PB8/PB9 read the lines";
    write(kMapr, 0);
    EXPECT_TRUE(lines().level(I2cLine::Scl));
    EXPECT_TRUE(lines().level(I2cLine::Sda));
    write(kMapr, 1u << 1);
    write(kApb2rstr, 1u);  // AFIORST: MAPR back to 0
    write(kApb2rstr, 0);
    EXPECT_TRUE(lines().level(I2cLine::Scl));
    EXPECT_TRUE(lines().level(I2cLine::Sda));
}

}  // namespace
}  // namespace tw
