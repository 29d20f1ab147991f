#include "bus/i2c_bus.h"

#include <stdexcept>

namespace tw {

I2cBus::I2cBus(const Scheduler& time)
    : lines_(time),
      decoder_(lines_, [this](const I2cEvent& e) { observers_.notify(e); }),
      master_driver_(lines_.add_driver("bus master")) {
    lines_.add_watcher(&decoder_);
    lines_.add_answering_watcher(this);
}

I2cBus::~I2cBus() {
    lines_.remove_watcher(this);
    lines_.remove_watcher(&decoder_);
}

void I2cBus::claim_master() {
    if (master_claimed_) throw std::logic_error("the I2C lines have a master already");
    master_claimed_ = true;
}

void I2cBus::attach(std::uint8_t address, std::shared_ptr<I2cDevice> device) {
    line_driver(address);
    devices_[address] = std::move(device);
}

I2cLines::Driver I2cBus::line_driver(std::uint8_t address) {
    const auto it = line_drivers_.find(address);
    if (it != line_drivers_.end()) return it->second;
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string name = std::string("device 0x") + kHex[address >> 4] + kHex[address & 15u];
    return line_drivers_[address] = lines_.add_driver(name);
}

void I2cBus::detach(std::uint8_t address) {
    const auto it = devices_.find(address);
    if (it == devices_.end()) return;
    const std::shared_ptr<I2cDevice> device = it->second;
    devices_.erase(it);
    drop_out(address, device);
}

void I2cBus::power_cycled(std::uint8_t address) {
    const auto it = devices_.find(address);
    if (it != devices_.end()) drop_out(address, it->second);
}

void I2cBus::drop_out(std::uint8_t address, const std::shared_ptr<I2cDevice>& device) {
    if (selected_ != device) return;
    selected_.reset();
    // It lets go of the lines, also in the middle of its bit.
    if (device_holds_sda_ && holding_driver_ == line_driver(address)) device_sda(false);
    line_ = {};
}

std::shared_ptr<I2cDevice> I2cBus::device(std::uint8_t address) const {
    const auto it = devices_.find(address);
    return it == devices_.end() ? nullptr : it->second;
}

void I2cBus::begin_transfer() {
    in_transfer_ = true;
    selected_.reset();
    slave_released_ = false;
    // Every device sees the condition, addressed or not: clock chips latch
    // their time here.
    for (const auto& [address, device] : devices_) device->on_start();
}

bool I2cBus::select(std::uint8_t address_byte) {
    const auto address = static_cast<std::uint8_t>(address_byte >> 1);
    const bool read = (address_byte & 1u) != 0;
    selected_.reset();
    slave_released_ = false;
    if (const auto it = devices_.find(address); it != devices_.end()) {
        // A device that does not acknowledge its address takes no part in
        // the rest of the transfer.
        if (it->second->on_address(read)) {
            selected_ = it->second;
            selected_driver_ = line_driver(address);
            return true;
        }
    }
    return false;
}

bool I2cBus::write_selected(std::uint8_t byte) {
    return selected_ ? selected_->on_write(byte) : false;
}

std::uint8_t I2cBus::read_selected() {
    const bool sending = selected_ && !slave_released_;
    return sending ? selected_->on_read() : std::uint8_t{0xFF};
}

void I2cBus::ack_selected(bool ack) {
    if (selected_ && !slave_released_) selected_->on_master_ack(ack);
    if (!ack) slave_released_ = true;
}

void I2cBus::end_transfer() {
    in_transfer_ = false;
    selected_.reset();
    for (const auto& [address, device] : devices_) device->on_stop();
}

void I2cBus::on_line(I2cLine line, bool high, Cycles) {
    if (line == I2cLine::Sda) {
        // SDA changing while SCL is high: a START or a STOP, whoever made
        // it and wherever it falls in a byte.
        if (!lines_.told(I2cLine::Scl)) return;
        drop_line_transfer();
        if (high) {
            if (in_transfer_) end_transfer();
        } else {
            begin_transfer();
            line_.following = true;
            line_.address = true;
        }
        return;
    }
    if (!line_.following) return;
    if (high)
        line_scl_rose();
    else
        line_scl_fell();
}

void I2cBus::line_scl_rose() {
    line_.clock_high = true;
    const bool sda = lines_.told(I2cLine::Sda);
    // The bits as the lines have them: the device's, or what it takes.
    if (line_.clocks < 8)
        line_.shift = static_cast<std::uint8_t>(line_.shift << 1 | (sda ? 1u : 0u));
    else if (line_.device_sends)
        line_.master_ack = !sda;
}

void I2cBus::line_scl_fell() {
    // SCL's fall after a START begins the first bit; it ends none.
    if (!line_.clock_high) return;
    line_.clock_high = false;
    ++line_.clocks;
    if (line_.clocks < 8) {
        if (line_.device_sends) device_sda(!((line_.sending >> (7 - line_.clocks)) & 1u));
        return;
    }
    if (line_.clocks == 8) {
        if (line_.device_sends) {
            device_sda(false);  // SDA let go for the master's acknowledge bit
        } else {
            if (line_.address) line_.reads = (line_.shift & 1u) != 0;
            line_.acked = line_.address ? select(line_.shift) : write_selected(line_.shift);
            device_sda(line_.acked);
        }
        return;
    }
    // The ninth falling edge ends the byte.
    line_.clocks = 0;
    line_.shift = 0;
    if (line_.device_sends) {
        const bool more = line_.master_ack;
        ack_selected(more);
        if (more) {
            send_next_line_byte();
        } else {
            device_sda(false);
            line_.following = false;  // the slave sends no more until a START
        }
        return;
    }
    if (line_.address) {
        line_.address = false;
        if (!line_.acked) {
            line_.following = false;  // nobody answered: nobody takes part
        } else if (line_.reads) {
            // The acknowledge gives way to the first bit it sends, at once.
            line_.device_sends = true;
            send_next_line_byte();
            return;
        }
    }
    device_sda(false);
}

void I2cBus::send_next_line_byte() {
    line_.sending = read_selected();
    device_sda(!(line_.sending & 0x80u));
}

void I2cBus::device_sda(bool low) {
    if (low == device_holds_sda_) return;
    if (low) holding_driver_ = selected_driver_;
    device_holds_sda_ = low;
    lines_.hold(holding_driver_, I2cLine::Sda, low);
}

void I2cBus::drop_line_transfer() {
    line_ = {};
    device_sda(false);
}

}  // namespace tw
