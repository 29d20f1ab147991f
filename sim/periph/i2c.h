// An I2C interface as single master: START/STOP generation, 7-bit address
// phase, master transmitter and master receiver, with the status flags set
// and cleared in the order and at the bus times the chip does.
//
// Bus timing comes from CCR and the real peripheral clock; FREQ only feeds
// the diagnostics. Slave mode, SMBus, PEC and DMA are not modelled: the
// register table says so field by field, and setting one of those fields is
// reported once. The event and error interrupt lines follow SR1 and CR2's
// enables, worked out at the end of every access and event.
//
// While enabled the interface watches the lines as the silicon does: a line
// seen low sets BUSY and only a STOP clears it; a START asked for on a busy
// bus waits for that STOP; a START or STOP made by another driver in the
// middle of a byte sets BERR; a 1 sent while another driver holds SDA low
// loses arbitration (ARLO, back to slave mode); another driver holding SCL
// low stretches the clock.
#pragma once

#include <cstdint>
#include <string>

#include "bus/i2c_bus.h"
#include "core/diagnostics.h"
#include "core/interrupt_line.h"
#include "core/registers.h"
#include "time/scheduler.h"

namespace tw {

class I2c : public RegisterBlock, private I2cLineWatcher {
public:
    enum Offset : std::uint32_t {
        CR1 = 0x00,
        CR2 = 0x04,
        OAR1 = 0x08,
        OAR2 = 0x0C,
        DR = 0x10,
        SR1 = 0x14,
        SR2 = 0x18,
        CCR = 0x1C,
        TRISE = 0x20,
    };

    static constexpr std::uint32_t kCr1Pe = 1u << 0, kCr1Smbus = 1u << 1, kCr1Smbtype = 1u << 3, kCr1Enarp = 1u << 4,
                                   kCr1Enpec = 1u << 5, kCr1Engc = 1u << 6, kCr1Nostretch = 1u << 7,
                                   kCr1Start = 1u << 8, kCr1Stop = 1u << 9, kCr1Ack = 1u << 10, kCr1Pos = 1u << 11,
                                   kCr1Pec = 1u << 12, kCr1Alert = 1u << 13, kCr1Swrst = 1u << 15;
    static constexpr std::uint32_t kCr2FreqMask = 0x3Fu, kCr2Iterren = 1u << 8, kCr2Itevten = 1u << 9,
                                   kCr2Itbufen = 1u << 10, kCr2Dmaen = 1u << 11, kCr2Last = 1u << 12;
    static constexpr std::uint32_t kSr1Sb = 1u << 0, kSr1Addr = 1u << 1, kSr1Btf = 1u << 2, kSr1Add10 = 1u << 3,
                                   kSr1Stopf = 1u << 4, kSr1Rxne = 1u << 6, kSr1Txe = 1u << 7, kSr1Berr = 1u << 8,
                                   kSr1Arlo = 1u << 9, kSr1Af = 1u << 10, kSr1Ovr = 1u << 11, kSr1Pecerr = 1u << 12,
                                   kSr1Timeout = 1u << 14, kSr1Smbalert = 1u << 15;
    static constexpr std::uint32_t kSr2Msl = 1u << 0, kSr2Busy = 1u << 1, kSr2Tra = 1u << 2;
    static constexpr std::uint32_t kCcrMask = 0xFFFu, kCcrDuty = 1u << 14, kCcrFs = 1u << 15;
    static constexpr std::uint32_t kTriseReset = 0x0002u;

    // The registers as the reference manual lists them.
    static const std::span<const Register> kRegisters;

    I2c(std::string name, std::uint32_t base, Scheduler& time, I2cBus& bus, Diagnostics& diag,
        std::uint32_t pclk_hz = 8'000'000);
    ~I2c() override;
    I2c(const I2c&) = delete;
    I2c& operator=(const I2c&) = delete;

    // While SWRST holds the interface in reset only CR1 takes writes.
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::uint32_t read(std::uint32_t offset) override;
    void reset() override;
    // 0: the event interrupt, 1: the error interrupt.
    InterruptLine* interrupt_line(unsigned index) override {
        return index == 0 ? &event_irq_ : index == 1 ? &error_irq_ : nullptr;
    }
    // SR1 again: its value, the clearing sequences armed as the read before
    // armed them (by the same flags). SR2 again: its value while ADDR is
    // clear (with ADDR set a read after SR1's may clear it).
    std::optional<std::uint32_t> repeat_read(std::uint32_t offset) const override;

    // Length of one SCL period at the current CCR, in core cycles; 0 when
    // CCR gives no clock.
    Cycles bit_cycles() const;

    std::string describe_state() const;

private:
    // Where the master is in its transfer.
    enum class Phase {
        Idle,          // not master
        AwaitAddress,  // START sent (SB): SCL held until the address is written
        Address,       // address byte on the lines
        AddressAcked,  // ADDR set: SCL stretched until ADDR is cleared
        Data,          // transmitting or receiving data bytes
        Nacked,        // AF: nothing more goes out until STOP or START
    };
    // What the lines are doing right now; at most one event is pending.
    enum class Activity {
        None,
        StartSetup,
        StartHold,
        StopSetup,
        AddressByte,
        TransmitByte,
        ReceiveBits,  // the eight data bits, up to the 8th falling SCL edge
        ReceiveAck,   // the acknowledge bit, as decided at that edge
    };

    // Flags change only inside an access, an event or a line change: each
    // entry works out the lines as it leaves.
    struct InterruptsAfter {
        I2c& i2c;
        ~InterruptsAfter() { i2c.update_interrupts(); }
    };
    void update_interrupts();
    InterruptLine event_irq_, error_irq_;

    bool enabled() const { return (cr1_ & kCr1Pe) != 0; }
    bool master() const { return (sr2_ & kSr2Msl) != 0; }
    bool transmitter() const { return (sr2_ & kSr2Tra) != 0; }
    Cycles to_core(Cycles pclk_cycles) const;

    // The registers' hooks: what an access does beyond the access kinds.
    void read_sr1(std::uint32_t value);
    std::uint32_t read_sr2();
    void read_dr();
    void write_cr1(std::uint32_t before);
    void write_dr(std::uint32_t value);
    void report_write_while_enabled(const char* reg);

    // Starts whatever the interface has to do next when the lines are idle.
    void service();
    void schedule(Activity activity, Cycles delay);
    void on_event();

    void begin_start();
    void start_on_lines();
    void start_sent();
    void begin_stop();
    void stop_on_lines();
    void address_done();
    void begin_transmit();
    void transmit_done();
    void begin_receive();
    void receive_ack_point();
    void receive_done();
    void addr_cleared();

    // The edges of what just ended on the lines are told only while the
    // lines are recorded and this interface's pins reach them. Asked right
    // after a bus call, which asks the same of the pins at the same instant.
    bool describing() { return lines_reached_ = bus_.lines().recording() && bus_.connected(); }
    I2cBitClock bit_clock(Cycles start) const;
    void describe_condition_setup(bool start_condition);
    void describe_byte(bool master_sends, std::uint8_t byte, bool master_ack);

    // The lines as this interface sees them.
    void on_line(I2cLine line, bool high, Cycles when) override;
    void on_held(I2cLine line, bool low, Cycles) override {
        if (line == I2cLine::Sda && low) watch_arbitration();
    }
    bool in_byte() const;
    void tell_clocks(unsigned count);
    // Whether this interface pulls `line` low now.
    bool pulls_low(I2cLine line) const;
    void see_busy_lines();
    // Another driver held SCL low during the activity ending now: true when
    // it is put off (to later, or until SCL is let go).
    bool stretched_by_others();
    // The first bit of the byte in the shift register that another driver
    // overrode (a 1 sent, SDA seen low), or 8 when none was.
    unsigned lost_bit(std::uint8_t byte) const;
    Cycles sample_point(unsigned bit) const;
    I2cBitClock byte_clock() const;
    // The same with what other drivers have held SCL low since it was last
    // worked out (an activity's end works it out): where the byte is now.
    I2cBitClock byte_clock_now() const;
    // The data bits (bit 7 first) another driver held low at their sample points.
    std::uint32_t held_low_bits() const;
    void watch_arbitration();
    void lose_arbitration(unsigned bit);
    // Another driver held SDA low where the acknowledge bit of the byte
    // ending now is sampled: an acknowledge, whatever the device answered.
    bool sda_held_in_acknowledge() const;

    void check_timing_setup();
    void clear_for_disable();
    void release_lines();
    // Hands the byte under way over to the device, as the interface lets
    // go in the middle of it: true when the device goes on driving SDA.
    bool hand_over_to_device();
    void reset_state() override;

    Scheduler& time_;
    I2cBus& bus_;
    Diagnostics& diag_;
    std::uint32_t pclk_hz_;
    I2cLines::Driver line_driver_;
    bool lines_reached_ = false;  // describing() as of the last bus call

    // The registers the behaviour works on, as handles on the table's values.
    RegisterRef<> cr1_{regs_, CR1}, cr2_{regs_, CR2}, ccr_{regs_, CCR};
    RegisterRef<> sr1_{regs_, SR1}, sr2_{regs_, SR2};
    RegisterRef<std::uint8_t> dr_{regs_, DR};
    bool dr_pending_ = false;  // transmitter: a byte waits in DR (TXE clear)
    std::uint8_t shift_ = 0;
    bool shift_loaded_ = false;  // transmitter: a byte in the shift register, to go or going
    bool shift_held_ = false;    // receiver: a byte waits in the shift register (BTF)
    // CR1.ACK as sampled at the last acknowledge decision (the address, or
    // the byte before): with POS=1 it decides the byte after.
    bool ack_sampled_ = false;
    bool ack_decided_ = false;  // the acknowledge of the byte now coming in

    Phase phase_ = Phase::Idle;
    Activity activity_ = Activity::None;
    Scheduler::EventId event_ = 0;
    Cycles activity_began_ = 0;
    Cycles byte_began_ = 0;  // the byte's first bit (a received byte's ends in two activities)
    // How long other drivers have held this byte's clock, from when.
    Cycles byte_stretch_ = 0;
    Cycles byte_stretch_at_ = kNever;
    // SCL stretching by other drivers: the part of the activity already
    // accounted for begins here; a stalled activity waits for SCL to rise.
    Cycles stretch_from_ = 0;
    bool stalled_ = false;
    Cycles stalled_at_ = 0;
    Scheduler::EventId arbitration_check_ = 0;  // a sent 1 to look at, SDA being held low
    bool disable_pending_ = false;              // PE cleared during a transfer
    // The flags the last SR1 read returned set, each arming its clearing
    // sequence: ADDR for an SR2 read, SB and BTF for a DR access. A flag
    // that rose after that read stays until SR1 shows it. An SR2 read ends
    // the first sequence and leaves the second armed; a DR access ends both.
    std::uint32_t sr1_read_flags_ = 0;
};

}  // namespace tw
