#include "board/board.h"

#include <iostream>
#include <stdexcept>

#include "bus/devices.h"
#include "bus/ds1307.h"

namespace tw {

namespace {
// Clock-enable bits of the modelled blocks.
constexpr unsigned kApb2Afio = 0, kApb2Gpioa = 2, kApb2Gpiob = 3, kApb2Gpioc = 4, kApb2Usart1 = 14;
constexpr unsigned kApb1Usart2 = 17, kApb1Usart3 = 18, kApb1I2c1 = 21, kApb1I2c2 = 22;
constexpr unsigned kUsart2TxPin = 2;  // PA2
constexpr unsigned kI2c1Scl = 6, kI2c1Sda = 7, kI2c1RemapShift = 2;  // PB6/PB7, or PB8/PB9 remapped
}  // namespace

Board::Board(const BoardConfig& config)
    : diag_(config.diagnostics ? *config.diagnostics : std::cerr),
      mmio_(time_, diag_),
      bus_(time_),
      rcc_(diag_),
      gpioa_('A', 0x40010800, diag_),
      gpiob_('B', 0x40010C00, diag_),
      gpioc_('C', 0x40011000, diag_),
      afio_(diag_),
      usart1_("USART1", 0x40013800, time_, diag_),
      usart2_("USART2", 0x40004400, time_, diag_),
      usart3_("USART3", 0x40004800, time_, diag_),
      unused_bus_(time_),
      i2c1_("I2C1", 0x40005400, time_, bus_, diag_),
      i2c2_("I2C2", 0x40005800, time_, unused_bus_, diag_),
      console_(config.console_keep) {
    auto gate = [this](PeripheralBus bus, unsigned bit) {
        return [this, bus, bit] { return rcc_.clock_enabled(bus, bit); };
    };
    mmio_.add(rcc_);
    mmio_.add(gpioa_, gate(PeripheralBus::Apb2, kApb2Gpioa));
    mmio_.add(gpiob_, gate(PeripheralBus::Apb2, kApb2Gpiob));
    mmio_.add(gpioc_, gate(PeripheralBus::Apb2, kApb2Gpioc));
    mmio_.add(afio_, gate(PeripheralBus::Apb2, kApb2Afio));
    mmio_.add(usart1_, gate(PeripheralBus::Apb2, kApb2Usart1));
    mmio_.add(usart2_, gate(PeripheralBus::Apb1, kApb1Usart2));
    mmio_.add(usart3_, gate(PeripheralBus::Apb1, kApb1Usart3));
    mmio_.add(i2c1_, gate(PeripheralBus::Apb1, kApb1I2c1));
    mmio_.add(i2c2_, gate(PeripheralBus::Apb1, kApb1I2c2));

    rcc_.on_peripheral_reset([this](PeripheralBus bus, unsigned bit) {
        if (bus == PeripheralBus::Apb2) {
            if (bit == kApb2Afio) afio_.reset();
            if (bit == kApb2Gpioa) gpioa_.reset();
            if (bit == kApb2Gpiob) gpiob_.reset();
            if (bit == kApb2Gpioc) gpioc_.reset();
            if (bit == kApb2Usart1) usart1_.reset();
        } else if (bus == PeripheralBus::Apb1) {
            if (bit == kApb1Usart2) usart2_.reset();
            if (bit == kApb1Usart3) usart3_.reset();
            if (bit == kApb1I2c1) i2c1_.reset();
            if (bit == kApb1I2c2) i2c2_.reset();
        }
    });

    usart2_.set_tx_routed([this] { return usart2_tx_routed(); });
    bus_.set_master_connected([this] { return i2c1_lines_routed(); });
    usart2_.set_sink([this](std::uint8_t byte, Cycles when) {
        console_.append(byte, when);
        if (console_sink_) console_sink_(byte);
    });

    if (config.rtc_present) {
        Ds1307::Config rtc;
        rtc.hours = config.rtc_hours;
        rtc.minutes = config.rtc_minutes;
        rtc.seconds = config.rtc_seconds;
        rtc.halted = config.rtc_halted;
        rtc_ = std::make_shared<Ds1307>(time_, rtc);
        bus_.attach(kRtcAddress, rtc_);
    }
    for (const auto& device : config.devices) {
        auto made = make_i2c_device(device.kind, time_);
        if (!made) throw std::invalid_argument("unknown I2C device kind '" + device.kind + "'");
        bus_.attach(device.address, std::move(made));
    }
    cpu_ = std::make_unique<Cpu>(time_, mmio_, diag_, CpuOptions{config.fast_stores});
}

Board::~Board() = default;

bool Board::usart2_tx_routed() const {
    // Without the remap, TX is PA2, which must be an alternate-function output.
    return !(afio_.mapr() & Afio::kMaprUsart2Remap) && gpioa_.alternate_output(kUsart2TxPin);
}

bool Board::i2c1_lines_routed() {
    const bool remapped = afio_.mapr() & Afio::kMaprI2c1Remap;
    const unsigned scl = remapped ? kI2c1Scl + kI2c1RemapShift : kI2c1Scl;
    const unsigned sda = remapped ? kI2c1Sda + kI2c1RemapShift : kI2c1Sda;
    if (!gpiob_.alternate_output(scl) || !gpiob_.alternate_output(sda)) {
        diag_.once("i2c1-pins", "I2C1 drives the bus while PB" + std::to_string(scl) + "/PB" + std::to_string(sda) +
                                    " are not alternate-function outputs: nothing reaches the lines");
        return false;
    }
    // CNF 0b11 is open-drain; push-pull fights the devices' acknowledge.
    if (gpiob_.cnf(scl) != 3 || gpiob_.cnf(sda) != 3)
        diag_.once("i2c1-push-pull", "I2C1 pins PB" + std::to_string(scl) + "/PB" + std::to_string(sda) +
                                         " are push-pull; the bus needs open-drain outputs");
    return true;
}

void Board::load(const std::string& elf_path) {
    auto image = std::make_unique<ElfImage>(ElfImage::load(elf_path));
    coverage_.reset();
    cpu_->load(*image);
    image_ = std::move(image);
    if (record_coverage_) coverage_ = std::make_unique<CoverageRecorder>(*cpu_, *image_);
    reset();
}

CoverageRecorder& Board::record_coverage() {
    record_coverage_ = true;
    if (!coverage_) {
        if (!image_) throw SimError("coverage is recorded of an image: load one first");
        coverage_ = std::make_unique<CoverageRecorder>(*cpu_, *image_);
    }
    return *coverage_;
}

void Board::reset() {
    for (Peripheral* p : std::initializer_list<Peripheral*>{&rcc_, &gpioa_, &gpiob_, &gpioc_, &afio_, &usart1_,
                                                            &usart2_, &usart3_, &i2c1_, &i2c2_})
        p->reset();
    cpu_->reset();
}

RunResult Board::run_for(Cycles duration) {
    const Cycles until = time_.now() + duration;
    RunResult result = cpu_->run(until);
    if ((result.reason == StopReason::Parked || result.reason == StopReason::Lockup) && until != kNever)
        time_.advance_to(until);  // the core spins; the peripherals run on
    return result;
}

RunResult Board::run_until(std::string_view name, Cycles limit) {
    return cpu_->run(time_.now() + limit, symbol(name) & ~1u);
}

std::uint32_t Board::call(std::string_view name, const std::vector<std::uint32_t>& args, Cycles limit) {
    return cpu_->call(symbol(name), args, limit);
}

void Board::attach_device_at(Cycles when, std::uint8_t address, std::shared_ptr<I2cDevice> device) {
    time_.at(when, [this, address, device = std::move(device)] { bus_.attach(address, device); });
}

void Board::detach_device_at(Cycles when, std::uint8_t address) {
    time_.at(when, [this, address] { bus_.detach(address); });
}

std::optional<std::uint32_t> Board::find_symbol(std::string_view name) const {
    if (!image_) return std::nullopt;
    return image_->symbol(name);
}

std::uint32_t Board::symbol(std::string_view name) const {
    const auto value = find_symbol(name);
    if (!value) throw SimError("the image has no symbol '" + std::string(name) + "'");
    return *value;
}

}  // namespace tw
