// A device on the bus with scripted faults on top: it hands every bus event
// to the device it wraps, except the address bytes and written bytes a fault
// rule refuses. A refused address is not acknowledged and the device takes no
// part in that transfer; a refused byte is not acknowledged and not taken.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/i2c_device.h"
#include "time/scheduler.h"

namespace tw {

class FaultyDevice : public I2cDevice {
public:
    FaultyDevice(const Scheduler& time, std::shared_ptr<I2cDevice> inner);

    // A rule acts from `from` until `to` (exclusive), or on the `tries`
    // occasions from `from` on. Returns the rule's index.
    std::size_t nack_address(Cycles from, Cycles to, std::optional<unsigned> tries);
    // `byte` counts the bytes written after a write-direction address: 1 is the first.
    std::size_t nack_data(unsigned byte, Cycles from, Cycles to, std::optional<unsigned> tries);

    // When the rule stopped acting: its window's end, or the time it used
    // its last try; kNever while it still can act.
    Cycles rule_ended(std::size_t rule) const;
    // How many address bytes and written bytes the rule refused.
    unsigned refused(std::size_t rule) const { return rules_.at(rule).refused; }

    std::string kind() const override { return inner_->kind(); }
    void on_start() override { inner_->on_start(); }
    bool on_address(bool read) override;
    bool on_write(std::uint8_t byte) override;
    std::uint8_t on_read() override { return inner_->on_read(); }
    void on_master_ack(bool ack) override { inner_->on_master_ack(ack); }
    void on_stop() override { inner_->on_stop(); }

private:
    struct Rule {
        unsigned byte;  // 0: the address byte
        Cycles from, to;
        std::optional<unsigned> tries;
        unsigned refused = 0;
        Cycles last_refusal = 0;
    };
    bool refuses(unsigned byte);

    const Scheduler& time_;
    std::shared_ptr<I2cDevice> inner_;
    std::vector<Rule> rules_;
    unsigned written_ = 0;  // bytes written since the write-direction address
};

}  // namespace tw
