// RCC, GPIO and AFIO as the board uses them, driven through the peripheral
// bus with no firmware: reset values and writable bits, clock gating, blocks
// held in reset, reset routing, and the pin routing of the console and the
// I2C bus. Then a second board built from table entries alone.
#include <gtest/gtest.h>

#include <sstream>

#include "board/board.h"

namespace tw {
namespace {

constexpr std::uint32_t kRcc = 0x40021000, kAfio = 0x40010000, kGpioa = 0x40010800, kGpiob = 0x40010C00;
constexpr std::uint32_t kApb2rstr = kRcc + 0x0C, kApb1rstr = kRcc + 0x10, kApb2enr = kRcc + 0x18,
                        kApb1enr = kRcc + 0x1C;
constexpr std::uint32_t kMapr = kAfio + 0x04;

class BoardWiring : public ::testing::Test {
protected:
    explicit BoardWiring(const BoardDescription& description = kTickwellBoard) : board_(description, config()) {}
    BoardConfig config() {
        BoardConfig c;
        c.diagnostics = &log_;
        return c;
    }
    std::uint32_t read(std::uint32_t address) { return board_.mmio().read(address, 4); }
    void write(std::uint32_t address, std::uint32_t value) { board_.mmio().write(address, 4, value); }
    void set(std::uint32_t address, std::uint32_t bits) { write(address, read(address) | bits); }
    // Sets one pin's CNF and MODE nibble.
    void configure_pin(std::uint32_t port, unsigned pin, std::uint32_t nibble) {
        const std::uint32_t reg = port + (pin < 8 ? 0x00 : 0x04);
        const unsigned shift = (pin % 8) * 4;
        write(reg, (read(reg) & ~(0xFu << shift)) | (nibble << shift));
    }
    // Sends one byte on a USART at BRR 69 and lets it go out.
    void send(std::uint32_t usart, std::uint8_t byte) {
        write(usart + 0x08, 69);
        write(usart + 0x0C, (1u << 13) | (1u << 3));  // UE, TE
        write(usart + 0x04, byte);
        board_.time().advance(milliseconds(1));
    }
    // Enables an I2C interface at 100 kHz and requests a START, then the
    // address byte once SB is up; returns what the bus saw.
    std::vector<I2cEvent> start_and_address(std::uint32_t i2c, std::uint8_t address) {
        std::vector<I2cEvent> seen;
        const int handle = board_.i2c_bus().add_observer([&](const I2cEvent& e) { seen.push_back(e); });
        write(i2c + 0x04, 8);      // CR2.FREQ
        write(i2c + 0x1C, 40);     // CCR
        write(i2c + 0x20, 9);      // TRISE
        write(i2c + 0x00, 1);      // PE
        write(i2c + 0x00, 0x101);  // PE, START
        board_.time().advance(microseconds(100));
        if (read(i2c + 0x14) & 1u) write(i2c + 0x10, static_cast<std::uint32_t>(address) << 1);  // SB: send address
        board_.time().advance(microseconds(200));
        read(i2c + 0x14);  // ADDR cleared by SR1 then SR2
        read(i2c + 0x18);
        write(i2c + 0x00, 0x201);  // PE, STOP: the bus free for the next case
        board_.time().advance(microseconds(100));
        board_.i2c_bus().remove_observer(handle);
        return seen;
    }

    std::ostringstream log_;
    Board board_;
};

TEST_F(BoardWiring, ResetValuesAndWritableBitsFollowTheManual) {
    set(kApb2enr, (1u << 0) | (1u << 2));  // AFIO, GPIOA clocks
    struct Case {
        const char* name;
        std::uint32_t address, reset, after_ones, after_zero;
    };
    for (const Case c : {
             // HSI on and ready while it clocks the system; HSEBYP is written only while the HSE is off
             Case{"RCC_CR", kRcc + 0x00, 0x00000083, 0x010D00FB, 0x00040003},
             Case{"RCC_CFGR", kRcc + 0x04, 0x00000000, 0x077FFFF3, 0x00000000},  // SWS stays HSI
             Case{"RCC_CIR", kRcc + 0x08, 0x00000000, 0x00001F00, 0x00000000},   // clear bits read 0
             Case{"RCC_APB1RSTR", kApb1rstr, 0x00000000, 0x1AE64807, 0x00000000},
             Case{"RCC_AHBENR", kRcc + 0x14, 0x00000014, 0x00000055, 0x00000000},
             Case{"RCC_APB1ENR", kApb1enr, 0x00000000, 0x1AE64807, 0x00000000},
             // BDRST holds the backup domain in reset while set: the rest cleared
             Case{"RCC_BDCR", kRcc + 0x20, 0x00000000, 0x00010000, 0x00000000},
             // RMVF clears the flags, reads 0; LSIRDY comes after the LSI's start-up
             Case{"RCC_CSR", kRcc + 0x24, 0x0C000000, 0x00000001, 0x00000000},
             Case{"GPIOA_CRL", kGpioa + 0x00, 0x44444444, 0xFFFFFFFF, 0x00000000},
             Case{"GPIOA_CRH", kGpioa + 0x04, 0x44444444, 0xFFFFFFFF, 0x00000000},
             Case{"GPIOA_ODR", kGpioa + 0x0C, 0x00000000, 0x0000FFFF, 0x00000000},
             Case{"GPIOA_BSRR", kGpioa + 0x10, 0x00000000, 0x00000000, 0x00000000},
             Case{"GPIOA_BRR", kGpioa + 0x14, 0x00000000, 0x00000000, 0x00000000},
             Case{"GPIOA_LCKR", kGpioa + 0x18, 0x00000000, 0x0000FFFF, 0x00000000},  // LCKK by its key sequence only
             Case{"AFIO_EVCR", kAfio + 0x00, 0x00000000, 0x000000FF, 0x00000000},
             Case{"AFIO_MAPR", kMapr, 0x00000000, 0x001FFFFF, 0x00000000},  // SWJ_CFG is write-only
             Case{"AFIO_EXTICR1", kAfio + 0x08, 0x00000000, 0x0000FFFF, 0x00000000},
             Case{"AFIO_EXTICR4", kAfio + 0x14, 0x00000000, 0x0000FFFF, 0x00000000},
             Case{"AFIO_MAPR2", kAfio + 0x1C, 0x00000000, 0x000007E0, 0x00000000},
         }) {
        EXPECT_EQ(read(c.address), c.reset) << c.name;
        if (c.address == kRcc + 0x20) {
            // PWR_CR.DBP opens the backup domain.
            set(kApb1enr, 1u << 28);
            write(0x40007000, 1u << 8);
        }
        write(c.address, 0xFFFFFFFFu);
        EXPECT_EQ(read(c.address), c.after_ones) << c.name;
        write(c.address, 0);
        EXPECT_EQ(read(c.address), c.after_zero) << c.name;
    }
    // The APB2 reset register last: its bits hold AFIO and GPIOA in reset.
    write(kApb2rstr, 0xFFFFFFFFu);
    EXPECT_EQ(read(kApb2rstr), 0x00005E7Du);
    write(kApb2rstr, 0);
    EXPECT_EQ(read(kGpioa + 0x00), 0x44444444u) << "GPIOA came out of reset with its reset values";
}

TEST_F(BoardWiring, IdrSamplesEachPinAsItsConfigurationGivesIt) {
    set(kApb2enr, 1u << 2);
    Gpio& gpioa = board_.model<Gpio>("GPIOA");
    struct Case {
        const char* what;
        std::uint32_t nibble;  // CNF and MODE
        bool odr;
        int outside;  // -1: not driven from outside
        bool idr;
    };
    for (const Case c : {
             Case{"analog input, driven high", 0x0, false, 1, false},
             Case{"floating input, driven high", 0x4, false, 1, true},
             Case{"floating input, driven low", 0x4, true, 0, false},
             Case{"pull-up input, undriven", 0x8, true, -1, true},
             Case{"pull-down input, undriven", 0x8, false, -1, false},
             Case{"pull-up input, driven low", 0x8, true, 0, false},
             Case{"push-pull output 1, driven low outside", 0x3, true, 0, true},
             Case{"push-pull output 0", 0x2, false, 1, false},
             Case{"open-drain output 1, pulled high outside", 0x7, true, 1, true},
             Case{"open-drain output 1, held low outside", 0x7, true, 0, false},
             Case{"open-drain output 0", 0x5, false, 1, false},
         }) {
        for (const unsigned pin : {3u, 12u}) {  // one pin of CRL, one of CRH
            configure_pin(kGpioa, pin, c.nibble);
            write(kGpioa + 0x0C, c.odr ? 1u << pin : 0u);
            if (c.outside < 0)
                gpioa.release_input(pin);
            else
                gpioa.set_input_level(pin, c.outside == 1);
            EXPECT_EQ(read(kGpioa + 0x08), c.idr ? 1u << pin : 0u) << c.what << ", PA" << pin;
            configure_pin(kGpioa, pin, 0x4);
            gpioa.release_input(pin);
        }
    }
}

TEST_F(BoardWiring, TheSetResetRegistersChangeOdrAndReadZero) {
    set(kApb2enr, 1u << 2);
    write(kGpioa + 0x10, 0x00000001);  // BS0
    EXPECT_EQ(read(kGpioa + 0x0C), 0x1u);
    write(kGpioa + 0x10, 0x00010001);  // BR0 and BS0 at once: set wins
    EXPECT_EQ(read(kGpioa + 0x0C), 0x1u);
    write(kGpioa + 0x10, 0x00010000);  // BR0
    EXPECT_EQ(read(kGpioa + 0x0C), 0x0u);
    write(kGpioa + 0x0C, 0x0000F00F);
    write(kGpioa + 0x14, 0x00003003);  // BRR
    EXPECT_EQ(read(kGpioa + 0x0C), 0x0000C00Cu);
    write(kGpioa + 0x10, 0x80000080);  // BR15, BS7
    EXPECT_EQ(read(kGpioa + 0x0C), 0x0000408Cu);
    EXPECT_EQ(read(kGpioa + 0x10), 0u);
    EXPECT_EQ(read(kGpioa + 0x14), 0u);
    write(kGpioa + 0x08, 0xFFFFFFFF);  // IDR is read-only
    EXPECT_EQ(read(kGpioa + 0x08), 1u << 3)
        << "every pin a floating input nobody drives but PA3, the host's serial line idling high";
}

// Each block answers only while its own clock-enable bit is set and its own
// reset bit is clear; setting the reset bit puts it back to its reset values.
TEST_F(BoardWiring, EachBlockIsGatedByItsOwnEnableBitAndHeldInResetByItsOwnResetBit) {
    struct Case {
        const char* name;
        std::uint32_t base, enable, reset, bit;
        std::uint32_t probe, probe_reset;  // a register with a non-zero reset value, where there is one
        std::uint32_t writable;            // a register that reads back what is written, reset value 0
    };
    for (const Case c : {
             Case{"AFIO", kAfio, kApb2enr, kApb2rstr, 0, 0x04, 0x00000000, 0x04},    // MAPR
             Case{"GPIOA", kGpioa, kApb2enr, kApb2rstr, 2, 0x00, 0x44444444, 0x0C},  // CRL, ODR
             Case{"GPIOB", kGpiob, kApb2enr, kApb2rstr, 3, 0x04, 0x44444444, 0x0C},  // CRH, ODR
             Case{"GPIOC", 0x40011000, kApb2enr, kApb2rstr, 4, 0x00, 0x44444444, 0x0C},
             Case{"USART1", 0x40013800, kApb2enr, kApb2rstr, 14, 0x00, 0x000000C0, 0x08},  // SR, BRR
             Case{"USART2", 0x40004400, kApb1enr, kApb1rstr, 17, 0x00, 0x000000C0, 0x08},
             Case{"USART3", 0x40004800, kApb1enr, kApb1rstr, 18, 0x00, 0x000000C0, 0x08},
             Case{"I2C1", 0x40005400, kApb1enr, kApb1rstr, 21, 0x20, 0x00000002, 0x1C},  // TRISE, CCR
             Case{"I2C2", 0x40005800, kApb1enr, kApb1rstr, 22, 0x20, 0x00000002, 0x1C},
         }) {
        write(c.enable, ~(1u << c.bit));  // every clock but this one
        EXPECT_EQ(read(c.base + c.probe), 0u) << c.name << ": no clock, reads 0";
        write(c.base + c.writable, 0x5);
        write(c.enable, 1u << c.bit);
        EXPECT_EQ(read(c.base + c.probe), c.probe_reset) << c.name;
        EXPECT_EQ(read(c.base + c.writable), 0u) << c.name << ": a write without the clock is ignored";
        write(c.base + c.writable, 0x5);
        EXPECT_EQ(read(c.base + c.writable), 0x5u) << c.name;
        write(c.reset, 1u << c.bit);
        EXPECT_EQ(read(c.base + c.probe), 0u) << c.name << ": held in reset, it does not answer";
        write(c.base + c.writable, 0x7);
        write(c.reset, 0);
        EXPECT_EQ(read(c.base + c.probe), c.probe_reset) << c.name << ": out of reset";
        EXPECT_EQ(read(c.base + c.writable), 0u)
            << c.name << ": the reset undid the write, the one while held was ignored";
        write(c.enable, 0);
    }
}

// A board reset clears the clock enables: a block that answered before it
// reads 0 after it, until its clock is enabled again.
TEST_F(BoardWiring, AfterABoardResetBlocksAreUnclockedAgain) {
    constexpr std::uint32_t kUsart2Brr = 0x40004408;
    write(kApb1enr, 1u << 17);
    write(kUsart2Brr, 0x45);
    ASSERT_EQ(read(kUsart2Brr), 0x45u);
    board_.reset();
    EXPECT_EQ(read(kApb1enr), 0u);
    EXPECT_EQ(read(kUsart2Brr), 0u) << "no clock after the reset";
    write(kUsart2Brr, 0x45);
    write(kApb1enr, 1u << 17);
    EXPECT_EQ(read(kUsart2Brr), 0u) << "the write without a clock was ignored, the reset value stands";
}

TEST_F(BoardWiring, TheConsoleHearsUsart2OnlyWhenPa2IsAnAlternateFunctionOutputAndNotRemapped) {
    set(kApb2enr, (1u << 0) | (1u << 2));
    set(kApb1enr, 1u << 17);
    struct Case {
        const char* what;
        std::uint32_t pa2, mapr;
        bool heard;
    };
    for (const Case c :
         {Case{"reset state: floating input", 0x4, 0, false}, Case{"general-purpose push-pull output", 0x3, 0, false},
          Case{"alternate push-pull at 2 MHz", 0xA, 0, true}, Case{"alternate open-drain at 50 MHz", 0xF, 0, true},
          Case{"alternate function input mode bits 0", 0x8, 0, false},
          Case{"TX remapped to PD5", 0xB, 1u << 3, false}}) {
        const std::size_t before = board_.console_bytes().size();
        configure_pin(kGpioa, 2, c.pa2);
        write(kMapr, c.mapr);
        send(0x40004400, 'k');
        EXPECT_EQ(board_.console_bytes().size() - before, c.heard ? 1u : 0u) << c.what;
    }
    EXPECT_NE(log_.str().find("USART2: a frame went out while the TX pin is not set up"), std::string::npos)
        << log_.str();
}

TEST_F(BoardWiring, OtherUsartsNeverReachTheConsole) {
    set(kApb2enr, (1u << 2) | (1u << 3) | (1u << 14));
    set(kApb1enr, 1u << 18);
    configure_pin(kGpioa, 9, 0xB);   // USART1 TX
    configure_pin(kGpiob, 10, 0xB);  // USART3 TX
    send(0x40013800, '1');
    send(0x40004800, '3');
    EXPECT_EQ(board_.console_text(), "");
}

// Each connection of a model to what listens takes another listener beside
// the board's own, which goes on doing its part; a listener disconnected
// hears nothing more. A level a pin or the lines read has one source: a
// second is refused, not put in the first one's place.
TEST_F(BoardWiring, EveryConnectionTakesAnotherListenerAndADisconnectedOneHearsNothingMore) {
    const auto two_listeners = [](const char* what, auto& signal, const std::function<void()>& fire) {
        int first = 0, second = 0;
        const int a = signal.connect([&first](auto...) { ++first; });
        const int b = signal.connect([&second](auto...) { ++second; });
        fire();
        EXPECT_GE(first, 1) << what;
        EXPECT_GE(second, 1) << what;
        signal.disconnect(a);
        const int first_before = first, second_before = second;
        fire();
        EXPECT_EQ(first, first_before) << what << ": disconnected, and still told";
        EXPECT_GT(second, second_before) << what;
        signal.disconnect(b);
    };
    set(kApb2enr, (1u << 0) | (1u << 2) | (1u << 3));
    set(kApb1enr, 1u << 17);
    configure_pin(kGpioa, 2, 0xB);
    Usart& usart2 = board_.console_usart();

    two_listeners("USART2's bytes", usart2.sent(), [&] { send(0x40004400, 'x'); });
    EXPECT_EQ(board_.console_text(), "xx") << "the console heard both";
    two_listeners("USART2's TX line", usart2.tx_line(), [&] { send(0x40004400, 'y'); });

    two_listeners("RCC's reset bits", board_.rcc().peripheral_reset(), [&] {
        write(0x40004408, 69);
        write(kApb1rstr, 1u << 17);
        write(kApb1rstr, 0);
    });
    EXPECT_EQ(usart2.peek(Usart::BRR), 0u) << "the board reset USART2";

    two_listeners("AFIO's remap", board_.model<Afio>("AFIO").remapped(), [&] {
        write(kMapr, 1u << 3);
        write(kMapr, 0);
    });
    write(kMapr, 1u << 3);  // TX to PD5: the board moved it
    const std::size_t heard = board_.console_bytes().size();
    send(0x40004400, 'z');
    EXPECT_EQ(board_.console_bytes().size(), heard);
    write(kMapr, 0);

    Gpio& gpiob = board_.model<Gpio>("GPIOB");
    two_listeners("GPIOB's outputs", gpiob.outputs_changed(), [&] {
        configure_pin(kGpiob, 6, 0x4);
        configure_pin(kGpiob, 6, 0x7);  // general-purpose open-drain, ODR 0
    });
    EXPECT_FALSE(board_.i2c_bus().lines().level(I2cLine::Scl)) << "the board let PB6 pull SCL low";
    configure_pin(kGpiob, 6, 0x4);

    two_listeners("the bus master's driving", board_.i2c_bus().master_driving(), [&] {
        (void)board_.i2c_bus().connected();
        (void)board_.i2c_bus().connected();
    });
    EXPECT_NE(log_.str().find("I2C1 drives the bus while PB6/PB7 are not alternate-function outputs"),
              std::string::npos)
        << log_.str();

    EXPECT_THROW(gpiob.connect_line(6, [] { return true; }), std::logic_error);
    EXPECT_THROW(board_.i2c_bus().claim_master(), std::logic_error);
}

// The chip table's remap field of each block with pins is the MAPR field
// that AFIO's register table names after that block (none: no such field).
TEST(ChipTable, EachBlocksRemapFieldIsAfiosFieldOfItsName) {
    for (const BlockDescription& b : kStm32f103c8Blocks) {
        if (b.model != Model::Usart && b.model != Model::I2c) continue;
        EXPECT_EQ(field_mask(Afio::kRegisters, Afio::MAPR, std::string(b.name) + "_REMAP"), b.routing.remap) << b.name;
    }
}

TEST_F(BoardWiring, I2c1ReachesTheBusOnlyThroughItsCurrentPins) {
    set(kApb2enr, (1u << 0) | (1u << 3));
    set(kApb1enr, 1u << 21);
    struct Case {
        const char* what;
        unsigned scl, sda;
        std::uint32_t nibble, mapr;
        bool reaches;
    };
    for (const Case c : {Case{"PB6/PB7 floating inputs", 6, 7, 0x4, 0, false},
                         Case{"PB6/PB7 alternate open-drain", 6, 7, 0xF, 0, true},
                         Case{"PB6/PB7 set up but remapped to PB8/PB9", 6, 7, 0xF, 1u << 1, false},
                         Case{"PB8/PB9 alternate open-drain, remapped", 8, 9, 0xF, 1u << 1, true}}) {
        write(kApb1rstr, 1u << 21);  // a fresh interface, the lines released
        write(kApb1rstr, 0);
        write(kGpiob + 0x00, 0x44444444);
        write(kGpiob + 0x04, 0x44444444);
        configure_pin(kGpiob, c.scl, c.nibble);
        configure_pin(kGpiob, c.sda, c.nibble);
        write(kMapr, c.mapr);
        const auto seen = start_and_address(0x40005400, board_.description().clock_chip.address);
        if (c.reaches) {
            ASSERT_GE(seen.size(), 2u) << c.what;
            EXPECT_EQ(seen[0].kind, I2cEvent::Kind::Start) << c.what;
            EXPECT_EQ(seen[1].kind, I2cEvent::Kind::Address) << c.what;
            EXPECT_TRUE(seen[1].ack) << c.what << ": the clock chip answers";
        } else {
            EXPECT_TRUE(seen.empty()) << c.what;
        }
    }
}

// A second board, from table entries alone: the console on USART1 (PA9), a
// 24C32 EEPROM instead of the clock chip, on I2C2 (PB10/PB11), and a chip
// table without USART2, USART3 and I2C1.
constexpr BlockDescription kSmallerChipBlocks[] = {
    kStm32f103c8Blocks[0],  // RCC
    kStm32f103c8Blocks[1],  // AFIO
    kStm32f103c8Blocks[2],  // GPIOA
    kStm32f103c8Blocks[3],  // GPIOB
    kStm32f103c8Blocks[5],  // USART1
    kStm32f103c8Blocks[9],  // I2C2
};
constexpr ChipDescription kSmallerChip{
    .name = "smaller",
    .flash = kStm32f103c8.flash,
    .flash_page = kStm32f103c8.flash_page,
    .ram = kStm32f103c8.ram,
    .peripherals = kStm32f103c8.peripherals,
    .apb = kStm32f103c8.apb,
    .system_control = kStm32f103c8.system_control,
    .clock_hz = kStm32f103c8.clock_hz,
    .blocks = kSmallerChipBlocks,
};
constexpr BoardDescription kSecondBoard{
    .name = "second",
    .chip = &kSmallerChip,
    .console = "USART1",
    .bus_master = "I2C2",
    .clock_chip = {"24c32", 0x50},
};

class SecondBoard : public BoardWiring {
protected:
    SecondBoard() : BoardWiring(kSecondBoard) {}
};

TEST_F(SecondBoard, ItsConsoleIsUsart1ItsBusI2c2AndItsChipHasOnlyItsBlocks) {
    ASSERT_EQ(kSmallerChipBlocks[4].name, "USART1");
    ASSERT_EQ(kSmallerChipBlocks[5].name, "I2C2");
    EXPECT_EQ(board_.block("USART2"), nullptr);
    EXPECT_EQ(board_.block("I2C1"), nullptr);
    EXPECT_EQ(board_.rtc(), nullptr) << "no DS1307 on this board";
    EXPECT_EQ(board_.console_usart().name(), "USART1");

    set(kApb2enr, (1u << 2) | (1u << 3) | (1u << 14));
    set(kApb1enr, (1u << 17) | (1u << 22));
    configure_pin(kGpioa, 9, 0xB);
    send(0x40013800, 'Q');
    EXPECT_EQ(board_.console_text(), "Q");
    send(0x40004400, 'X');  // where USART2 would be: nothing answers
    EXPECT_EQ(board_.console_text(), "Q");
    EXPECT_NE(log_.str().find("unmodelled peripheral address 0x40004408"), std::string::npos) << log_.str();

    configure_pin(kGpiob, 10, 0xF);
    configure_pin(kGpiob, 11, 0xF);
    const auto seen = start_and_address(0x40005800, 0x50);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1].address, 0x50);
    EXPECT_TRUE(seen[1].ack) << "the EEPROM answers on I2C2";
}

TEST(BoardDescriptionErrors, AConsoleOrBusMasterTheChipLacksIsRefused) {
    std::ostringstream log;
    BoardConfig config;
    config.diagnostics = &log;
    BoardDescription no_console = kSecondBoard;
    no_console.console = "USART2";
    EXPECT_THROW((Board{no_console, config}), std::invalid_argument);
    BoardDescription no_master = kTickwellBoard;
    no_master.bus_master = "USART1";
    EXPECT_THROW((Board{no_master, config}), std::invalid_argument);
}

}  // namespace
}  // namespace tw
