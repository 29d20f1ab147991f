// A 24C32-class serial EEPROM: 4 KiB behind a 12-bit address counter that
// reads and writes share, written a 32-byte page at a time.
//
// Bytes written go to a page buffer; the STOP that ends a write with data
// starts the internal write cycle, which lasts 5 ms of board time. During it
// the chip ignores its address (no ACK), which is how the master polls for
// the end of the cycle.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bus/i2c_device.h"
#include "time/scheduler.h"

namespace tw {

class Eeprom24c32 : public I2cDevice {
public:
    static constexpr std::size_t kSize = 4096;
    static constexpr std::size_t kPageSize = 32;
    static constexpr Cycles kWriteCycle = milliseconds(5);

    explicit Eeprom24c32(const Scheduler& time);

    std::string kind() const override { return "24c32"; }
    void on_start() override;
    bool on_address(bool read) override;
    bool on_write(std::uint8_t byte) override;
    std::uint8_t on_read() override;
    void on_master_ack(bool ack) override;
    void on_stop() override;

    bool write_cycle_active() const { return time_.now() < busy_until_; }
    std::uint16_t address_counter() const { return address_; }

    std::uint8_t peek(std::uint16_t address) const { return memory_[address % kSize]; }
    void poke(std::uint16_t address, std::uint8_t value) { memory_[address % kSize] = value; }

private:
    struct PendingByte {
        std::uint16_t address;
        std::uint8_t value;
    };

    const Scheduler& time_;
    std::array<std::uint8_t, kSize> memory_;
    std::uint16_t address_ = 0;
    Cycles busy_until_ = 0;
    enum class Expect { Nothing, AddressHigh, AddressLow, Data } expect_ = Expect::Nothing;
    std::uint8_t address_high_ = 0;
    bool released_ = false;                 // NACKed while sending: SDA let go until the next START
    std::vector<PendingByte> page_buffer_;  // in the order written
};

}  // namespace tw
