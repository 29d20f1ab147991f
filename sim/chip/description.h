// The schema in which a chip and a board are described as data: the memories,
// each peripheral block (its model, address, bus, clock-enable and reset bits
// in RCC, its pins), and what the board wires to them.
//
// This layer holds data only and depends on nothing else in the emulator, so
// every other layer may read it: the core takes its memory map from here, the
// board builds itself from it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tw {

// The bus a block hangs on, which is also the RCC register pair that gates
// its clock and holds it in reset.
enum class PeripheralBus { Ahb, Apb1, Apb2 };

// Which model implements a block.
enum class Model { Rcc, Gpio, Afio, Exti, Usart, I2c, Timer, Iwdg, Wwdg, FlashInterface, Pwr, Bkp, BackupRtc };

struct MemoryRegion {
    std::uint32_t base;
    std::uint32_t size;
    constexpr std::uint32_t end() const { return base + size; }  // one past the last byte
    constexpr bool contains(std::uint32_t address) const { return address - base < size; }
};

struct Pin {
    char port = 0;  // 'A', 'B', ...; 0 for none
    unsigned number = 0;
    constexpr bool exists() const { return port != 0; }
};

// Where a block's signals leave the chip: TX then RX for a USART; SCL then
// SDA for an I2C interface. AFIO's MAPR field `remap` (0 when the block has none)
// chooses between the default pins (field 0) and the remapped ones (every
// bit of the field set); a partial remap reaches neither.
struct PinRouting {
    std::uint32_t remap = 0;
    std::array<Pin, 2> pins{};
    std::array<Pin, 2> remapped{};
};

// Where a timer's four channels (CH1..CH4) meet pins: AFIO's MAPR field
// `remap` (0 when the timer has none) picks one of `maps` by its value; a
// value the manual leaves unused has no pins.
struct ChannelRouting {
    std::uint32_t remap = 0;
    std::array<std::array<Pin, 4>, 4> maps{};
};

inline constexpr int kNoBit = -1;

struct BlockDescription {
    std::string_view name;  // as the reference manual names it: "USART2"
    Model model;
    std::uint32_t base;
    std::uint32_t size;
    PeripheralBus bus;
    int enable_bit;  // in RCC's enable register for `bus`; kNoBit: always clocked
    int reset_bit;   // in RCC's reset register for `bus`; kNoBit: none
    PinRouting routing{};
    char port = 0;              // for a GPIO block, its letter
    ChannelRouting channels{};  // for a timer, its channels' pins
};

// A line of the NVIC: its number (the position in the vector table after
// the 16 system exceptions: exception 16 + number), the reference manual's
// name for it, and the block that raises it, with which of that block's
// lines it is (Peripheral::interrupt_line; 0 for a block with one).
struct InterruptDescription {
    unsigned number;
    std::string_view name;
    std::string_view block;
    unsigned line = 0;
};

// A block the chip has that the emulator does not model: its name and
// registers' area, so that an access there is told by what it reached.
struct AbsentBlock {
    std::string_view name;
    MemoryRegion area;
};

struct ChipDescription {
    std::string_view name;
    MemoryRegion flash;
    std::uint32_t flash_page;  // the erase unit, in bytes
    MemoryRegion ram;
    MemoryRegion peripherals;  // the area the MMIO bus serves
    // Behind the AHB-to-APB bridges: each transfer there takes the bridge's
    // wait states. Every APB1 and APB2 block lies in it, every AHB block outside.
    MemoryRegion apb;
    MemoryRegion system_control;  // the core's own registers (DWT, NVIC, SysTick, SCB), on the MMIO bus too
    std::uint32_t clock_hz;       // the core and bus clock after reset
    std::span<const BlockDescription> blocks;
    std::span<const InterruptDescription> interrupts = {};  // the vector table's interrupt lines
    std::span<const AbsentBlock> absent = {};               // blocks in the memory map with no model

    constexpr const BlockDescription* block(std::string_view block_name) const {
        for (const BlockDescription& b : blocks)
            if (b.name == block_name) return &b;
        return nullptr;
    }
};

// A crystal on the board's oscillator pins, and how long it takes to start
// from its enable to a stable clock. 0 Hz: none fitted.
struct Crystal {
    std::uint32_t hz = 0;
    std::uint32_t startup_us = 0;
};

// A bus device the board carries from the start.
struct DeviceDescription {
    std::string_view kind;  // as make_i2c_device knows it: "ds1307"
    std::uint8_t address;
};

struct BoardDescription {
    std::string_view name;
    const ChipDescription* chip;
    std::string_view console;      // the USART whose TX and RX (default pins) are the console
    std::string_view bus_master;   // the I2C interface wired to the board's bus
    DeviceDescription clock_chip;  // on that bus
    Crystal hse{};                 // on OSC_IN/OSC_OUT
    Crystal lse{};                 // on OSC32_IN/OSC32_OUT
};

}  // namespace tw
