#include "bus/i2c_bus.h"

namespace tw {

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
    if (selected_ == it->second) selected_.reset();
    devices_.erase(it);
    // A device taken off lets go of the lines, also in the middle of its bit.
    if (lines_.recording()) lines_.release(line_driver(address), time_.now());
}

std::shared_ptr<I2cDevice> I2cBus::device(std::uint8_t address) const {
    const auto it = devices_.find(address);
    return it == devices_.end() ? nullptr : it->second;
}

void I2cBus::start() {
    if (!connected()) return;
    const bool repeated = busy_;
    busy_ = true;
    selected_.reset();
    slave_released_ = false;
    // Every device sees the condition, addressed or not: clock chips latch
    // their time here.
    for (const auto& [address, device] : devices_) device->on_start();
    notify({.kind = repeated ? I2cEvent::Kind::RepeatedStart : I2cEvent::Kind::Start, .time = time_.now()});
}

bool I2cBus::address(std::uint8_t address_byte) {
    const auto address = static_cast<std::uint8_t>(address_byte >> 1);
    const bool read = (address_byte & 1u) != 0;
    selected_.reset();
    slave_released_ = false;
    if (!connected()) return false;
    bool ack = false;
    if (const auto it = devices_.find(address); it != devices_.end()) {
        ack = it->second->on_address(read);
        // A device that does not acknowledge its address takes no part in
        // the rest of the transfer.
        if (ack) {
            selected_ = it->second;
            selected_driver_ = line_driver(address);
            if (lines_.recording()) lines_.acknowledge(selected_driver_, lines_.byte_clock(), 8, true);
        }
    }
    notify({.kind = I2cEvent::Kind::Address, .time = time_.now(), .address = address, .read = read, .ack = ack});
    return ack;
}

bool I2cBus::write(std::uint8_t byte) {
    if (!connected()) return false;
    const bool ack = selected_ ? selected_->on_write(byte) : false;
    if (ack && lines_.recording()) lines_.acknowledge(selected_driver_, lines_.byte_clock(), 8, true);
    notify({.kind = I2cEvent::Kind::Write, .time = time_.now(), .byte = byte, .ack = ack});
    return ack;
}

std::uint8_t I2cBus::read() {
    if (!connected()) return last_read_ = 0xFF;
    const bool sending = selected_ && !slave_released_;
    last_read_ = sending ? selected_->on_read() : std::uint8_t{0xFF};
    if (sending && lines_.recording()) {
        // The slave transmitter sends its byte and lets SDA go for the
        // master's acknowledge bit.
        lines_.send_byte(selected_driver_, lines_.byte_clock(), 0, last_read_);
        lines_.drive(selected_driver_, I2cLine::Sda, false, lines_.byte_clock().data(8));
    }
    // The observers hear of the byte with the master's acknowledge bit.
    return last_read_;
}

void I2cBus::master_ack(bool ack) {
    if (!connected()) return;
    if (selected_ && !slave_released_) selected_->on_master_ack(ack);
    if (!ack) slave_released_ = true;
    notify({.kind = I2cEvent::Kind::Read, .time = time_.now(), .byte = last_read_, .ack = ack});
}

void I2cBus::stop() {
    if (!connected()) return;
    end_transfer(time_.now());
}

void I2cBus::end_transfer(Cycles when) {
    busy_ = false;
    selected_.reset();
    for (const auto& [address, device] : devices_) device->on_stop();
    notify({.kind = I2cEvent::Kind::Stop, .time = when});
}

void I2cBus::on_line(I2cLine line, bool high, Cycles when) {
    // The master's own STOP came through stop() already.
    if (busy_ && line == I2cLine::Sda && high && lines_.level(I2cLine::Scl)) end_transfer(when);
}

}  // namespace tw
