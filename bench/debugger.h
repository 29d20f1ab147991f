// A debugger's work on the board target, through the session as GDB sends it.
#pragma once

#include <string>

namespace tw::bench {

struct BreakpointFigures {
    unsigned count = 0;
    double insert_ms = 0, continue_ms = 0, remove_ms = 0;
    std::string note;  // why there are no figures
};

// `count` Z0 packets into flash with the chip's limits lifted, a continue to
// the first one reached, and as many z0.
BreakpointFigures measure_breakpoints(const std::string& image, unsigned count);

}  // namespace tw::bench
