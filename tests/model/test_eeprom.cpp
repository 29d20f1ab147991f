// The 24C32 EEPROM on the bus: page writes, the write cycle, reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bus/eeprom_24c32.h"
#include "bus/i2c_bus.h"
#include "bus_master.h"
#include "time/scheduler.h"

namespace tw {
namespace {

// Exercises an Eeprom24c32 model over a simulated I2C bus, with board time moved by hand. Tests
// write through the bus, let the write cycle pass, then read back through the bus or look straight
// into memory with peek; poke prepares contents without a write cycle. A write that carried data
// and ended in a STOP makes the chip refuse its address until the cycle is over, so
// wait_write_cycle has to come before the next bus access.
constexpr std::uint8_t kAddress = 0x50;

class EepromTest : public ::testing::Test {
protected:
    EepromTest() { bus.attach(kAddress, rom); }

    // Address bytes, then data; returns whether every byte was acknowledged.
    bool write(std::uint16_t at, const std::vector<std::uint8_t>& data, bool stop = true) {
        master.start();
        bool acked = master.address(kAddress << 1);
        // The call stands to the left of && so that each byte is sent even after one was refused.
        // The memory address goes high byte first.
        acked = master.write(static_cast<std::uint8_t>(at >> 8)) && acked;
        acked = master.write(static_cast<std::uint8_t>(at)) && acked;
        for (const auto byte : data) acked = master.write(byte) && acked;
        if (stop) master.stop();
        return acked;
    }
    std::vector<std::uint8_t> read_current(std::size_t count) {
        master.start();
        EXPECT_TRUE(master.address((kAddress << 1) | 1));
        return master.read_then_stop(count);
    }
    // A dummy write sets the address, then a current-address read.
    std::vector<std::uint8_t> read(std::uint16_t at, std::size_t count) {
        // Leaving out the STOP makes the START in read_current a repeated one. The acknowledge is
        // not looked at here, but read_current expects its own address to be acknowledged.
        write(at, {}, false);
        return read_current(count);
    }
    void wait_write_cycle() { time.advance(Eeprom24c32::kWriteCycle); }

    Scheduler time;
    I2cBus bus{time};
    test::HandMaster master{bus};
    std::shared_ptr<Eeprom24c32> rom = std::make_shared<Eeprom24c32>(time);
};

TEST_F(EepromTest, ComesErased) {
    EXPECT_EQ(read(0x000, 4), (std::vector<std::uint8_t>(4, 0xFF)));
    EXPECT_EQ(rom->peek(0xFFF), 0xFF);
}

TEST_F(EepromTest, WriteThenReadBack) {
    ASSERT_TRUE(write(0x123, {0x10, 0x20, 0x30}));
    wait_write_cycle();
    EXPECT_EQ(read(0x123, 3), (std::vector<std::uint8_t>{0x10, 0x20, 0x30}));
}

// The address steps in its low five bits alone, so four bytes from 0x03E go to 0x03E, 0x03F, 0x020
// and 0x021.
TEST_F(EepromTest, PageWriteWrapsWithinItsPage) {
    ASSERT_TRUE(write(0x03E, {0xA1, 0xA2, 0xA3, 0xA4}));  // page 0x020..0x03F
    wait_write_cycle();
    EXPECT_EQ(rom->peek(0x03E), 0xA1);
    EXPECT_EQ(rom->peek(0x03F), 0xA2);
    EXPECT_EQ(rom->peek(0x020), 0xA3);
    EXPECT_EQ(rom->peek(0x021), 0xA4);
    EXPECT_EQ(rom->peek(0x040), 0xFF);  // the next page is untouched
}

TEST_F(EepromTest, MoreThanAPageOverwritesItsStart) {
    // Two bytes more than a 32-byte page: bytes 32 and 33 land on 0x040 and 0x041 over bytes 0 and
    // 1, and the rest of the page keeps its first values.
    std::vector<std::uint8_t> data(34);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(write(0x040, data));
    wait_write_cycle();
    EXPECT_EQ(rom->peek(0x040), 32);
    EXPECT_EQ(rom->peek(0x041), 33);
    EXPECT_EQ(rom->peek(0x042), 2);
    EXPECT_EQ(rom->peek(0x05F), 31);
}

// 0xF123 keeps its low 12 bits, 0x123, which is all that 4096 bytes need.
TEST_F(EepromTest, AddressBitsAbove12AreIgnored) {
    ASSERT_TRUE(write(0xF123, {0x5A}));
    wait_write_cycle();
    EXPECT_EQ(rom->peek(0x123), 0x5A);
}

TEST_F(EepromTest, WriteCycleNacksTheAddressFor5ms) {
    ASSERT_TRUE(write(0x000, {0x01}));
    const Cycles stopped = time.now();
    time.advance(Eeprom24c32::kWriteCycle - 1);
    master.start();
    EXPECT_FALSE(master.address(kAddress << 1));
    EXPECT_FALSE(master.write(0x00));  // not addressed: nobody acknowledges
    master.stop();                     // a STOP with no data: the cycle runs on
    // Shows that the refused exchange itself took no board time, so the single cycle added next
    // lands exactly on the end of the write cycle.
    EXPECT_EQ(time.now() - stopped, milliseconds(5) - 1);
    time.advance(1);
    master.start();
    EXPECT_TRUE(master.address(kAddress << 1));
    master.stop();
}

TEST_F(EepromTest, AddressOnlyWriteStartsNoWriteCycle) {
    // The STOP follows the two address bytes directly. That sets the address counter and stores
    // nothing, so the chip answers again at once.
    write(0x010, {});
    EXPECT_FALSE(rom->write_cycle_active());
    EXPECT_EQ(read_current(1), (std::vector<std::uint8_t>{0xFF}));
}

TEST_F(EepromTest, RepeatedStartAbortsAWrite) {
    write(0x200, {0x77}, false);
    EXPECT_EQ(read_current(1), (std::vector<std::uint8_t>{0xFF}));
    // The cell itself is checked as well, since a read of 0xFF could have come from another erased
    // address.
    EXPECT_EQ(rom->peek(0x200), 0xFF);
    EXPECT_FALSE(rom->write_cycle_active());
}

TEST_F(EepromTest, SequentialReadWrapsAtTheEndOfMemory) {
    rom->poke(0xFFE, 0x01);
    rom->poke(0xFFF, 0x02);
    rom->poke(0x000, 0x03);
    EXPECT_EQ(read(0xFFE, 3), (std::vector<std::uint8_t>{0x01, 0x02, 0x03}));
}

// Driven directly, not through the bus: after the master's NACK the chip
// sends nothing more and its address counter stays until the next START.
TEST_F(EepromTest, AfterTheMastersNackItSendsNothingUntilTheNextStart) {
    rom->poke(0x010, 0x5A);
    rom->poke(0x011, 0xA5);
    write(0x010, {});  // the address counter at 0x010, no write cycle
    rom->on_start();
    ASSERT_TRUE(rom->on_address(true));
    EXPECT_EQ(rom->on_read(), 0x5A);
    rom->on_master_ack(false);
    EXPECT_EQ(rom->on_read(), 0xFF);
    // One past the byte that was sent: the 0xFF read after the NACK did not move the counter.
    EXPECT_EQ(rom->address_counter(), 0x011);
    rom->on_stop();
    rom->on_start();
    ASSERT_TRUE(rom->on_address(true));
    EXPECT_EQ(rom->on_read(), 0xA5);
}

TEST_F(EepromTest, CurrentAddressReadGoesOnFromTheLastWrite) {
    // Five bytes from 0x100 leave the counter at 0x105, so this marker is the first byte the
    // current-address read should return. Two reads then take it to 0x107 and one more to 0x108.
    rom->poke(0x105, 0x42);
    ASSERT_TRUE(write(0x100, {1, 2, 3, 4, 5}));
    wait_write_cycle();
    EXPECT_EQ(read_current(2), (std::vector<std::uint8_t>{0x42, 0xFF}));
    EXPECT_EQ(read_current(1), (std::vector<std::uint8_t>{0xFF}));  // 0x107
    EXPECT_EQ(rom->address_counter(), 0x108);
}

}  // namespace
}  // namespace tw
