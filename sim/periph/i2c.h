// An I2C interface as single master: START/STOP generation, 7-bit address
// phase, master transmitter and master receiver, with the status flags set
// and cleared in the order and at the bus times the chip does.
//
// Bus timing comes from CCR and the peripheral clock (PCLK1, set_bus_clock):
// each step of a bit or condition is a cycle of that clock, so a change of
// its rate takes effect at its instant; FREQ only feeds the diagnostics. Slave mode, SMBus, PEC and DMA are not
// modelled: the register table says so field by field, and setting one of those fields is reported once. The event and
// error interrupt lines follow SR1 and CR2's enables, worked out at the end of every access and event.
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
#include "time/clock_count.h"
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

    // Length of one SCL period at the current CCR, in cycles of the 8 MHz
    // reset clock (rounded up to a whole one); 0 when CCR gives no clock.
    Cycles bit_cycles() const;
    // The peripheral clock from now on: its rate, and one cycle in fine steps.
    void set_bus_clock(std::uint32_t hz, Fine period);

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
    // What this interface is doing on the lines right now.
    enum class Activity { None, Start, Stop, AddressByte, TransmitByte, ReceiveByte };
    // The next edge of that activity, at most one pending. A START: SDA let
    // go, SCL let go, SDA falls (SCL high), SCL falls. A STOP: SDA low, SCL
    // let go, SDA rises (SCL high). Each bit of a byte: SDA set a quarter of
    // the low time after SCL fell, SCL let go, SDA sampled half-way through
    // SCL's high time, SCL pulled low.
    enum class Step { SdaUp, SclUp, SdaDown, SclDown, Data, Sample };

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
    // The first cycle of the peripheral clock at or after now.
    std::uint64_t now_clock() const { return clock_.cycle_from(time_.now_fine()); }
    // SCL's period and low time at the current CCR (its high time is the
    // rest), and when SDA changes after SCL falls, in peripheral clocks.
    std::uint64_t bit_clocks() const;
    std::uint64_t low_clocks() const;
    std::uint64_t data_hold() const;

    // The registers' hooks: what an access does beyond the access kinds.
    void read_sr1(std::uint32_t value);
    std::uint32_t read_sr2();
    void read_dr();
    void write_cr1(std::uint32_t before);
    void write_dr(std::uint32_t value);
    void report_write_while_enabled(const char* reg);

    // Starts whatever the interface has to do next when the lines are idle.
    void service();
    void begin(Activity activity);
    // The activity's next step at the peripheral clock's cycle `when`.
    void step_at(std::uint64_t when, Step step);
    void release_ack_at(std::uint64_t when);
    void on_step();
    void condition_step(Step step);
    void bit_step(Step step);
    // SCL let go: the step that needs it high waits while another driver
    // holds it low (clock stretching), and counts from when it rises.
    void scl_let_go(Step then, std::uint64_t after_high);
    bool wait_for_scl(Step step, std::uint64_t setup);
    void next_bit();
    bool sda_low_for_bit() const;
    bool sample_event_needed() const;
    void rose(std::uint64_t when);
    // Takes the bit as sampled; false when that lost arbitration.
    bool take_sample(bool one);
    void pull(I2cLine line, bool low) { bus_.lines().hold(bus_.master_driver(), line, low); }
    // SDA, dropping a pending let-go of the acknowledge bit.
    void sda(bool low);

    void begin_start();
    void start_made();
    void start_sent();
    void begin_stop();
    void stop_made();
    void address_done();
    void transmit_done();
    void receive_done();
    void addr_cleared();

    // The lines as this interface sees them.
    void on_line(I2cLine line, bool high, Cycles when) override;
    bool in_byte() const;
    void see_busy_lines();
    void lose_arbitration();

    void check_timing_setup();
    void clear_for_disable();
    // Lets go of SCL, then SDA: whatever a device holds stays on the lines.
    void release_lines();
    void reset_state() override;

    Scheduler& time_;
    I2cBus& bus_;
    Diagnostics& diag_;
    std::uint32_t pclk_hz_;
    ClockCount clock_;  // the peripheral clock: every instant below is one of its cycles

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
    Step step_ = Step::SdaUp;
    Scheduler::EventId event_ = 0;
    std::uint64_t step_due_ = 0;  // event_'s cycle
    std::uint64_t activity_began_ = 0;
    std::uint64_t period_ = 0, low_ = 0, hold_ = 0;  // the activity's bit: SCL period, low time, SDA's hold
    std::uint64_t fell_at_ = 0;                      // SCL's fall that began the bit under way
    std::uint64_t rose_at_ = 0;                      // SCL's rise in the bit under way
    std::uint64_t sample_at_ = 0;                    // half-way through its high time
    bool sampled_ = true;                            // the bit under way has been taken
    bool sampled_sda_ = true;                        // SDA as of its sample point so far
    unsigned bit_ = 0;                               // the bit under way, 0-7 data, 8 acknowledge
    std::uint8_t received_ = 0;                      // the bits sampled so far
    bool acked_ = false;                             // the acknowledge bit sampled (a byte sent)
    // SCL let go but held low by another driver: `waiting_` follows once it
    // rises, `after_high_` later.
    bool stalled_ = false;
    Step waiting_ = Step::Sample;
    std::uint64_t after_high_ = 0;
    Scheduler::EventId ack_release_ = 0;  // SDA let go after the acknowledge bit it drove
    std::uint64_t ack_release_due_ = 0;
    bool disable_pending_ = false;  // PE cleared during a transfer
    // The flags the last SR1 read returned set, each arming its clearing
    // sequence: ADDR for an SR2 read, SB and BTF for a DR access. A flag
    // that rose after that read stays until SR1 shows it. An SR2 read ends
    // the first sequence and leaves the second armed; a DR access ends both.
    std::uint32_t sr1_read_flags_ = 0;
};

}  // namespace tw
