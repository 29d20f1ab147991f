// Any bytes as the edges a master clocking SCL and SDA by hand makes, with
// the clock chip and an EEPROM on the bus. Whatever the edges left the
// devices doing, a recovery (SCL clocked until SDA reads high, at most nine
// times, then a START and a STOP while SCL stays high) frees the bus, and the
// clock chip then takes a byte into its RAM and gives it back.
//
// Each input byte is one edge: bits 1:0 pick SCL low, SCL high, SDA low or
// SDA high; bits 7:2 the board time (0 to 63 core cycles) that passes after it.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "bus/ds1307.h"
#include "bus/eeprom_24c32.h"
#include "bus/i2c_bus.h"
#include "time/scheduler.h"

namespace tw {
namespace {

void require(bool holds) {
    if (!holds) std::abort();  // libFuzzer keeps the input that broke it
}

constexpr std::uint8_t kRtc = 0x68, kEeprom = 0x50;

class HandMaster {
public:
    HandMaster() {
        bus_.set_master_routed(false);  // no I2C1 on these lines
        bus_.attach(kRtc, std::make_shared<Ds1307>(time_, Ds1307::Config{}));
        bus_.attach(kEeprom, std::make_shared<Eeprom24c32>(time_));
    }

    void edge(std::uint8_t code) {
        const I2cLine line = (code & 2u) ? I2cLine::Sda : I2cLine::Scl;
        bus_.lines().hold(hand_, line, (code & 1u) == 0);
        time_.advance(code >> 2);
    }

    bool sda_high() { return bus_.lines().level(I2cLine::Sda); }
    void scl(bool high) { drive(I2cLine::Scl, high); }
    void sda(bool high) { drive(I2cLine::Sda, high); }

    // Nine clocks from SCL high: enough for a device that was acknowledging
    // a read address, then sends its whole byte (it lets go for the
    // acknowledge bit, where it sees no acknowledge).
    void recover() {
        sda(true);
        scl(true);
        for (int clocks = 0; clocks < 9 && !sda_high(); ++clocks) {
            scl(false);
            scl(true);
        }
        require(sda_high());
        sda(false);  // a START, then a STOP: SCL high all along, so no device moves
        sda(true);
        require(sda_high());
    }

    void start() {
        sda(true);
        scl(true);
        sda(false);
        scl(false);
    }
    void stop() {
        sda(false);
        scl(true);
        sda(true);
    }
    bool send(std::uint8_t byte) {
        for (int bit = 7; bit >= 0; --bit) clock((byte >> bit) & 1u);
        return !clock(true);
    }
    std::uint8_t receive(bool ack) {
        unsigned byte = 0;
        for (int bit = 0; bit < 8; ++bit) byte = byte << 1 | (clock(true) ? 1u : 0u);
        clock(!ack);
        return static_cast<std::uint8_t>(byte);
    }

private:
    void drive(I2cLine line, bool high) {
        bus_.lines().hold(hand_, line, !high);
        time_.advance(40);
    }
    // One bit: SDA set while SCL is low, the line sampled while SCL is high.
    bool clock(bool one) {
        sda(one);
        scl(true);
        const bool level = sda_high();
        scl(false);
        return level;
    }

    Scheduler time_;
    I2cBus bus_{time_};
    I2cLines::Driver hand_ = bus_.lines().add_driver("hand");
};

}  // namespace
}  // namespace tw

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tw::HandMaster master;
    for (std::size_t i = 0; i < size; ++i) master.edge(data[i]);
    master.recover();

    const auto value = static_cast<std::uint8_t>(size * 37u + 11u);
    master.start();
    tw::require(master.send(tw::kRtc << 1));
    tw::require(master.send(0x10));
    tw::require(master.send(value));
    master.stop();
    master.start();
    tw::require(master.send(tw::kRtc << 1));
    tw::require(master.send(0x10));
    master.start();  // repeated START
    tw::require(master.send(tw::kRtc << 1 | 1));
    tw::require(master.receive(false) == value);
    master.stop();
    tw::require(master.sda_high());
    return 0;
}
