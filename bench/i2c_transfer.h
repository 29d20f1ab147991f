// The bus's own cost: I2C1 reading the clock chip register by register, as
// a polled driver does, on a scheduler with nothing else on it.
#pragma once

#include <string>

namespace tw::bench {

struct I2cTransferFigures {
    unsigned long long bytes = 0;     // address, pointer and data bytes that went over the bus
    double ns_per_byte = 0;           // wall time per byte
    double ns_per_byte_recorded = 0;  // the same with a listener on the lines (a waveform)
    std::string note;                 // why there are no figures
};

I2cTransferFigures measure_i2c_transfers();

}  // namespace tw::bench
