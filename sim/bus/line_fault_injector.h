// The faults that act on SDA and SCL themselves, as line drivers do: the
// plan of faults calls these at the board time each fault acts.
#pragma once

namespace tw {

class LineFaultInjector {
public:
    virtual ~LineFaultInjector() = default;

    // A slave starts holding SDA low, as one does when the master was reset
    // in the middle of a read; it lets go once it has seen up to 9 clocks.
    virtual void stuck_sda() = 0;
    // SCL held low (true) or let go (false).
    virtual void hold_scl_low(bool held) = 0;
    // A spurious START (true) or STOP (false) in the middle of a byte.
    virtual void glitch(bool start) = 0;
    // Another master drives the bus and wins the arbitration of the next bit.
    virtual void lose_arbitration() = 0;
};

}  // namespace tw
