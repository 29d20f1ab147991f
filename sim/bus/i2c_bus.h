// The I2C bus: the lines shared by the master (I2C1) and the slave devices.
//
// The master drives it one bus event at a time; the bus routes each event to
// the device that was addressed since the last START and tells observers (the
// trace, the tests) what went over the lines, with the board time. Its
// I2cLines carry the same traffic edge by edge: the master tells its part
// there, the bus tells each device's (acknowledge bits, bytes it sends).
//
// While the master's pins are not on the lines, whatever drives them (GPIO
// outputs clocked by software) is a master too: the bus reads its transfers
// off the lines, bit by bit, and the addressed device answers on SDA at each
// falling edge of SCL, as the chips do. So does a device the master left in
// the middle of a byte it sends (a reset mid-read): it holds its bit until
// someone clocks the rest of the byte out of it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "bus/i2c_device.h"
#include "bus/i2c_lines.h"
#include "core/observers.h"
#include "time/scheduler.h"

namespace tw {

struct I2cEvent {
    enum class Kind { Start, RepeatedStart, Address, Write, Read, Stop };
    Kind kind;
    Cycles time;
    std::uint8_t address = 0;  // 7-bit, for Address
    bool read = false;         // direction, for Address
    std::uint8_t byte = 0;     // for Write and Read (as the master received it)
    // Address/Write: the acknowledge the master saw (the slave's, or another
    // driver's hold on SDA); Read: the master's.
    bool ack = false;
};

class I2cBus : private I2cLineWatcher {
public:
    explicit I2cBus(const Scheduler& time) : time_(time), lines_(time) { lines_.add_answering_watcher(this); }
    ~I2cBus() override { lines_.remove_watcher(this); }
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

    // Master side. A START while the bus is busy is a repeated START.
    void start();
    // The address byte as sent: 7-bit address in bits 7:1, direction in bit 0.
    // Returns the device's ACK; false when no device answers. `sda_held`:
    // another driver held SDA low where the master samples the acknowledge
    // bit, so that the master saw an ACK whatever the device answered (the
    // observers hear the acknowledge the master saw).
    bool address(std::uint8_t address_byte, bool sda_held = false);
    bool write(std::uint8_t byte, bool sda_held = false);
    // With nobody addressed for reading, or once the master has NACKed a
    // byte (the slave transmitter then lets go of SDA until the next START),
    // the released data line reads 0xFF.
    std::uint8_t read();
    // `received`: the byte as it reached the master, where another driver
    // held SDA low over some of its 1s (the observers hear that byte).
    void master_ack(bool ack, std::optional<std::uint8_t> received = std::nullopt);
    void stop();

    // The master let go of the lines (a reset) in the middle of a byte the
    // selected device sends it, `falls` falling edges of SCL into it (0: the
    // device has its first bit on SDA, as between bytes), with SCL high now
    // or not, and its acknowledge driven as `master_ack`. The device goes on
    // with its byte at the next clocks, whoever gives them: it holds SDA
    // for each 0 it sends. Returns false, changing nothing, when no device
    // is sending (it lets go, and the lines going high end the transfer).
    bool master_let_go_receiving(const I2cBitClock& clock, unsigned falls, bool scl_high, bool master_ack);
    // The master let go in the acknowledge bit of a byte it sent (`address`:
    // the address byte): the device answers the byte as at the eighth
    // falling edge, and one that acknowledges holds SDA low until SCL falls
    // again. Returns false, changing nothing more, when nobody holds SDA.
    bool master_let_go_in_acknowledge(std::uint8_t byte, bool address, bool scl_high);

    bool busy() const { return busy_; }

    I2cLines& lines() { return lines_; }

    // Whether the master's SDA and SCL reach the lines (its pins set up for
    // it), as whoever routes the pins says at each change; they do until
    // told otherwise. While they do not, nothing the master does is seen on
    // the bus: addresses go unanswered and reads see the released data line.
    void set_master_routed(bool routed) { master_routed_ = routed; }
    bool routed() const { return master_routed_; }
    // The master drives the bus (a condition, a byte, an acknowledge): its
    // listeners hear of it first (the board says so when the pins are set
    // up wrong); then whether it reaches the lines.
    bool connected() {
        master_driving_.emit();
        return master_routed_;
    }
    Signal<>& master_driving() { return master_driving_; }

private:
    // A transfer read off the lines: where it is within its byte.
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

    void notify(const I2cEvent& event) { observers_.notify(event); }
    // The lines' changes: a START or STOP made by another driver, and the
    // bits of a transfer clocked on them while the master's pins are not
    // there. A STOP ends the transfer for the devices whoever made it.
    void on_line(I2cLine line, bool high, Cycles when) override;
    // The device takes no part in the rest of the transfer and lets go.
    void drop_out(std::uint8_t address, const std::shared_ptr<I2cDevice>& device);
    void begin_transfer();
    bool select(std::uint8_t address_byte, bool sda_held = false);
    bool write_selected(std::uint8_t byte, bool sda_held = false);
    std::uint8_t read_selected();
    void ack_selected(bool ack, std::optional<std::uint8_t> received = std::nullopt);
    void end_transfer(Cycles when);
    I2cLines::Driver line_driver(std::uint8_t address);
    // The transfer on the lines, edge by edge.
    void line_scl_rose();
    void line_scl_fell();
    void send_next_line_byte();
    // The selected device pulls SDA low, or lets it go, from now on.
    void device_sda(bool low);
    void drop_line_transfer();

    const Scheduler& time_;
    std::map<std::uint8_t, std::shared_ptr<I2cDevice>> devices_;
    ObserverList<I2cEvent> observers_;
    bool busy_ = false;
    std::shared_ptr<I2cDevice> selected_;  // addressed since the last START
    I2cLines::Driver selected_driver_ = 0;
    bool slave_released_ = false;  // the master NACKed: the slave sends no more
    std::uint8_t last_read_ = 0;
    bool master_routed_ = true;
    Signal<> master_driving_;
    I2cLines lines_;
    std::map<std::uint8_t, I2cLines::Driver> line_drivers_;  // one per address a device took
    LineTransfer line_;
    bool device_holds_sda_ = false;  // the selected device, answering a transfer on the lines
    I2cLines::Driver holding_driver_ = 0;
};

}  // namespace tw
