// A master clocked by hand on the bus's lines, for the device tests: each
// call drives SCL and SDA edge by edge at the board time now (a transfer
// takes no board time), and the devices hear it through their port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bus/i2c_bus.h"

namespace tw::test {

class HandMaster {
public:
    explicit HandMaster(I2cBus& bus) : lines_(bus.lines()), driver_(lines_.add_driver("hand master")) {}
    ~HandMaster() {
        drive(I2cLine::Sda, true);
        drive(I2cLine::Scl, true);
    }
    HandMaster(const HandMaster&) = delete;
    HandMaster& operator=(const HandMaster&) = delete;

    // A START, or a repeated START after a byte (SCL low).
    void start() {
        end_read(true);
        drive(I2cLine::Sda, true);
        drive(I2cLine::Scl, true);
        drive(I2cLine::Sda, false);
        drive(I2cLine::Scl, false);
    }
    // The address byte as sent (7-bit address in bits 7:1, direction in bit
    // 0), or a data byte; true when SDA was low at the acknowledge bit.
    bool address(std::uint8_t byte) { return write(byte); }
    bool write(std::uint8_t byte) {
        for (int bit = 7; bit >= 0; --bit) {
            drive(I2cLine::Sda, ((byte >> bit) & 1u) != 0);
            clock();
        }
        drive(I2cLine::Sda, true);
        return !clock();
    }
    // Eight bits from the slave; master_ack() gives the acknowledge bit (a
    // read() or start() with none given in between acknowledges, a stop()
    // does not).
    std::uint8_t read() {
        end_read(true);
        drive(I2cLine::Sda, true);
        std::uint8_t byte = 0;
        for (int bit = 0; bit < 8; ++bit) byte = static_cast<std::uint8_t>(byte << 1 | (clock() ? 1u : 0u));
        ack_due_ = true;
        return byte;
    }
    void master_ack(bool ack) {
        ack_due_ = false;
        drive(I2cLine::Sda, !ack);
        clock();
        drive(I2cLine::Sda, true);
    }
    void stop() {
        end_read(false);
        drive(I2cLine::Scl, false);
        drive(I2cLine::Sda, false);
        drive(I2cLine::Scl, true);
        drive(I2cLine::Sda, true);
    }

    // Reads `count` bytes from the device addressed for reading,
    // acknowledging all but the last, then sends the STOP.
    std::vector<std::uint8_t> read_then_stop(std::size_t count) {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < count; ++i) {
            bytes.push_back(read());
            master_ack(i + 1 < count);
        }
        stop();
        return bytes;
    }

private:
    void end_read(bool ack) {
        if (ack_due_) master_ack(ack);
    }
    void drive(I2cLine line, bool high) { lines_.hold(driver_, line, !high); }
    // One SCL pulse from low; SDA as it was while SCL was high.
    bool clock() {
        drive(I2cLine::Scl, true);
        const bool sda = lines_.level(I2cLine::Sda);
        drive(I2cLine::Scl, false);
        return sda;
    }

    I2cLines& lines_;
    I2cLines::Driver driver_;
    bool ack_due_ = false;  // a byte read, its acknowledge bit still to come
};

// A device that acknowledges everything, sends 0xFF and counts how often
// its address went by.
class AnsweringDevice : public I2cDevice {
public:
    std::string kind() const override { return "answering"; }
    bool on_address(bool) override {
        ++addressed;
        return true;
    }
    bool on_write(std::uint8_t) override { return true; }
    std::uint8_t on_read() override { return 0xFF; }
    int addressed = 0;
};

}  // namespace tw::test
