// What went over the I2C bus, grouped into transactions (START to STOP).
#pragma once

#include <cstdint>
#include <vector>

#include "bus/i2c_bus.h"

namespace tw::test {

// Records I2C events as the bus reports them and sorts them into transactions on request. BusLog's
// observer appends to one flat list for as long as the log lives; each query regroups that list
// from scratch, so results are copies that outlast a later clear(). The register filters build on
// the grouping and ask each Transaction to classify itself by its address events and data bytes.
struct Transaction {
    std::vector<I2cEvent> events;

    // The address events, in order (more than one after a repeated START).
    std::vector<I2cEvent> addresses() const {
        std::vector<I2cEvent> out;
        for (const auto& e : events)
            if (e.kind == I2cEvent::Kind::Address) out.push_back(e);
        return out;
    }
    std::vector<std::uint8_t> bytes(I2cEvent::Kind kind) const {
        std::vector<std::uint8_t> out;
        for (const auto& e : events)
            if (e.kind == kind) out.push_back(e.byte);
        return out;
    }
    std::vector<std::uint8_t> written() const { return bytes(I2cEvent::Kind::Write); }
    std::vector<std::uint8_t> read() const { return bytes(I2cEvent::Kind::Read); }
    bool repeated_start() const {
        for (const auto& e : events)
            if (e.kind == I2cEvent::Kind::RepeatedStart) return true;
        return false;
    }
    // A register write to the device: one write-direction address, no restart.
    bool is_register_write(std::uint8_t address) const {
        const auto a = addresses();
        // The size test comes before a[0], so a transaction with no address event is never
        // indexed. More than one byte must be written: 0x00 alone does not count, 0x00 0x05 does.
        return !repeated_start() && a.size() == 1 && a[0].address == address && !a[0].read && a[0].ack &&
               written().size() > 1;
    }
    bool is_register_read(std::uint8_t address) const {
        const auto a = addresses();
        return repeated_start() && a.size() == 2 && a[1].address == address && a[1].read && a[1].ack;
    }
};

class BusLog {
public:
    explicit BusLog(I2cBus& bus) : bus_(bus) {
        // The callback holds this object's address, hence the deleted copies and the removal in
        // the destructor; the bus must outlive the log.
        handle_ = bus_.add_observer([this](const I2cEvent& e) { events_.push_back(e); });
    }
    ~BusLog() { bus_.remove_observer(handle_); }
    BusLog(const BusLog&) = delete;
    BusLog& operator=(const BusLog&) = delete;

    const std::vector<I2cEvent>& events() const { return events_; }
    void clear() { events_.clear(); }

    std::vector<Transaction> transactions() const {
        std::vector<Transaction> out;
        for (const auto& e : events_) {
            // After a clear() in mid-transaction the list may begin without a START: Write, Stop,
            // Start gives two groups, the first holding Write and Stop.
            if (e.kind == I2cEvent::Kind::Start || out.empty()) out.emplace_back();
            out.back().events.push_back(e);
        }
        return out;
    }
    std::vector<Transaction> register_writes(std::uint8_t address) const {
        std::vector<Transaction> out;
        for (const auto& t : transactions())
            if (t.is_register_write(address)) out.push_back(t);
        return out;
    }
    std::vector<Transaction> register_reads(std::uint8_t address) const {
        std::vector<Transaction> out;
        for (const auto& t : transactions())
            if (t.is_register_read(address)) out.push_back(t);
        return out;
    }

private:
    I2cBus& bus_;
    int handle_ = 0;
    std::vector<I2cEvent> events_;
};

}  // namespace tw::test
