// A board is what its description says, everywhere: a second description,
// with other memories, blocks at other bases, the console on another USART
// and the clock chip at another address, gets its own memory map in the
// loader, the core's peripheral window and APB wait states, GDB's memory
// map and the waveforms, while the tickwell board keeps its own.
#include <algorithm>
#include <map>
#include <sstream>

#include "board/run_control.h"
#include "board/waveforms.h"
#include "core/format.h"
#include "elf_builder.h"
#include "gdb/board_target.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

// 128 KiB of flash in 2 KiB pages, 8 KiB of RAM, a larger peripheral
// area; RCC moved up into AHB space past the STM32F103C8's area, USART3
// into APB space past its bridge's range; the console on USART3 (PB10),
// the clock chip at 0x69 on I2C1.
constexpr std::uint32_t kRcc = 0x40028000, kUsart3 = 0x40018000, kI2c1 = 0x40005400, kGpiob = 0x40010C00;
constexpr BlockDescription kOtherBlocks[] = {
    {"RCC", Model::Rcc, kRcc, 0x400, PeripheralBus::Ahb, kNoBit, kNoBit},
    kStm32f103c8Blocks[1],  // AFIO
    kStm32f103c8Blocks[2],  // GPIOA
    kStm32f103c8Blocks[3],  // GPIOB
    {"USART3", Model::Usart, kUsart3, 0x400, PeripheralBus::Apb1, 18, 18, {3u << 4, {{{'B', 10}}}, {{{'D', 8}}}}},
    kStm32f103c8Blocks[8],  // I2C1
};
constexpr ChipDescription kOtherChip{
    .name = "other",
    .flash = {0x08000000, 128 * 1024},
    .flash_page = 2048,
    .ram = {0x20000000, 8 * 1024},
    .peripherals = {0x40000000, 0x30000},
    .apb = {0x40000000, 0x20000},
    .system_control = kStm32f103c8.system_control,
    .clock_hz = 8'000'000,
    .blocks = kOtherBlocks,
};
constexpr BoardDescription kOtherBoard{
    .name = "other",
    .chip = &kOtherChip,
    .console = "USART3",
    .bus_master = "I2C1",
    .clock_chip = {"ds1307", 0x69},
};

// An image of one vector table and `ldr r0, [r0]; bx lr` at flash + 8, plus
// `extra` bytes at `extra_at` when given (a second segment).
ElfImage make_image(const ChipDescription& chip, std::uint32_t extra_at = 0, std::size_t extra = 0) {
    const std::uint32_t flash = chip.flash.base;
    std::vector<std::uint8_t> code(16, 0);
    const auto put32 = [&code](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) code[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(0, chip.ram.end());  // SP
    put32(4, flash + 12 + 1);  // reset: the b . below
    put32(8, 0x47706800);      // ldr r0, [r0]; bx lr
    put32(12, 0xE7FEE7FE);     // b .
    const std::uint16_t segments = extra ? 2 : 1;
    Elf32_Ehdr eh = arm_exec_header(flash + 12 + 1, segments);
    std::vector<Elf32_Phdr> ph(segments);
    const auto data = static_cast<std::uint32_t>(sizeof eh + segments * sizeof(Elf32_Phdr));
    ph[0] = {PT_LOAD, data, flash, flash, 16, 16, PF_R | PF_X, 4};
    if (extra)
        ph[1] = {PT_LOAD, data + 16, extra_at, extra_at, static_cast<Elf32_Word>(extra), static_cast<Elf32_Word>(extra),
                 PF_R,    4};
    std::vector<std::uint8_t> file(data + 16 + extra, 0x5A);
    std::memcpy(file.data(), &eh, sizeof eh);
    std::memcpy(file.data() + sizeof eh, ph.data(), ph.size() * sizeof(Elf32_Phdr));
    std::memcpy(file.data() + data, code.data(), code.size());
    return ElfImage::parse(file, "made.elf");
}

// A report names an address by the image's own sections, whatever the
// chip: labels in code and constants, never a variable in RAM.
TEST(ElfImageReports, BareLabelsNameCodeAndConstantsOnly) {
    const ElfImage image = ElfImage::load(image_path("release"));
    EXPECT_EQ(image.describe(*image.symbol("LoopForever") + 2), "LoopForever+0x2");
    EXPECT_EQ(image.describe(*image.symbol("_ctype_") + 4), "_ctype_+0x4");
    const std::uint32_t rtc_data = *image.symbol("rtc_data");
    EXPECT_EQ(image.describe(rtc_data + 2), hex(rtc_data + 2));
}

class TwoBoards : public ::testing::Test {
protected:
    BoardConfig config() {
        BoardConfig c;
        c.diagnostics = &log_;
        return c;
    }
    // The cycles the image's load routine takes to read `address`.
    static Cycles load_cost(Board& board, std::uint32_t address) {
        const Cycles before = board.time().now();
        board.cpu().call(board.description().chip->flash.base + 8 + 1, {address}, milliseconds(1));
        return board.time().now() - before;
    }
    std::ostringstream log_;
};

TEST_F(TwoBoards, TheLoaderPlacesSegmentsInItsBoardsFlashAndRamOnly) {
    // Past the tickwell board's 64 KiB of flash, inside the other's 128.
    const std::uint32_t high_flash = 0x0801F000;
    Board other(kOtherBoard, config());
    other.load(make_image(kOtherChip, high_flash, 256));
    EXPECT_EQ(other.cpu().read_memory(high_flash, 4), (std::vector<std::uint8_t>{0x5A, 0x5A, 0x5A, 0x5A}));
    Board tickwell(kTickwellBoard, config());
    try {
        tickwell.load(make_image(kStm32f103c8, high_flash, 256));
        ADD_FAILURE() << "a segment past the 64 KiB of flash loaded";
    } catch (const ElfError& e) {
        EXPECT_NE(std::string(e.what()).find("0x801f000 (256 bytes) lies outside flash (0x08000000, 64 KiB) and RAM "
                                             "(0x20000000, 20 KiB)"),
                  std::string::npos)
            << e.what();
    }

    // Past the other board's 8 KiB of RAM, inside the tickwell board's 20.
    const std::uint32_t high_ram = 0x20003000;
    tickwell.load(make_image(kStm32f103c8, high_ram, 256));
    EXPECT_EQ(tickwell.cpu().read_memory(high_ram, 1), std::vector<std::uint8_t>{0x5A});
    try {
        other.load(make_image(kOtherChip, high_ram, 256));
        ADD_FAILURE() << "a segment past the 8 KiB of RAM loaded";
    } catch (const ElfError& e) {
        EXPECT_NE(std::string(e.what()).find("outside flash (0x08000000, 128 KiB) and RAM (0x20000000, 8 KiB)"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_THROW(other.cpu().read_memory(0x20002000, 4), SimError) << "nothing past the other board's RAM";
}

TEST_F(TwoBoards, ThePeripheralWindowAndTheApbWaitStatesFollowTheBlocks) {
    Board other(kOtherBoard, config());
    other.load(make_image(kOtherChip));
    Board tickwell(kTickwellBoard, config());
    tickwell.load(make_image(kStm32f103c8));

    // RCC answers where the other chip has it, past the tickwell chip's area.
    EXPECT_EQ(other.cpu().read32(kRcc) & 0x3u, 0x3u) << "CR: HSION, HSIRDY";
    EXPECT_THROW(tickwell.cpu().read_memory(kRcc, 4), SimError);
    EXPECT_EQ(other.block("USART3")->base(), kUsart3);

    // One wait state for a load behind the APB bridge, none for AHB: by the
    // chip's APB area, where its table puts each block.
    const Cycles ahb = load_cost(other, kRcc);
    EXPECT_EQ(load_cost(other, kUsart3), ahb + cycles::kApbWaitStates) << "USART3 on the other chip's APB1";
    EXPECT_EQ(load_cost(other, 0x40004800), ahb + cycles::kApbWaitStates) << "APB1, no block there";
    EXPECT_EQ(load_cost(tickwell, 0x40004800), ahb + cycles::kApbWaitStates) << "USART3 on the STM32F103C8";
    EXPECT_EQ(load_cost(tickwell, kUsart3), ahb) << "the STM32F103C8's AHB, no block there";
    EXPECT_EQ(load_cost(tickwell, 0x40021000), ahb) << "the STM32F103C8's RCC";
}

TEST_F(TwoBoards, GdbsMemoryMapGivesEachBoardsMemories) {
    Board other(kOtherBoard, config());
    RunControl other_control(other);
    const std::string xml = gdb::BoardTarget(other_control).memory_map_xml();
    for (const char* line : {"<memory type=\"rom\" start=\"0x0\" length=\"0x20000\"/>",
                             "<memory type=\"flash\" start=\"0x8000000\" length=\"0x20000\">",
                             "<property name=\"blocksize\">0x800</property>",
                             "<memory type=\"ram\" start=\"0x20000000\" length=\"0x2000\"/>",
                             "<memory type=\"ram\" start=\"0x40000000\" length=\"0x30000\"/>"})
        EXPECT_NE(xml.find(line), std::string::npos) << line << " in\n" << xml;

    Board tickwell(kTickwellBoard, config());
    RunControl control(tickwell);
    EXPECT_EQ(gdb::BoardTarget(control).memory_map_xml(), R"(<?xml version="1.0"?>
<!DOCTYPE memory-map PUBLIC "+//IDN gnu.org//DTD GDB Memory Map V1.0//EN" "http://sourceware.org/gdb/gdb-memory-map.dtd">
<memory-map>
  <memory type="rom" start="0x0" length="0x10000"/>
  <memory type="flash" start="0x8000000" length="0x10000">
    <property name="blocksize">0x400</property>
  </memory>
  <memory type="rom" start="0x1ffff000" length="0x400"/>
  <memory type="ram" start="0x20000000" length="0x5000"/>
  <memory type="ram" start="0x40000000" length="0x24000"/>
  <memory type="ram" start="0xe0000000" length="0x100000"/>
</memory-map>
)");
    // Flash is erased in the chip's own pages.
    gdb::BoardTarget other_target(other_control);
    EXPECT_FALSE(other_target.flash_erase(0x08000400, 0x400)) << "half a page";
    EXPECT_TRUE(other_target.flash_erase(0x08000800, 0x800));
    EXPECT_TRUE(other_target.flash_erase(0x0801F800, 0x800)) << "the last page";
    EXPECT_FALSE(other_target.flash_erase(0x08020000, 0x800)) << "past the end";
}

// The waveform's edges, by signal name.
std::map<std::string, std::vector<std::pair<Cycles, bool>>> edges_of(const std::string& vcd) {
    std::map<std::string, std::string> names;  // by id
    std::map<std::string, std::vector<std::pair<Cycles, bool>>> edges;
    std::istringstream in(vcd);
    Cycles now = 0;
    bool dumping = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("$var")) {
            std::istringstream words(line);
            std::string var, wire, width, id, name;
            words >> var >> wire >> width >> id >> name;
            names[id] = name;
            edges[name];
        } else if (line == "$enddefinitions $end" || line == "$end") {
            dumping = true;
        } else if (line == "$dumpvars") {
            dumping = false;  // the levels at the start, not edges
        } else if (dumping && line.starts_with("#")) {
            now = std::stoull(line.substr(1)) / VcdWriter::kNsPerCycle;
        } else if (dumping && !line.empty() && (line[0] == '0' || line[0] == '1') && names.count(line.substr(1))) {
            edges[names[line.substr(1)]].emplace_back(now, line[0] == '1');
        }
    }
    return edges;
}

TEST_F(TwoBoards, TheWaveformFollowsTheConsoleUsartAndTheBusMastersLines) {
    Board other(kOtherBoard, config());
    std::ostringstream vcd;
    VcdWriter writer(vcd);
    std::vector<I2cEvent> seen;
    other.i2c_bus().add_observer([&seen](const I2cEvent& e) { seen.push_back(e); });
    {
        BoardWaveforms waveforms(other, writer);
        const auto write = [&other](std::uint32_t address, std::uint32_t value) {
            other.mmio().write(address, 4, value);
        };
        write(kRcc + 0x18, (1u << 0) | (1u << 3));      // APB2ENR: AFIO, GPIOB
        write(kRcc + 0x1C, (1u << 18) | (1u << 21));    // APB1ENR: USART3, I2C1
        write(kGpiob + 0x04, 0x44444B44);               // PB10 alternate push-pull: USART3 TX
        write(kUsart3 + 0x08, 69);                      // BRR: 115942 baud
        write(kUsart3 + 0x0C, (1u << 13) | (1u << 3));  // UE, TE
        write(kUsart3 + 0x04, 'K');
        other.time().advance(milliseconds(1));

        write(kGpiob + 0x00, 0xFF444444);  // PB6/PB7 alternate open-drain: I2C1
        write(kI2c1 + 0x04, 8);            // CR2.FREQ
        write(kI2c1 + 0x1C, 40);           // CCR: 100 kHz
        write(kI2c1 + 0x00, 0x101);        // PE, START
        other.time().advance(microseconds(100));
        write(kI2c1 + 0x10, 0x69u << 1);  // the address, write
        other.time().advance(microseconds(200));
        writer.finish(other.time().now());
    }
    EXPECT_EQ(other.console_text(), "K");
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1].address, 0x69);
    EXPECT_TRUE(seen[1].ack) << "the clock chip answers at the board's address";

    auto edges = edges_of(vcd.str());
    EXPECT_EQ(edges.count("usart2_tx"), 0u);
    ASSERT_EQ(edges.count("usart3_tx"), 1u) << vcd.str();
    // The frame as a receiver samples it: mid-bit after the start bit's fall.
    const auto& tx = edges["usart3_tx"];
    ASSERT_FALSE(tx.empty());
    const auto level_at = [&tx](Cycles t) {
        bool high = true;
        for (const auto& [when, level] : tx)
            if (when <= t) high = level;
        return high;
    };
    const Cycles fall = tx.front().first;
    EXPECT_FALSE(tx.front().second);
    unsigned byte = 0;
    for (unsigned bit = 0; bit < 8; ++bit) byte |= (level_at(fall + 69 * (3 + 2 * bit) / 2) ? 1u : 0u) << bit;
    EXPECT_EQ(byte, static_cast<unsigned>('K'));
    // A START (SDA falling while SCL is high), then the address byte's nine clocks.
    const auto& scl = edges["scl"];
    const auto& sda = edges["sda"];
    ASSERT_FALSE(sda.empty());
    ASSERT_FALSE(scl.empty());
    EXPECT_FALSE(sda.front().second);
    EXPECT_LT(sda.front().first, scl.front().first);
    EXPECT_GE(std::count_if(scl.begin(), scl.end(), [](const auto& e) { return e.second; }), 9);
}

TEST_F(TwoBoards, ABlockOnTheWrongSideOfTheApbAreaIsRefused) {
    BlockDescription blocks[std::size(kOtherBlocks)];
    std::copy(std::begin(kOtherBlocks), std::end(kOtherBlocks), blocks);
    ChipDescription chip = kOtherChip;
    chip.blocks = blocks;
    BoardDescription board = kOtherBoard;
    board.chip = &chip;
    for (const auto& [base, bus] :
         {std::pair{0x40024000u, PeripheralBus::Apb1}, std::pair{0x40004800u, PeripheralBus::Ahb},
          std::pair{0x4001FC00u + 0x200, PeripheralBus::Apb1}}) {
        blocks[4].base = base;
        blocks[4].bus = bus;
        EXPECT_THROW((Board{board, config()}), std::invalid_argument) << std::hex << base;
    }
}

}  // namespace
}  // namespace tw::test
