// Reads the bus traffic off the lines, as a logic analyser does: a START or
// STOP where SDA changes while SCL is high, a bit where SCL rises, a byte and
// its acknowledge bit at the ninth falling edge after it began. What it tells
// is what went over the wires, whoever drove them: the trace, the fault
// watch and the tests hear it, and the waveform shows the same edges.
#pragma once

#include <cstdint>
#include <functional>

#include "bus/i2c_lines.h"

namespace tw {

struct I2cEvent {
    enum class Kind { Start, RepeatedStart, Address, Write, Read, Stop };
    Kind kind;
    Cycles time;
    std::uint8_t address = 0;  // 7-bit, for Address
    bool read = false;         // direction, for Address
    std::uint8_t byte = 0;     // for Write and Read, as SDA had it
    // The acknowledge bit as SDA had it: Address/Write: the slave's (or
    // another driver's hold on SDA); Read: the master's.
    bool ack = false;
};

class I2cDecoder : public I2cLineWatcher {
public:
    using Sink = std::function<void(const I2cEvent&)>;

    I2cDecoder(const I2cLines& lines, Sink sink) : lines_(lines), sink_(std::move(sink)) {}

    void on_line(I2cLine line, bool high, Cycles when) override;
    // Between a START and its STOP.
    bool in_transfer() const { return in_transfer_; }

private:
    void byte_done(Cycles when);

    const I2cLines& lines_;
    Sink sink_;
    bool in_transfer_ = false;
    bool address_next_ = false;  // the byte under way follows a START
    bool reading_ = false;       // the last address asked the slave to send
    bool clock_high_ = false;    // SCL rose since the START or the last bit
    unsigned bits_ = 0;          // bits sampled in the byte under way (the ninth: the acknowledge)
    std::uint8_t shift_ = 0;
    bool ack_ = false;
};

}  // namespace tw
