// I2C1 set-up and the bus scan, on the emulated bus.
#include <cstdio>

#include "board/faults.h"
#include "bus_log.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

constexpr std::uint32_t kI2c1Cr1 = 0x40005400, kI2c1Cr2 = 0x40005404, kI2c1Ccr = 0x4000541C, kI2c1Trise = 0x40005420;

class Scan : public ImageTest {
protected:
    // Runs start-up up to the seeding of the generator: the scan is over.
    std::string scan_output(const BoardConfig& config = {}) {
        boot(config);
        log_ = std::make_unique<BusLog>(board().i2c_bus());
        const RunResult r = board().run_until("srand", seconds(2));
        EXPECT_EQ(r.reason, StopReason::Breakpoint) << r.detail;
        board().time().advance(milliseconds(1));  // the last frame out
        return board().console_text();
    }
    std::unique_ptr<BusLog> log_;
};

TEST_P(Scan, TheDefaultBoardShowsTheClockChipAlone) {
    EXPECT_EQ(scan_output(), "Found I2C device at address 0x68 (hexadecimal), or 104 (decimal)\r\n");
}

// The fixed wait is what lets the address byte and its acknowledge go by
// before ADDR is tested. Cut to nothing (each call returns at once), the
// test comes while the address is still on the lines: nobody is found, as
// on a board.
TEST_P(Scan, WithoutItsFixedWaitTheScanFindsNobody) {
    boot();
    log_ = std::make_unique<BusLog>(board().i2c_bus());
    for (int probe = 0; probe < 128; ++probe) {
        ASSERT_EQ(board().run_until("delay", milliseconds(100)).reason, StopReason::Breakpoint) << probe;
        board().cpu().set_reg(Reg::PC, board().cpu().reg(Reg::LR) & ~1u);
    }
    ASSERT_EQ(board().run_until("srand", milliseconds(100)).reason, StopReason::Breakpoint);
    board().time().advance(milliseconds(1));
    EXPECT_EQ(board().console_text(), "");
    // The chip did answer its probe: only the test came too early.
    const auto t = log_->transactions();
    ASSERT_EQ(t.size(), 128u);
    EXPECT_TRUE(t[0x68].addresses().at(0).ack);
}

// SCL held low by another part in the middle of the first probe's address
// byte: that probe's wait for both status registers runs out of polls, the
// probes during the hold find the bus taken, and once it is over the scan
// goes on and still finds the clock chip.
TEST_P(Scan, AClockHeldDuringAProbeCostsThatProbeAndTheScanGoesOn) {
    boot();
    ASSERT_EQ(board().run_until("i2c1_scan_bus", seconds(1)).reason, StopReason::Breakpoint);
    BusLog log(board().i2c_bus());
    const Cycles hold_at = board().time().now() + microseconds(30);
    char at[48];
    std::snprintf(at, sizeof at, "scl-low:at=%llu.%03lluus,for=10ms", static_cast<unsigned long long>(hold_at / 8),
                  static_cast<unsigned long long>(hold_at % 8 * 125));
    board().faults().add(at);
    const RunResult r = board().run_until("srand", seconds(2));
    ASSERT_EQ(r.reason, StopReason::Breakpoint) << r.detail;
    board().time().advance(milliseconds(1));
    EXPECT_EQ(board().console_text(), "Found I2C device at address 0x68 (hexadecimal), or 104 (decimal)\r\n");
    ASSERT_FALSE(log.events().empty());
    EXPECT_LE(log.events().front().time, hold_at) << "the first probe was under way when SCL was taken";
}

TEST_P(Scan, EveryAnsweringAddressGetsItsLineInHexAndDecimal) {
    BoardConfig config;
    config.devices = {{"24c32", 0x0A}, {"24c32", 0x50}};
    EXPECT_EQ(scan_output(config),
              "Found I2C device at address 0xA (hexadecimal), or 10 (decimal)\r\n"
              "Found I2C device at address 0x50 (hexadecimal), or 80 (decimal)\r\n"
              "Found I2C device at address 0x68 (hexadecimal), or 104 (decimal)\r\n");
}

TEST_P(Scan, AnEmptyBusPrintsNothing) {
    BoardConfig config;
    config.rtc_present = false;
    EXPECT_EQ(scan_output(config), "");
}

TEST_P(Scan, ProbesAll128AddressesOnceInOrderEachAsItsOwnWriteTransaction) {
    scan_output();
    const auto transactions = log_->transactions();
    ASSERT_EQ(transactions.size(), 128u);
    for (unsigned address = 0; address < 128; ++address) {
        const auto& t = transactions[address];
        const auto a = t.addresses();
        ASSERT_EQ(a.size(), 1u) << address;
        EXPECT_EQ(a[0].address, address);
        EXPECT_FALSE(a[0].read);
        EXPECT_EQ(a[0].ack, address == 0x68) << address;
        EXPECT_TRUE(t.written().empty()) << address;
        EXPECT_EQ(t.events.back().kind, I2cEvent::Kind::Stop) << address;
    }
}

TEST_P(Scan, InitLeavesTheTimingFieldsAndEnablesThePeripheralOnceOrTwice) {
    boot_to_main();
    for (int round = 1; round <= 2; ++round) {
        call("i2c_init");
        EXPECT_EQ(read32(kI2c1Cr2) & 0x3Fu, 8u) << "call " << round;
        EXPECT_EQ(read32(kI2c1Trise), 9u) << "call " << round;
        EXPECT_EQ(read32(kI2c1Ccr), 40u) << "call " << round;
        EXPECT_EQ(read32(kI2c1Cr1) & 1u, 1u) << "call " << round;
        // PB6 and PB7: alternate-function open-drain, 50 MHz.
        EXPECT_EQ(read32(0x40010C00) >> 24, 0xFFu) << "call " << round;
    }
}

// Two bytes the firmware receives back to back: the second starts as the
// first one's acknowledge bit ends (the receiver does not wait for DR to be
// read), so the gap is nine SCL periods of the bus, whatever the firmware's
// reaction time.
TEST_P(Scan, TheBusRunsAt100kHz) {
    boot();
    BusLog log(board().i2c_bus());
    board().run_until("srand", seconds(2));
    ASSERT_EQ(board().run_until("printf", seconds(1)).reason, StopReason::Breakpoint);
    const auto reads = log.register_reads(0x68);
    ASSERT_EQ(reads.size(), 1u);
    std::vector<Cycles> received;
    for (const auto& e : reads[0].events)
        if (e.kind == I2cEvent::Kind::Read) received.push_back(e.time);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1] - received[0], microseconds(90));  // nine bits at 10 us
}

TW_INSTANTIATE_BUILDS(Scan);

}  // namespace
}  // namespace tw::test
