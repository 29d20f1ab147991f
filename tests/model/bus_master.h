// Drives an I2cBus as a master would, for the device tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bus/i2c_bus.h"

namespace tw::test {

// Reads `count` bytes from the device addressed for reading, acknowledging
// all but the last, then sends the STOP.
inline std::vector<std::uint8_t> read_then_stop(I2cBus& bus, std::size_t count) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < count; ++i) {
        bytes.push_back(bus.read());
        bus.master_ack(i + 1 < count);
    }
    bus.stop();
    return bytes;
}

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
