// The emulated board, built from its description (chip/): the core with the
// chip's flash and RAM, one model per block of the chip's table, each gated
// by its clock-enable bit and reset by its reset bit in RCC, and the console,
// the bus master and the clock chip wired as the board's entry says. The
// default is the tickwell board: the STM32F103C8 with the clock chip at 0x68
// on I2C1 and the console on USART2's TX pin. Another board is another
// BoardDescription.
//
// This is the run-control API that the command line and the tests share.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "board/console_input.h"
#include "board/console_log.h"
#include "board/pin_drive.h"
#include "bus/i2c_bus.h"
#include "chip/stm32f103c8.h"
#include "core/cpu.h"
#include "core/diagnostics.h"
#include "core/elf_image.h"
#include "core/mmio_bus.h"
#include "periph/afio.h"
#include "periph/backup_rtc.h"
#include "periph/bkp.h"
#include "periph/exti.h"
#include "periph/flash_interface.h"
#include "periph/gpio.h"
#include "periph/i2c.h"
#include "periph/iwdg.h"
#include "periph/pwr.h"
#include "periph/rcc.h"
#include "periph/timer.h"
#include "periph/usart.h"
#include "periph/wwdg.h"
#include "time/scheduler.h"
#include "trace/coverage.h"

namespace tw {

class Ds1307;
class FaultPlan;
class LineFaultDrivers;

struct BoardConfig {
    bool rtc_present = true;
    unsigned rtc_hours = 0, rtc_minutes = 0, rtc_seconds = 0;
    bool rtc_halted = false;
    struct Device {
        std::string kind;
        std::uint8_t address;
    };
    std::vector<Device> devices;                          // beside the clock chip
    std::ostream* diagnostics = nullptr;                  // stderr when null
    bool fast_stores = true;                              // see CpuOptions
    bool fast_forward = true;                             // see CpuOptions
    bool direct_hooks = true;                             // see CpuOptions
    std::size_t console_keep = ConsoleLog::kDefaultKeep;  // recent console bytes kept
    // The first access by the firmware to an unmodelled register, field or
    // address halts the core (Diagnostics::strict_stop() says which); the
    // run loop ends the run there.
    bool strict = false;
    // Pins driven from outside, each from its board time on (--pin).
    std::vector<PinDrive> pins;
};

class Board {
public:
    explicit Board(const BoardConfig& config = {}) : Board(kTickwellBoard, config) {}
    // Throws std::invalid_argument for a description whose console, bus
    // master or pins name blocks the chip lacks.
    Board(const BoardDescription& description, const BoardConfig& config);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Loads the image (throws ElfError) and powers the board on: RAM holds
    // its power-up pattern and the core is at its reset vector.
    void load(const std::string& elf_path);
    // The same for an image already parsed (bytes that never were a file).
    void load(ElfImage image);
    // A reset of the chip (the bus devices keep their state, as on a board),
    // by the cause RCC_CSR's flags tell the firmware.
    void reset(ResetCause cause = ResetCause::Pin);
    // The backup domain back to its reset state (BKP's registers, RCC_BDCR
    // with the LSE, the RTC's core), as a power-up without a battery leaves it.
    void reset_backup_domain();
    // A reset of the chip at board time `at` (NRST pulled, a watchdog): the
    // runs below stop there, reset the chip and go on. A core parked or
    // locked up meanwhile waits for it.
    void schedule_reset(Cycles at, ResetCause cause = ResetCause::Pin) { resets_.emplace(at, cause); }
    // The next reset scheduled, or a watchdog's to come; kNever when none is.
    Cycles next_reset() const {
        Cycles next = resets_.empty() ? kNever : resets_.begin()->first;
        if (iwdg_) next = std::min(next, iwdg_->reset_due());
        if (wwdg_) next = std::min(next, wwdg_->reset_due());
        return next;
    }

    // Runs the board for `duration` of board time: one slice of the run loop
    // (board/run_loop.h). A core that parks or locks up stays so for the rest
    // of the time while the peripherals run on.
    RunResult run_for(Cycles duration);
    // Runs until the PC reaches `symbol`, or `limit` of board time passes.
    RunResult run_until(std::string_view symbol, Cycles limit);
    // The core run up to `until` (or `breakpoint`), through the resets
    // scheduled before it: what every run of the board goes through.
    RunResult run_core(Cycles until, std::optional<std::uint32_t> breakpoint = std::nullopt);
    // Calls a function of the image by name; returns r0.
    std::uint32_t call(std::string_view symbol, const std::vector<std::uint32_t>& args = {},
                       Cycles limit = milliseconds(200));

    // Records the instructions the firmware runs from now on, and afresh
    // for each image loaded later; coverage() is null until asked for.
    CoverageRecorder& record_coverage();
    const CoverageRecorder* coverage() const { return coverage_.get(); }

    // Puts a device on the bus, or takes one off, at a board time (now, if
    // that time has passed): a chip that comes and goes mid-run.
    void attach_device_at(Cycles when, std::uint8_t address, std::shared_ptr<I2cDevice> device);
    void detach_device_at(Cycles when, std::uint8_t address);
    // The board's plan of scripted faults (board/faults.h).
    FaultPlan& faults();

    // How deep the stack has reached, in bytes below the image's _estack:
    // RAM holds its power-up pattern until written, so the lowest word above
    // the heap (its break, or _end before the first allocation) that differs
    // is the deepest the stack has been. A word the stack wrote with the
    // pattern itself would hide up to 4 bytes. Empty for an image without
    // _estack and _end.
    std::optional<std::uint32_t> stack_high_water() const;

    // Throws SimError for a name the image lacks.
    std::uint32_t symbol(std::string_view name) const;
    std::optional<std::uint32_t> find_symbol(std::string_view name) const;

    Cpu& cpu() { return *cpu_; }
    Scheduler& time() { return time_; }
    MmioBus& mmio() { return mmio_; }
    I2cBus& i2c_bus() { return bus_; }
    Diagnostics& diagnostics() { return diag_; }
    const ElfImage& image() const { return *image_; }
    // The clock chip, when the board carries a DS1307-class one.
    Ds1307* rtc() { return rtc_.get(); }
    const BoardDescription& description() const { return description_; }
    // The model of a block by its name in the chip's table; null when the
    // chip has none.
    Peripheral* block(std::string_view name) const;
    // The same as its model's class (Gpio, Usart, ...); throws SimError when
    // the chip has no such block.
    template <typename T>
    T& model(std::string_view name) {
        auto* found = dynamic_cast<T*>(block(name));
        if (!found) throw SimError("the board's chip has no " + std::string(name));
        return *found;
    }
    Rcc& rcc() { return *rcc_; }
    // The external interrupt controller; null on a chip without one.
    Exti* exti() { return exti_; }

    // Drives a pin from outside from board time `at` on (now, if that time
    // has passed), as a button or a signal generator would: an input pin's
    // IDR and EXTI line see the level at that instant. Throws SimError for
    // a port the chip lacks.
    void drive_pin(const PinDrive& drive);
    // Throws SimError for a pin that cannot be driven from outside: one the
    // chip lacks, or the console's RX, which the host's serial line drives.
    void check_drivable(Pin pin);
    // The level at the pin's input now, as IDR and EXTI see it.
    bool pin_level(Pin pin);
    // The port of a pin; throws SimError for a port the chip lacks.
    Gpio& pin_port(Pin pin);
    // The USART whose TX is the console.
    Usart& console_usart() { return *console_usart_; }
    // The I2C interface that drives the board's bus.
    I2c& bus_master() { return *bus_master_; }

    // What the console has shown: the recent bytes (a board-week run stays
    // flat) and the count of all of them.
    const ConsoleLog& console() const { return console_; }
    const std::vector<ConsoleByte>& console_bytes() const { return console_.bytes(); }
    std::string console_text() const { return console_.text(); }
    // What the host sends to the console USART's RX (its default RX pin).
    ConsoleInput& console_input() { return *console_input_; }
    // Called for each console byte as it arrives (the command line prints it).
    void on_console(std::function<void(std::uint8_t)> sink) { console_sink_ = std::move(sink); }

private:
    void build_blocks();
    void wire_clocks_and_resets();
    void wire_console();
    void apply_clocks(const ClockRates& rates);
    // One cycle of a clock of `hz` in board time (said once when inexact).
    Fine period_of(std::uint32_t hz, const char* clock);
    void wire_bus();
    void wire_interrupts();
    // EXTI's lines 0-15 follow the input level of the pins AFIO's EXTICR chooses.
    void wire_exti();
    void route_exti_line(unsigned line);
    // Where the block's pins are now (AFIO's remap), null when a partial
    // remap leads nowhere the table knows.
    const std::array<Pin, 2>* current_pins(const BlockDescription& block) const;
    Gpio* port(char letter) const;
    bool tx_routed(const BlockDescription& usart) const;
    // Whether the master's pins carry its SDA and SCL.
    bool bus_lines_routed(const BlockDescription& master) const;
    // The master drives the bus: says so once if its pins cannot carry it.
    void report_bus_pins(const BlockDescription& master);
    void route_pins();
    void wire_bus_pins(const BlockDescription& master);
    void drive_bus_pins(const BlockDescription& master);
    // Each timer channel's output onto its pin while that is an
    // alternate-function output, and each pin's level into its channel.
    void wire_timers();
    struct TimerPins;
    void route_timer(TimerPins& timer);

    BoardDescription description_;
    Diagnostics diag_;
    Scheduler time_;
    MmioBus mmio_;
    I2cBus bus_;
    std::vector<std::unique_ptr<I2cBus>> unused_buses_;  // lines of other I2C interfaces go nowhere
    struct Block {
        const BlockDescription* description;
        std::unique_ptr<Peripheral> model;
    };
    std::vector<Block> blocks_;  // in the chip table's order
    struct BusPin {
        Gpio* gpio;
        unsigned number;
        I2cLine line;
        const std::array<Pin, 2>* set;  // the routing it belongs to
        I2cLines::Driver driver;        // the pin's own output
        I2cLines::Driver outside;       // a drive from outside (--pin, drive_pin)
    };
    std::vector<BusPin> bus_pins_;
    struct TimerPins {
        const BlockDescription* description;
        Timer* timer;
        std::array<Pin, 4> pins{};     // where AFIO's remap puts the channels now
        std::array<Gpio*, 4> ports{};  // their ports (null where none)
    };
    std::vector<TimerPins> timers_;
    Rcc* rcc_ = nullptr;
    Afio* afio_ = nullptr;
    Iwdg* iwdg_ = nullptr;
    Wwdg* wwdg_ = nullptr;
    FlashInterface* flash_ = nullptr;
    Pwr* pwr_ = nullptr;
    Bkp* bkp_ = nullptr;
    BackupRtc* backup_rtc_ = nullptr;
    Exti* exti_ = nullptr;
    std::array<Gpio*, 26> ports_{};  // by letter from 'A'; the bus asks at every change of its lines
    Usart* console_usart_ = nullptr;
    Pin console_rx_pin_{};  // the pin the host's serial line drives
    std::vector<std::pair<const BlockDescription*, Usart*>> usarts_;
    const BlockDescription* master_ = nullptr;
    bool bus_pins_open_drain_ = false;  // the master's pins carry its lines, as open-drain outputs
    I2c* bus_master_ = nullptr;
    std::unique_ptr<Cpu> cpu_;
    std::unique_ptr<ElfImage> image_;
    bool record_coverage_ = false;
    std::unique_ptr<CoverageRecorder> coverage_;  // after the core: it detaches first
    std::multimap<Cycles, ResetCause> resets_;    // scheduled, not yet made
    std::shared_ptr<Ds1307> rtc_;
    ConsoleLog console_;
    std::function<void(std::uint8_t)> console_sink_;
    std::unique_ptr<ConsoleInput> console_input_;
    std::unique_ptr<FaultPlan> faults_;
    // The drivers of the plan's line faults; they let go of the lines first.
    std::unique_ptr<LineFaultDrivers> line_faults_;
};

}  // namespace tw
