// The I2C bus: the lines, the devices on them, and what went over them.
//
// The devices sit behind one port that follows the lines bit by bit,
// whoever clocks them (I2C1, software clocking PB6/PB7 by hand): at a START
// it tells every device, reads the address and data bits where SCL rises,
// hands each whole byte to the device addressed (the byte-level I2cDevice
// API), and drives that device's acknowledge and the bits it sends on SDA at
// each falling edge of SCL, as the chips do. A START or STOP in the middle of
// a byte sends the devices back to waiting for an address, and a device left
// in the middle of a byte it sends holds its bit until someone clocks the
// rest of the byte out of it.
//
// What went over the bus is read off the same lines by an I2cDecoder and
// told to the observers (the trace, the tests), with the board time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "bus/i2c_decoder.h"
#include "bus/i2c_device.h"
#include "bus/i2c_lines.h"
#include "core/observers.h"
#include "time/scheduler.h"

namespace tw {

class I2cBus : private I2cLineWatcher {
public:
    explicit I2cBus(const Scheduler& time);
    ~I2cBus() override;
    I2cBus(const I2cBus&) = delete;
    I2cBus& operator=(const I2cBus&) = delete;

    // Attaching at an address already taken replaces that device.
    void attach(std::uint8_t address, std::shared_ptr<I2cDevice> device);
    void detach(std::uint8_t address);
    // The device at `address` lost power and came back: it takes no part in
    // the rest of the transfer under way and lets go of the lines.
    void power_cycled(std::uint8_t address);
    std::shared_ptr<I2cDevice> device(std::uint8_t address) const;

    using Observer = ObserverList<I2cEvent>::Observer;
    // Returns a handle for remove_observer. Observers may subscribe and
    // unsubscribe while being notified.
    int add_observer(Observer observer) { return observers_.add(std::move(observer)); }
    void remove_observer(int handle) { observers_.remove(handle); }

    // Between a START and a STOP on the lines.
    bool busy() const { return decoder_.in_transfer(); }

    I2cLines& lines() { return lines_; }

    // The bus master's driver on the lines (I2C1's SCL and SDA). The lines
    // have one master: a second claim while one holds it is refused
    // (std::logic_error).
    I2cLines::Driver master_driver() const { return master_driver_; }
    void claim_master();
    void release_master() { master_claimed_ = false; }
    // Whether the master's SDA and SCL reach the lines (its pins set up for
    // it), as whoever routes the pins says at each change; they do until
    // told otherwise. While they do not, what the master drives stays off
    // the lines: a device in the middle of a byte is left with the lines as
    // the others leave them, as at the master's reset.
    void set_master_routed(bool routed) { lines_.connect(master_driver_, routed); }
    bool routed() const { return lines_.connected(master_driver_); }
    // The master drives the bus (a condition, a byte): its listeners hear
    // of it first (the board says so when the pins are set up wrong); then
    // whether it reaches the lines.
    bool connected() {
        master_driving_.emit();
        return routed();
    }
    Signal<>& master_driving() { return master_driving_; }

private:
    // The transfer as the devices' port follows it: where it is within its byte.
    struct LineTransfer {
        bool following = false;  // since a START; until a STOP, or the device drops out
        bool address = false;    // the byte under way is the address
        bool reads = false;      // the address asked the device to send
        bool device_sends = false;
        bool clock_high = false;  // SCL rose since the START or the last bit
        bool acked = false;       // the device's acknowledge of the last byte it took
        bool master_ack = false;  // sampled at the ninth rising edge of a byte sent
        unsigned clocks = 0;      // falling edges of SCL within the byte
        std::uint8_t shift = 0;   // bits taken so far
        std::uint8_t sending = 0;
    };

    // The devices' side of the lines' changes.
    void on_line(I2cLine line, bool high, Cycles when) override;
    // The device takes no part in the rest of the transfer and lets go.
    void drop_out(std::uint8_t address, const std::shared_ptr<I2cDevice>& device);
    void begin_transfer();
    bool select(std::uint8_t address_byte);
    bool write_selected(std::uint8_t byte);
    std::uint8_t read_selected();
    void ack_selected(bool ack);
    void end_transfer();
    I2cLines::Driver line_driver(std::uint8_t address);
    void line_scl_rose();
    void line_scl_fell();
    void send_next_line_byte();
    // The selected device pulls SDA low, or lets it go, from now on.
    void device_sda(bool low);
    void drop_line_transfer();

    std::map<std::uint8_t, std::shared_ptr<I2cDevice>> devices_;
    ObserverList<I2cEvent> observers_;
    bool in_transfer_ = false;             // the devices saw a START and no STOP since
    std::shared_ptr<I2cDevice> selected_;  // addressed since the last START
    I2cLines::Driver selected_driver_ = 0;
    bool slave_released_ = false;  // the master NACKed: the slave sends no more
    Signal<> master_driving_;
    I2cLines lines_;
    I2cDecoder decoder_;
    I2cLines::Driver master_driver_;
    bool master_claimed_ = false;
    std::map<std::uint8_t, I2cLines::Driver> line_drivers_;  // one per address a device took
    LineTransfer line_;
    bool device_holds_sda_ = false;
    I2cLines::Driver holding_driver_ = 0;
};

}  // namespace tw
