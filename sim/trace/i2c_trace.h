// Writes the I2C bus traffic one transaction (START to STOP) a line:
//   i2c 0.012345 s: S 0x68 W ACK, 0x00 ACK, Sr 0x68 R ACK, 0x05 ACK, 0x12 NACK, P
// with the board time of the transaction's START.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "bus/i2c_bus.h"

namespace tw {

class I2cTrace {
public:
    explicit I2cTrace(std::ostream& out) : out_(&out) {}

    void on_event(const I2cEvent& event);
    // Writes a transaction still open (no STOP yet), e.g. when the run ends.
    void flush();

    // For I2cBus::add_observer; the trace must outlive the registration.
    I2cBus::Observer observer() {
        return [this](const I2cEvent& event) { on_event(event); };
    }

private:
    void begin(Cycles time);
    void write_line();

    std::ostream* out_;
    bool open_ = false;
    Cycles start_time_ = 0;
    std::vector<std::string> items_;
};

}  // namespace tw
