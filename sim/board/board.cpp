#include "board/board.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "board/faults.h"
#include "bus/devices.h"
#include "bus/ds1307.h"
#include "bus/line_faults.h"
#include "core/format.h"
#include "core/interrupt_line.h"

namespace tw {

Board::Board(const BoardDescription& description, const BoardConfig& config)
    : description_(description),
      diag_(config.diagnostics ? *config.diagnostics : std::cerr),
      mmio_(time_, diag_, description.chip->peripherals, description.chip->absent),
      bus_(time_),
      console_(config.console_keep) {
    build_blocks();
    wire_clocks_and_resets();
    wire_console();
    wire_bus();
    wire_exti();
    wire_timers();

    const DeviceDescription& clock_chip = description_.clock_chip;
    if (config.rtc_present && !clock_chip.kind.empty()) {
        if (clock_chip.kind == "ds1307") {
            Ds1307::Config rtc;
            rtc.hours = config.rtc_hours;
            rtc.minutes = config.rtc_minutes;
            rtc.seconds = config.rtc_seconds;
            rtc.halted = config.rtc_halted;
            rtc_ = std::make_shared<Ds1307>(time_, rtc);
            bus_.attach(clock_chip.address, rtc_);
        } else {
            auto made = make_i2c_device(clock_chip.kind, time_);
            if (!made) throw std::invalid_argument("unknown I2C device kind '" + std::string(clock_chip.kind) + "'");
            bus_.attach(clock_chip.address, std::move(made));
        }
    }
    for (const auto& device : config.devices) {
        auto made = make_i2c_device(device.kind, time_);
        if (!made) throw std::invalid_argument("unknown I2C device kind '" + device.kind + "'");
        bus_.attach(device.address, std::move(made));
    }
    cpu_ = std::make_unique<Cpu>(*description_.chip, time_, mmio_, diag_,
                                 CpuOptions{config.fast_stores, config.fast_forward, config.direct_hooks});
    wire_interrupts();
    // The clock security system's interrupt is the NMI; while it watches,
    // the core looks for it at every instruction boundary.
    rcc_->css_interrupt().connect(cpu_->exceptions(), exc::kNmi);
    rcc_->css_armed().connect([this](bool armed) { cpu_->exceptions().set_source_armed(exc::kNmi, armed); });
    // The core's fetches from flash wait as FLASH_ACR says.
    if (flash_) {
        const auto flash_timing = [this] {
            cpu_->set_flash_timing({std::min(flash_->wait_states(), 2u), flash_->prefetch_on()});
        };
        flash_->timing_changed().connect(flash_timing);
        flash_timing();
    }
    // EXTI's event output is the core's event input: it wakes a WFE.
    if (exti_) {
        exti_->event().connect([this](unsigned) { cpu_->exceptions().set_event(); });
        exti_->events_armed_changed().connect(
            [this](bool armed) { cpu_->exceptions().set_external_events_armed(armed); });
    }
    cpu_->on_system_reset([this] { schedule_reset(time_.now(), ResetCause::Software); });
    // While a watchdog's reset is due the core is followed for it, so that
    // the reset lands at its instruction boundary.
    const auto watch_resets = [this] {
        cpu_->set_end_watch((iwdg_ && iwdg_->running()) || (wwdg_ && wwdg_->reset_armed()));
    };
    if (iwdg_) iwdg_->on_running_changed(watch_resets);
    if (wwdg_) wwdg_->on_armed_changed(watch_resets);
    if (iwdg_)
        iwdg_->on_expiry([this] {
            schedule_reset(time_.now(), ResetCause::IndependentWatchdog);
            cpu_->end_run();
        });
    if (wwdg_)
        wwdg_->on_reset([this] {
            schedule_reset(time_.now(), ResetCause::WindowWatchdog);
            cpu_->end_run();
        });
    for (const PinDrive& drive : config.pins) drive_pin(drive);
    apply_clocks(rcc_->clocks());
    diag_.set_pc_source([this] { return mmio_.access_pc(); });
    if (config.strict) diag_.set_strict([this] { cpu_->request_halt(); });
}

void Board::build_blocks() {
    const ChipDescription& chip = *description_.chip;
    for (const BlockDescription& b : chip.blocks) {
        std::unique_ptr<Peripheral> made;
        switch (b.model) {
            case Model::Rcc:
                made = std::make_unique<Rcc>(diag_, b.base, time_, chip.clock_hz, description_.hse, description_.lse);
                break;
            case Model::FlashInterface: made = std::make_unique<FlashInterface>(b.base, diag_); break;
            case Model::Afio: made = std::make_unique<Afio>(diag_, b.base); break;
            case Model::Exti: made = std::make_unique<Exti>(b.base, diag_); break;
            case Model::Gpio: made = std::make_unique<Gpio>(b.port, b.base, diag_); break;
            case Model::Iwdg: made = std::make_unique<Iwdg>(b.base, time_, diag_); break;
            case Model::Wwdg: made = std::make_unique<Wwdg>(b.base, time_, diag_); break;
            case Model::Pwr: made = std::make_unique<Pwr>(b.base, diag_); break;
            case Model::Bkp: made = std::make_unique<Bkp>(b.base, diag_); break;
            case Model::BackupRtc: made = std::make_unique<BackupRtc>(b.base, time_, diag_); break;
            case Model::Usart: made = std::make_unique<Usart>(std::string(b.name), b.base, time_, diag_); break;
            case Model::Timer: made = std::make_unique<Timer>(std::string(b.name), b.base, time_, diag_); break;
            case Model::I2c: {
                I2cBus* lines = &bus_;
                if (b.name != description_.bus_master) {
                    unused_buses_.push_back(std::make_unique<I2cBus>(time_));
                    lines = unused_buses_.back().get();
                }
                made = std::make_unique<I2c>(std::string(b.name), b.base, time_, *lines, diag_, chip.clock_hz);
                break;
            }
        }
        if (made->size() != b.size)
            throw std::invalid_argument(std::string(b.name) + ": the model's register block is not the table's size");
        // The bridge's wait states go by address: the table's bus must agree.
        const bool on_apb = b.bus != PeripheralBus::Ahb;
        if (chip.apb.contains(b.base) != on_apb || (on_apb && b.base + b.size > chip.apb.end()))
            throw std::invalid_argument(std::string(b.name) + " at " + hex(b.base) + " lies " +
                                        (on_apb ? "outside" : "inside") + " the chip's APB area");
        if (b.model == Model::Rcc) rcc_ = static_cast<Rcc*>(made.get());
        if (b.model == Model::Afio) afio_ = static_cast<Afio*>(made.get());
        if (b.model == Model::Iwdg) iwdg_ = static_cast<Iwdg*>(made.get());
        if (b.model == Model::Wwdg) wwdg_ = static_cast<Wwdg*>(made.get());
        if (b.model == Model::FlashInterface) flash_ = static_cast<FlashInterface*>(made.get());
        if (b.model == Model::Pwr) pwr_ = static_cast<Pwr*>(made.get());
        if (b.model == Model::Bkp) bkp_ = static_cast<Bkp*>(made.get());
        if (b.model == Model::BackupRtc) backup_rtc_ = static_cast<BackupRtc*>(made.get());
        if (b.model == Model::Exti) exti_ = static_cast<Exti*>(made.get());
        if (b.model == Model::Gpio && b.port >= 'A' && b.port <= 'Z' && !ports_[static_cast<std::size_t>(b.port - 'A')])
            ports_[static_cast<std::size_t>(b.port - 'A')] = static_cast<Gpio*>(made.get());
        blocks_.push_back({&b, std::move(made)});
    }
    if (!rcc_) throw std::invalid_argument(std::string(chip.name) + ": the chip table has no RCC");
    // Writes to the backup domain need PWR_CR.DBP.
    if (pwr_) {
        const auto writable = [this] { return pwr_->backup_writable(); };
        if (bkp_) bkp_->guard_writes(writable);
        if (backup_rtc_) backup_rtc_->guard_writes(writable);
        rcc_->guard_backup_writes(writable);
    }
    // BDRST resets the domain's other blocks with BDCR.
    rcc_->backup_reset().connect([this] {
        if (bkp_) bkp_->domain_reset();
        if (backup_rtc_) backup_rtc_->domain_reset();
    });
    // The RTC counts on the RTCCLK that RCC_BDCR chooses.
    if (backup_rtc_) {
        rcc_->clocks_changed().connect([this](const ClockRates& rates) { backup_rtc_->set_clock(rates.rtc); });
        backup_rtc_->set_clock(rcc_->clocks().rtc);
    }
}

void Board::wire_clocks_and_resets() {
    for (const Block& b : blocks_) {
        const BlockDescription& d = *b.description;
        MmioBus::ClockGate gate;
        if (d.enable_bit != kNoBit || d.reset_bit != kNoBit)
            gate = [this, &d, seen = ~std::uint64_t{0}, clocked = false]() mutable {
                // Clocked when its enable bit is set (or it has none), and
                // not held in reset; asked at every access, it changes only
                // with the RCC's registers.
                if (rcc_->changes() != seen) {
                    seen = rcc_->changes();
                    const bool on =
                        d.enable_bit == kNoBit || rcc_->clock_enabled(d.bus, static_cast<unsigned>(d.enable_bit));
                    const bool held =
                        d.reset_bit != kNoBit && rcc_->held_in_reset(d.bus, static_cast<unsigned>(d.reset_bit));
                    clocked = on && !held;
                }
                return clocked;
            };
        mmio_.add(*b.model, std::move(gate));
    }
    // The window watchdog counts on its bus clock.
    for (const Block& b : blocks_)
        if (b.description->model == Model::Wwdg)
            rcc_->enables_changed().connect([this, &d = *b.description] {
                wwdg_->set_clocked(rcc_->clock_enabled(d.bus, static_cast<unsigned>(d.enable_bit)));
            });
    rcc_->clocks_changed().connect([this](const ClockRates& rates) { apply_clocks(rates); });
    rcc_->peripheral_reset().connect([this](PeripheralBus bus, unsigned bit) {
        for (const Block& b : blocks_)
            if (b.description->bus == bus && b.description->reset_bit == static_cast<int>(bit)) b.model->reset();
    });
}

// Each clock the tree gives reaches what runs on it, at the instant it
// changes: the core on HCLK, each USART, I2C interface and the window
// watchdog on its bus clock, each timer on its bus's timer clock.
void Board::apply_clocks(const ClockRates& rates) {
    time_.set_core_period(period_of(rates.hclk, "HCLK"));
    if (cpu_) cpu_->set_clock_switch_pending(rates.switch_pending);
    if (flash_) flash_->set_clocks(rates);
    for (const Block& b : blocks_) {
        const bool apb2 = b.description->bus == PeripheralBus::Apb2;
        const std::uint32_t pclk = apb2 ? rates.pclk2 : rates.pclk1;
        const char* name = apb2 ? "PCLK2" : "PCLK1";
        switch (b.description->model) {
            case Model::Usart: static_cast<Usart&>(*b.model).set_bus_clock(period_of(pclk, name)); break;
            case Model::I2c: static_cast<I2c&>(*b.model).set_bus_clock(pclk, period_of(pclk, name)); break;
            case Model::Wwdg: static_cast<Wwdg&>(*b.model).set_bus_clock(period_of(pclk, name)); break;
            case Model::Timer:
                static_cast<Timer&>(*b.model).set_clock(
                    period_of(apb2 ? rates.timers_apb2 : rates.timers_apb1, "the timer clock"));
                break;
            default: break;
        }
    }
}

Fine Board::period_of(std::uint32_t hz, const char* clock) {
    if (hz == 0) return kFinePerCycle;
    if (kFineHz % hz != 0)
        diag_.once("clock-inexact-" + std::to_string(hz),
                   std::string(clock) + " at " + std::to_string(hz) + " Hz is not a whole number of the board's " +
                       "time steps (1/20.16 GHz): its cycles are rounded to the nearest step");
    return fine_period(hz);
}

void Board::wire_console() {
    const BlockDescription* console = description_.chip->block(description_.console);
    if (!console || console->model != Model::Usart)
        throw std::invalid_argument("board " + std::string(description_.name) + ": its console '" +
                                    std::string(description_.console) + "' is not a USART of the chip");
    for (const Block& b : blocks_) {
        if (b.description->model != Model::Usart) continue;
        auto& usart = static_cast<Usart&>(*b.model);
        usarts_.push_back({b.description, &usart});
        if (b.description == console) {
            console_usart_ = &usart;
            console_input_ = std::make_unique<ConsoleInput>(time_, usart);
            // The host's serial line drives the default RX pin, high while idle.
            const Pin rx = b.description->routing.pins[1];
            if (Gpio* gpio = rx.exists() ? port(rx.port) : nullptr) {
                console_rx_pin_ = rx;
                gpio->set_input_level(rx.number, true);
                usart.rx_level().connect([gpio, n = rx.number](bool high) { gpio->set_input_level(n, high); });
            }
            usart.sent().connect([this](std::uint8_t byte, Cycles when) {
                console_.append(byte, when);
                if (console_sink_) console_sink_(byte);
            });
        }
    }
}

void Board::wire_bus() {
    const BlockDescription* master = description_.chip->block(description_.bus_master);
    if (!master || master->model != Model::I2c)
        throw std::invalid_argument("board " + std::string(description_.name) + ": its bus master '" +
                                    std::string(description_.bus_master) + "' is not an I2C interface of the chip");
    master_ = master;
    for (const Block& b : blocks_)
        if (b.description == master) bus_master_ = static_cast<I2c*>(b.model.get());
    bus_.master_driving().connect([this, master] { report_bus_pins(*master); });
    wire_bus_pins(*master);
    // A remap moves the lines to the other pins: what those drive, and what
    // the master drives through them, counts from then on.
    if (afio_)
        afio_->remapped().connect([this, master] {
            route_pins();
            drive_bus_pins(*master);
        });
    // A port's configuration or outputs changed: where the signals go, and
    // what the port drives onto the lines.
    for (Gpio* gpio : ports_)
        if (gpio)
            gpio->outputs_changed().connect([this, master] {
                route_pins();
                drive_bus_pins(*master);
            });
    route_pins();
}

// Each block's interrupt lines to the NVIC at the numbers the chip's table
// gives; a line of a block the chip lacks, or the model does not raise, is
// left out.
void Board::wire_interrupts() {
    for (const InterruptDescription& irq : description_.chip->interrupts) {
        if (irq.number >= Nvic::kLines)
            throw std::invalid_argument(std::string(irq.name) + ": interrupt line " + std::to_string(irq.number) +
                                        " is beyond the NVIC's");
        if (Peripheral* model = block(irq.block))
            if (InterruptLine* line = model->interrupt_line(irq.line))
                line->connect(cpu_->exceptions(), exc::kFirstInterrupt + irq.number);
    }
}

// Tells each USART and the bus whether their pins carry their signals now:
// called at every change of what decides it (AFIO's remap, a port's
// configuration), so a model never asks.
void Board::route_pins() {
    for (const auto& [description, usart] : usarts_) {
        usart->set_tx_routed(tx_routed(*description));
        // The host's line is wired to the default RX pin.
        usart->set_rx_routed(current_pins(*description) == &description->routing.pins);
    }
    const auto* pins = current_pins(*master_);
    for (const BusPin& p : bus_pins_) p.gpio->set_on_line(p.number, pins == p.set);
    const bool routed = bus_lines_routed(*master_);
    bus_.set_master_routed(routed);
    bus_pins_open_drain_ = routed && port((*pins)[0].port)->cnf((*pins)[0].number) == 3 &&
                           port((*pins)[1].port)->cnf((*pins)[1].number) == 3;
    for (TimerPins& timer : timers_) route_timer(timer);
}

void Board::wire_timers() {
    for (const Block& b : blocks_) {
        if (b.description->model != Model::Timer) continue;
        timers_.push_back({b.description, static_cast<Timer*>(b.model.get())});
    }
    for (TimerPins& t : timers_)
        t.timer->output_changed().connect([this, &t](unsigned channel, bool driving, bool high, Cycles) {
            const Pin pin = t.pins[channel];
            Gpio* gpio = pin.exists() ? port(pin.port) : nullptr;
            if (!gpio) return;
            if (driving)
                gpio->drive_alternate(pin.number, high);
            else
                gpio->release_alternate(pin.number);
        });
    // A pin's level reaches the channel that has it as its input, whatever
    // the pin's configuration (the input stage reads an output too).
    for (Gpio* gpio : ports_)
        if (gpio)
            gpio->input_changed().connect([this, gpio](std::uint16_t changed) {
                for (TimerPins& t : timers_)
                    for (unsigned n = 0; n < 4; ++n)
                        if (t.ports[n] == gpio && ((changed >> t.pins[n].number) & 1u))
                            t.timer->set_pin_input(n, gpio->input_level(t.pins[n].number));
            });
    route_pins();
}

// A timer's channels follow AFIO's remap: a channel that moves lets go of
// its old pin, drives its new one if that carries it, and takes its input
// from there.
void Board::route_timer(TimerPins& t) {
    const ChannelRouting& routing = t.description->channels;
    const std::uint32_t field = routing.remap && afio_ ? afio_->mapr() & routing.remap : 0;
    const std::array<Pin, 4>& pins = routing.maps[routing.remap ? field >> std::countr_zero(routing.remap) : 0];
    for (unsigned n = 0; n < 4; ++n) {
        const Pin pin = pins[n];
        Gpio* gpio = pin.exists() ? port(pin.port) : nullptr;
        const bool routed = gpio && gpio->alternate_output(pin.number);
        const Pin old = t.pins[n];
        if (old.port != pin.port || old.number != pin.number) {
            if (Gpio* before = old.exists() ? port(old.port) : nullptr; before && t.timer->driven(n))
                before->release_alternate(old.number);
            t.pins[n] = pin;
            t.ports[n] = gpio;
            if (const auto level = t.timer->driven(n); routed && level) gpio->drive_alternate(pin.number, *level);
        }
        t.timer->set_output_routed(n, routed);
        t.timer->set_pin_input(n, gpio && gpio->input_level(pin.number));
    }
}

// The board's bus (its pull-ups and the clock chip) is on the pair of pins
// the master's routing names: PB6/PB7, or PB8/PB9 with the remap. While a
// pin is on it, the pin and the line are one wire: IDR reads the line, and
// the pin's general-purpose output (firmware clocking SCL by hand) and a
// drive from outside each pull it low or let it go. The pair not on the bus
// are free pins.
void Board::wire_bus_pins(const BlockDescription& master) {
    static constexpr I2cLine kLines[] = {I2cLine::Scl, I2cLine::Sda};
    for (const std::array<Pin, 2>* set : {&master.routing.pins, &master.routing.remapped}) {
        for (std::size_t k = 0; k < 2; ++k) {
            const Pin pin = (*set)[k];
            Gpio* gpio = pin.exists() ? port(pin.port) : nullptr;
            if (!gpio) continue;
            const I2cLine line = kLines[k];
            const std::string name = pin_name(pin);
            bus_pins_.push_back({gpio, pin.number, line, set, bus_.lines().add_driver(name),
                                 bus_.lines().add_driver(name + " from outside")});
            gpio->connect_line(pin.number, [this, line] { return bus_.lines().level(line); });
        }
    }
    // Each change of a line is a change of the pins on it (their EXTI line,
    // a timer channel's input).
    bus_.lines().add_listener([this](I2cLine line, bool high, Cycles) {
        for (const BusPin& p : bus_pins_)
            if (p.line == line) p.gpio->line_changed(p.number, high);
    });
}

void Board::drive_bus_pins(const BlockDescription& master) {
    const auto* current = current_pins(master);
    for (const BusPin& p : bus_pins_) {
        const bool on = current == p.set;
        const bool low = on && p.gpio->pulls_low(p.number);
        if (low != bus_.lines().held_low_by(p.driver, p.line)) bus_.lines().hold(p.driver, p.line, low);
        const bool outside_low = on && p.gpio->driven(p.number) && !p.gpio->driven_high(p.number);
        if (outside_low != bus_.lines().held_low_by(p.outside, p.line))
            bus_.lines().hold(p.outside, p.line, outside_low);
    }
}

void Board::wire_exti() {
    if (!exti_) return;
    // Line 17 is the RTC's alarm.
    if (backup_rtc_) backup_rtc_->alarm_output().connect([this](bool alarm) { exti_->set_line_level(17, alarm); });
    // Each change of a pin's input level reaches the line that follows the
    // pin, at the board time it changes.
    for (std::size_t k = 0; k < ports_.size(); ++k) {
        Gpio* gpio = ports_[k];
        if (!gpio) continue;
        gpio->input_changed().connect([this, gpio, k](std::uint16_t changed) {
            for (unsigned bits = changed; bits; bits &= bits - 1) {
                const auto pin = static_cast<unsigned>(std::countr_zero(bits));
                if ((afio_ ? afio_->exti_port(pin) : 0) == k) exti_->set_line_level(pin, gpio->input_level(pin));
            }
        });
    }
    // Another port chosen: the line's edge detector sees the new pin's level.
    if (afio_)
        afio_->exti_sources_changed().connect([this] {
            for (unsigned line = 0; line < 16; ++line) route_exti_line(line);
        });
    for (unsigned line = 0; line < 16; ++line) route_exti_line(line);
}

void Board::route_exti_line(unsigned line) {
    const unsigned k = afio_ ? afio_->exti_port(line) : 0;
    const Gpio* gpio = k < ports_.size() ? ports_[k] : nullptr;
    exti_->set_line_level(line, gpio && gpio->input_level(line));
}

Gpio& Board::pin_port(Pin pin) {
    Gpio* gpio = pin.number < 16 ? port(pin.port) : nullptr;
    if (!gpio) throw SimError("the board's chip has no pin " + pin_name(pin));
    return *gpio;
}

void Board::check_drivable(Pin pin) {
    pin_port(pin);
    if (pin.port == console_rx_pin_.port && pin.number == console_rx_pin_.number)
        throw SimError(pin_name(pin) + " is the console's RX: the host's serial line drives it (--console-input)");
}

void Board::drive_pin(const PinDrive& drive) {
    check_drivable(drive.pin);
    Gpio& gpio = pin_port(drive.pin);
    // On the bus the drive is one more driver of the line: a 0 pulls it
    // low, a 1 lets it go as z does (the bus's pull-up makes the high).
    const auto apply = [this, &gpio, drive] {
        if (drive.level == PinLevel::Released)
            gpio.release_input(drive.pin.number);
        else
            gpio.set_input_level(drive.pin.number, drive.level == PinLevel::High);
        if (master_) drive_bus_pins(*master_);
    };
    if (drive.at <= time_.now())
        apply();
    else
        time_.at(drive.at, apply);
}

bool Board::pin_level(Pin pin) {
    return pin_port(pin).input_level(pin.number);
}

Peripheral* Board::block(std::string_view name) const {
    for (const Block& b : blocks_)
        if (b.description->name == name) return b.model.get();
    return nullptr;
}

Gpio* Board::port(char letter) const {
    return letter >= 'A' && letter <= 'Z' ? ports_[static_cast<std::size_t>(letter - 'A')] : nullptr;
}

const std::array<Pin, 2>* Board::current_pins(const BlockDescription& block) const {
    const std::uint32_t remap = block.routing.remap;
    // A block with no remap mask, or a chip without AFIO, has a field of 0 and so keeps its
    // default pins. With a mask of 0xC, MAPR bits of 0x0 give the default pins, 0xC the remapped
    // ones, and 0x4 neither, hence null.
    const std::uint32_t field = remap && afio_ ? afio_->mapr() & remap : 0;
    if (field == 0) return &block.routing.pins;
    if (field == remap) return &block.routing.remapped;
    return nullptr;
}

bool Board::tx_routed(const BlockDescription& usart) const {
    // TX must be an alternate-function output of a port the chip has.
    const auto* pins = current_pins(usart);
    if (!pins || !(*pins)[0].exists()) return false;
    const Gpio* gpio = port((*pins)[0].port);
    return gpio && gpio->alternate_output((*pins)[0].number);
}

bool Board::bus_lines_routed(const BlockDescription& master) const {
    const auto* pins = current_pins(master);
    const Gpio* scl = pins ? port((*pins)[0].port) : nullptr;
    const Gpio* sda = pins ? port((*pins)[1].port) : nullptr;
    return scl && sda && scl->alternate_output((*pins)[0].number) && sda->alternate_output((*pins)[1].number);
}

void Board::report_bus_pins(const BlockDescription& master) {
    // Heard at every byte and condition: the words only when there is something to say.
    if (bus_pins_open_drain_ && bus_.routed()) return;
    const bool routed = bus_.routed();
    const auto* pins = current_pins(master);
    // CNF 0b11 is open-drain; push-pull fights the devices' acknowledge.
    const bool push_pull =
        routed && bus_lines_routed(master) &&
        (port((*pins)[0].port)->cnf((*pins)[0].number) != 3 || port((*pins)[1].port)->cnf((*pins)[1].number) != 3);
    if (routed && !push_pull) return;
    const auto name = [](const Pin& p) { return std::string("P") + p.port + std::to_string(p.number); };
    const std::string lines = pins ? name((*pins)[0]) + "/" + name((*pins)[1]) : std::string("its pins");
    const std::string who(master.name);
    if (!routed)
        diag_.once(who + "-pins", who + " drives the bus while " + lines +
                                      " are not alternate-function outputs: nothing reaches the lines");
    else
        diag_.once(who + "-push-pull", who + " pins " + lines + " are push-pull; the bus needs open-drain outputs");
}

Board::~Board() = default;

void Board::load(const std::string& elf_path) {
    load(ElfImage::load(elf_path));
}

void Board::load(ElfImage parsed) {
    auto image = std::make_unique<ElfImage>(std::move(parsed));
    coverage_.reset();
    cpu_->load(*image);
    image_ = std::move(image);
    if (record_coverage_) coverage_ = std::make_unique<CoverageRecorder>(*cpu_, *image_);
    reset(ResetCause::PowerOn);
}

CoverageRecorder& Board::record_coverage() {
    // The flag outlasts this call: each later load makes a new recorder, which ends the life of
    // any reference returned earlier. It is set even if the call then throws for want of an image.
    record_coverage_ = true;
    if (!coverage_) {
        if (!image_) throw SimError("coverage is recorded of an image: load one first");
        coverage_ = std::make_unique<CoverageRecorder>(*cpu_, *image_);
    }
    return *coverage_;
}

void Board::reset(ResetCause cause) {
    // The whole chip resets at once. The I2C interfaces go first, while
    // their pins still reach the lines, so that a device they leave in the
    // middle of a byte is handed that byte at the instant they let go.
    for (const Block& b : blocks_)
        if (b.description->model == Model::I2c) b.model->reset();
    for (const Block& b : blocks_)
        if (b.description->model != Model::I2c && b.model.get() != rcc_) b.model->reset();
    rcc_->chip_reset(cause);
    if (cause == ResetCause::PowerOn) reset_backup_domain();
    cpu_->reset();
}

void Board::reset_backup_domain() {
    rcc_->backup_domain_reset();
    if (bkp_) bkp_->domain_reset();
    if (backup_rtc_) backup_rtc_->domain_reset();
}

RunResult Board::run_core(Cycles until, std::optional<std::uint32_t> breakpoint) {
    for (;;) {
        const RunResult r = cpu_->run(std::min(next_reset(), until), breakpoint);
        // The reset to come may have moved in the run: asked for now
        // (SYSRESETREQ), the watchdog's run out, or moved on by a reload.
        const bool stuck = r.reason == StopReason::Parked || r.reason == StopReason::Lockup;
        if (stuck && next_reset() < until)
            time_.advance_to(next_reset());  // the core spins, or stays locked up, until the reset
        const bool due = !resets_.empty() && resets_.begin()->first <= time_.now();
        if (!due) {
            // Stopped for a watchdog reset that a reload put off: run on.
            if (r.reason == StopReason::TimeReached && time_.now() < until) continue;
            return r;
        }
        if (!stuck && r.reason != StopReason::TimeReached) return r;
        const ResetCause cause = resets_.begin()->second;
        resets_.erase(resets_.begin());
        reset(cause);
    }
}

RunResult Board::run_for(Cycles duration) {
    const Cycles until = duration == kNever ? kNever : time_.now() + duration;
    RunResult result = run_core(until);
    if ((result.reason == StopReason::Parked || result.reason == StopReason::Lockup) && until != kNever)
        time_.advance_to(until);  // the core spins; the peripherals run on
    return result;
}

RunResult Board::run_until(std::string_view name, Cycles limit) {
    // Bit 0 of a function symbol marks Thumb code and is not part of the address: 0x08000141
    // becomes a breakpoint at 0x08000140. If the core parks first, time is not moved on to the
    // limit, unlike in run_for.
    return run_core(time_.now() + limit, symbol(name) & ~1u);
}

std::uint32_t Board::call(std::string_view name, const std::vector<std::uint32_t>& args, Cycles limit) {
    // Goes straight to the core, so scheduled resets are not applied during the call.
    return cpu_->call(symbol(name), args, limit);
}

void Board::attach_device_at(Cycles when, std::uint8_t address, std::shared_ptr<I2cDevice> device) {
    // The event holds a share of the device, so the caller may drop its own before `when`.
    time_.at(when, [this, address, device = std::move(device)] { bus_.attach(address, device); });
}

FaultPlan& Board::faults() {
    if (!faults_) {
        // Made on first use. The plan gets a bare pointer to the line drivers, which line_faults_
        // owns.
        faults_ = std::make_unique<FaultPlan>(*this);
        line_faults_ = std::make_unique<LineFaultDrivers>(bus_.lines(), time_);
        faults_->set_line_faults(line_faults_.get());
    }
    return *faults_;
}

void Board::detach_device_at(Cycles when, std::uint8_t address) {
    time_.at(when, [this, address] { bus_.detach(address); });
}

std::optional<std::uint32_t> Board::find_symbol(std::string_view name) const {
    if (!image_) return std::nullopt;
    return image_->symbol(name);
}

std::optional<std::uint32_t> Board::stack_high_water() const {
    const auto top = find_symbol("_estack"), end = find_symbol("_end");
    // Without both symbols, or with no room between them, there is no region to measure; that
    // differs from a depth of 0.
    if (!top || !end || *end >= *top) return std::nullopt;
    std::uint32_t bottom = *end;
    // Heap words are no longer the fill pattern and would pass for stack, so the search starts
    // above the heap's current end when the image records one.
    if (const auto brk_at = find_symbol("__sbrk_heap_end")) bottom = std::max(bottom, cpu_->read32(*brk_at));
    // Rounds up to a whole word: 0x20000101 becomes 0x20000104.
    bottom = (bottom + 3u) & ~3u;
    if (bottom >= *top) return 0u;
    const auto ram = cpu_->read_memory(bottom, *top - bottom);
    for (std::size_t at = 0; at + 4 <= ram.size(); at += 4) {
        std::uint32_t word;
        std::memcpy(&word, &ram[at], 4);
        // The stack grows down, so the lowest changed word marks its deepest reach. From
        // 0x20001000 to a top of 0x20005000, a first change at offset 0x3F00 gives 0x100 bytes. A
        // pushed word equal to the pattern looks untouched.
        if (word != MemoryMap::kRamPattern) return *top - bottom - static_cast<std::uint32_t>(at);
    }
    return 0u;
}

std::uint32_t Board::symbol(std::string_view name) const {
    const auto value = find_symbol(name);
    // For callers that cannot go on without the symbol; find_symbol returns empty instead, both
    // for an unknown name and when no image is loaded.
    if (!value) throw SimError("the image has no symbol '" + std::string(name) + "'");
    return *value;
}

}  // namespace tw
