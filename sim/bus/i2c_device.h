// A slave device on the I2C bus, as the bus sees it: one call per bus event.
#pragma once

#include <cstdint>
#include <string>

namespace tw {

class I2cDevice {
public:
    virtual ~I2cDevice() = default;

    virtual std::string kind() const = 0;

    // A START or repeated START appeared on the lines (before any address).
    virtual void on_start() {}
    // This device's address went by. Returns true to acknowledge.
    virtual bool on_address(bool read) = 0;
    // The master wrote a byte to this device. Returns true to acknowledge.
    virtual bool on_write(std::uint8_t byte) = 0;
    // The master clocks a byte out of this device.
    virtual std::uint8_t on_read() = 0;
    // The master acknowledged (true) or not (false) the byte last read.
    virtual void on_master_ack(bool /*ack*/) {}
    // A STOP appeared on the lines.
    virtual void on_stop() {}
};

}  // namespace tw
