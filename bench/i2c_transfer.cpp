/*
 * Measures the wall time that one I2C byte costs in the simulator. Each ns_per_byte() call builds
 * its own scheduler, bus, clock chip and I2C1, and a polled Driver makes the same reads over and
 * over, pushing board time on whenever a flag is not yet up. measure_i2c_transfers() takes the
 * quickest of several such calls, with and without a listener on the lines.
 */
#include "i2c_transfer.h"

#include <chrono>
#include <exception>
#include <sstream>

#include "bus/devices.h"
#include "bus/i2c_bus.h"
#include "core/diagnostics.h"
#include "periph/i2c.h"
#include "time/scheduler.h"

namespace tw::bench {

namespace {

constexpr std::uint8_t kClockChip = 0x68;
constexpr unsigned kReads = 2000;       // register reads of 7 bytes each
constexpr unsigned kBytesPerRead = 10;  // address W, pointer, address R, 7 data bytes
constexpr int kRepeats = 5;

class Driver {
public:
    Driver(Scheduler& time, I2c& i2c) : time_(time), i2c_(i2c) {}

    // Runs board time on until every bit of `bits` is set in SR1.
    void wait(std::uint32_t bits) {
        // No CPU runs here, so time moves by jumping to the scheduler's next event; an empty
        // schedule could not raise the flag and throws instead of looping for ever.
        while ((i2c_.read(I2c::SR1) & bits) != bits) {
            if (time_.next_due() == kNever) throw std::runtime_error("I2C1 waits for an event that never comes");
            time_.advance_to(time_.next_due());
        }
    }
    void cr1(std::uint32_t set, std::uint32_t clear = 0) { i2c_.write(I2c::CR1, (i2c_.read(I2c::CR1) | set) & ~clear); }
    void address(std::uint8_t byte) {
        wait(I2c::kSr1Sb);
        i2c_.write(I2c::DR, byte);
        wait(I2c::kSr1Addr);
    }

    // The seven time registers from 0, by the N-byte receiver method (the
    // last three: BTF, ACK off, DR, STOP, DR, then the last byte).
    void read_time() {
        cr1(I2c::kCr1Start | I2c::kCr1Ack);
        address(kClockChip << 1);
        // ADDR is cleared by reading SR1 and then SR2; wait() did the first half.
        i2c_.read(I2c::SR2);
        i2c_.write(I2c::DR, 0x00);
        wait(I2c::kSr1Btf);
        cr1(I2c::kCr1Start);
        address(static_cast<std::uint8_t>(kClockChip << 1 | 1));
        i2c_.read(I2c::SR2);
        for (unsigned i = 0; i < 7; ++i) {
            // Four bytes are in and three are left. At BTF the fifth sits in DR and the sixth in
            // the shift register, so ACK can be dropped before the DR read lets the seventh come
            // in; that last byte is then answered with a NACK.
            if (i == 4) {
                wait(I2c::kSr1Btf);
                cr1(0, I2c::kCr1Ack);
                (void)i2c_.read(I2c::DR);
                cr1(I2c::kCr1Stop);
                (void)i2c_.read(I2c::DR);
                wait(I2c::kSr1Rxne);
                (void)i2c_.read(I2c::DR);
                break;
            }
            wait(I2c::kSr1Rxne);
            (void)i2c_.read(I2c::DR);
        }
        while (i2c_.read(I2c::SR2) & I2c::kSr2Busy) time_.advance_to(time_.next_due());
    }

private:
    Scheduler& time_;
    I2c& i2c_;
};

double ns_per_byte(bool recorded) {
    Scheduler time;
    std::ostringstream quiet;
    Diagnostics diag(quiet);
    I2cBus bus(time);
    bus.attach(kClockChip, make_i2c_device("ds1307", time));
    I2c i2c("I2C1", 0x40005400, time, bus, diag);
    unsigned long long edges = 0, bytes = 0;
    bus.add_observer([&bytes](const I2cEvent& e) {
        if (e.kind != I2cEvent::Kind::Start && e.kind != I2cEvent::Kind::RepeatedStart &&
            e.kind != I2cEvent::Kind::Stop)
            ++bytes;
    });
    if (recorded) bus.lines().add_listener([&edges](I2cLine, bool, Cycles) { ++edges; });
    // An 8 MHz peripheral clock over 2 x 40 gives a 100 kHz SCL. PE is set last, since CCR and
    // TRISE are to be written with the peripheral off.
    i2c.write(I2c::CR2, 8);
    i2c.write(I2c::CCR, 40);
    i2c.write(I2c::TRISE, 9);
    i2c.write(I2c::CR1, I2c::kCr1Pe);
    Driver driver(time, i2c);
    driver.read_time();  // warm-up
    const auto begin = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < kReads; ++i) driver.read_time();
    const auto end = std::chrono::steady_clock::now();
    // The warm-up read counts here too: 2001 reads of 10 bytes make 20010.
    if (bytes != (kReads + 1ull) * kBytesPerRead) throw std::runtime_error("the reads did not all go over the bus");
    if (recorded && edges == 0) throw std::runtime_error("the recorded lines heard no edge");
    const double ns = std::chrono::duration<double, std::nano>(end - begin).count();
    return ns / (static_cast<double>(kReads) * kBytesPerRead);
}

}  // namespace

I2cTransferFigures measure_i2c_transfers() {
    I2cTransferFigures f;
    try {
        // The best of a few: a busy spell of a shared machine slows one of them.
        for (int i = 0; i < kRepeats; ++i) {
            const double plain = ns_per_byte(false), recorded = ns_per_byte(true);
            // The first run is taken as it comes, since the initial 0 would beat each real time.
            if (i == 0 || plain < f.ns_per_byte) f.ns_per_byte = plain;
            if (i == 0 || recorded < f.ns_per_byte_recorded) f.ns_per_byte_recorded = recorded;
        }
        f.bytes = static_cast<unsigned long long>(kReads) * kBytesPerRead;
    } catch (const std::exception& e) {
        f.note = e.what();
    }
    return f;
}

}  // namespace tw::bench
