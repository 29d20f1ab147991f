#include "bus/i2c_bus.h"

#include <algorithm>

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
    const std::shared_ptr<I2cDevice> device = it->second;
    devices_.erase(it);
    drop_out(address, device);
}

void I2cBus::power_cycled(std::uint8_t address) {
    const auto it = devices_.find(address);
    if (it != devices_.end()) drop_out(address, it->second);
}

void I2cBus::drop_out(std::uint8_t address, const std::shared_ptr<I2cDevice>& device) {
    if (selected_ == device) selected_.reset();
    // It lets go of the lines, also in the middle of its bit.
    if (device_holds_sda_ && holding_driver_ == line_driver(address)) drop_line_transfer();
    if (lines_.recording()) lines_.release(line_driver(address), time_.now());
}

std::shared_ptr<I2cDevice> I2cBus::device(std::uint8_t address) const {
    const auto it = devices_.find(address);
    return it == devices_.end() ? nullptr : it->second;
}

void I2cBus::start() {
    if (!connected()) return;
    drop_line_transfer();
    begin_transfer();
}

void I2cBus::begin_transfer() {
    const bool repeated = busy_;
    busy_ = true;
    selected_.reset();
    slave_released_ = false;
    // Every device sees the condition, addressed or not: clock chips latch
    // their time here.
    for (const auto& [address, device] : devices_) device->on_start();
    notify({.kind = repeated ? I2cEvent::Kind::RepeatedStart : I2cEvent::Kind::Start, .time = time_.now()});
}

bool I2cBus::address(std::uint8_t address_byte, bool sda_held) {
    if (!connected()) {
        selected_.reset();  // nobody takes part in what follows
        slave_released_ = false;
        return false;
    }
    const bool ack = select(address_byte, sda_held);
    if (ack && lines_.recording()) lines_.acknowledge(selected_driver_, lines_.byte_clock(), 8, true);
    return ack;
}

bool I2cBus::select(std::uint8_t address_byte, bool sda_held) {
    const auto address = static_cast<std::uint8_t>(address_byte >> 1);
    const bool read = (address_byte & 1u) != 0;
    selected_.reset();
    slave_released_ = false;
    bool ack = false;
    if (const auto it = devices_.find(address); it != devices_.end()) {
        ack = it->second->on_address(read);
        // A device that does not acknowledge its address takes no part in
        // the rest of the transfer.
        if (ack) {
            selected_ = it->second;
            selected_driver_ = line_driver(address);
        }
    }
    notify({.kind = I2cEvent::Kind::Address,
            .time = time_.now(),
            .address = address,
            .read = read,
            .ack = ack || sda_held});
    return ack;
}

bool I2cBus::write(std::uint8_t byte, bool sda_held) {
    if (!connected()) return false;
    const bool ack = write_selected(byte, sda_held);
    if (ack && lines_.recording()) lines_.acknowledge(selected_driver_, lines_.byte_clock(), 8, true);
    return ack;
}

bool I2cBus::write_selected(std::uint8_t byte, bool sda_held) {
    const bool ack = selected_ ? selected_->on_write(byte) : false;
    notify({.kind = I2cEvent::Kind::Write, .time = time_.now(), .byte = byte, .ack = ack || sda_held});
    return ack;
}

std::uint8_t I2cBus::read() {
    if (!connected()) return last_read_ = 0xFF;
    const bool sending = selected_ && !slave_released_;
    read_selected();
    if (sending && lines_.recording()) {
        // The slave transmitter sends its byte and lets SDA go for the
        // master's acknowledge bit.
        lines_.send_byte(selected_driver_, lines_.byte_clock(), 0, last_read_);
        lines_.drive(selected_driver_, I2cLine::Sda, false, lines_.byte_clock().data(8));
    }
    // The observers hear of the byte with the master's acknowledge bit.
    return last_read_;
}

std::uint8_t I2cBus::read_selected() {
    const bool sending = selected_ && !slave_released_;
    return last_read_ = sending ? selected_->on_read() : std::uint8_t{0xFF};
}

void I2cBus::master_ack(bool ack, std::optional<std::uint8_t> received) {
    if (!connected()) return;
    ack_selected(ack, received);
}

void I2cBus::ack_selected(bool ack, std::optional<std::uint8_t> received) {
    if (selected_ && !slave_released_) selected_->on_master_ack(ack);
    if (!ack) slave_released_ = true;
    notify({.kind = I2cEvent::Kind::Read, .time = time_.now(), .byte = received.value_or(last_read_), .ack = ack});
}

void I2cBus::stop() {
    if (!connected()) return;
    drop_line_transfer();
    end_transfer(time_.now());
}

void I2cBus::end_transfer(Cycles when) {
    busy_ = false;
    selected_.reset();
    for (const auto& [address, device] : devices_) device->on_stop();
    notify({.kind = I2cEvent::Kind::Stop, .time = when});
}

void I2cBus::on_line(I2cLine line, bool high, Cycles when) {
    // The master's own conditions came through start() and stop() already:
    // a START on the lines is read as one only while its pins are not there.
    if (line == I2cLine::Sda) {
        if (!lines_.level(I2cLine::Scl)) return;
        if (high) {
            drop_line_transfer();
            if (busy_) end_transfer(when);
        } else if (!routed()) {
            drop_line_transfer();
            begin_transfer();
            line_.following = true;
            line_.address = true;
        }
        return;
    }
    // A device in the middle of a byte follows SCL whoever moves it; the
    // master's own transfers begin with its START, which drops this one.
    if (!line_.following) return;
    if (high)
        line_scl_rose();
    else
        line_scl_fell();
}

bool I2cBus::master_let_go_receiving(const I2cBitClock& clock, unsigned falls, bool scl_high, bool master_ack) {
    if (!busy_ || !selected_ || slave_released_ || !routed()) return false;
    // The byte under way has been the device's to send since its first bit.
    read_selected();
    line_ = {};
    line_.following = true;
    line_.reads = line_.device_sends = true;
    line_.clocks = std::min(falls, 8u);
    line_.clock_high = scl_high;
    line_.master_ack = master_ack;
    line_.sending = last_read_;
    const unsigned sampled = std::min(line_.clocks + (scl_high ? 1u : 0u), 8u);  // bits the master has had
    line_.shift = sampled == 0 ? 0 : static_cast<std::uint8_t>(last_read_ >> (8 - sampled));
    const auto zero = [this](unsigned bit) { return bit < 8 && !((line_.sending >> (7 - bit)) & 1u); };
    // Its bits so far, for the record; from now on it holds SDA itself.
    if (lines_.recording())
        for (unsigned bit = 0; bit < line_.clocks; ++bit)
            lines_.drive(selected_driver_, I2cLine::Sda, zero(bit), clock.data(bit));
    device_sda(zero(line_.clocks));
    return true;
}

bool I2cBus::master_let_go_in_acknowledge(std::uint8_t byte, bool address, bool scl_high) {
    if (!busy_ || (!address && !selected_) || !routed()) return false;
    if (!(address ? select(byte) : write_selected(byte))) return false;
    line_ = {};
    line_.following = true;
    line_.address = address;
    line_.reads = address && (byte & 1u) != 0;
    line_.acked = true;
    line_.clocks = 8;
    line_.clock_high = scl_high;
    device_sda(true);
    return true;
}

void I2cBus::line_scl_rose() {
    line_.clock_high = true;
    const bool sda = lines_.level(I2cLine::Sda);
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
    const std::uint8_t clocked_in = line_.shift;  // as the lines had it
    line_.clocks = 0;
    line_.shift = 0;
    if (line_.device_sends) {
        const bool more = line_.master_ack;
        ack_selected(more, clocked_in);
        if (more) {
            send_next_line_byte();
        } else {
            device_sda(false);
            line_.following = false;  // the slave sends no more until a START
        }
        return;
    }
    device_sda(false);
    if (line_.address) {
        line_.address = false;
        if (!line_.acked) {
            line_.following = false;  // nobody answered: nobody takes part
        } else if (line_.reads) {
            line_.device_sends = true;
            send_next_line_byte();
        }
    }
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
