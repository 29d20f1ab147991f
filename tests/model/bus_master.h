// Drives an I2cBus as a master would, for the device tests.
#pragma once

#include <cstdint>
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

}  // namespace tw::test
