// SDA and SCL as wired-AND lines, and I2C1 with its devices drawing every
// bit on them. The tests read the lines back the way a logic analyser does:
// a START or STOP is SDA changing while SCL is high, a bit is SDA when SCL
// rises. At CCR=40 and 8 MHz one SCL period is 80 cycles (40 low, 40 high).
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bus/i2c_bus.h"
#include "bus/i2c_lines.h"
#include "core/diagnostics.h"
#include "periph/i2c.h"
#include "time/scheduler.h"

namespace tw {
namespace {

struct Edge {
    I2cLine line;
    bool high;
    Cycles when;
};

// Everything the lines tell, in the order they tell it.
class LineLog {
public:
    explicit LineLog(I2cLines& lines) : lines_(lines) {
        handle_ = lines_.add_listener([this](I2cLine line, bool high, Cycles when) {
            edges.push_back({line, high, when});
        });
    }
    ~LineLog() { lines_.remove_listener(handle_); }
    LineLog(const LineLog&) = delete;
    LineLog& operator=(const LineLog&) = delete;

    const std::vector<Edge>& settled() const { return edges; }

    // Decodes the lines as a logic analyser does: "S", "Sr", "P", and each
    // byte as two hex digits with "+" (SDA low at the ninth clock) or "-".
    std::string decoded() {
        bool scl = true, sda = true, open = false;
        unsigned bits = 0, value = 0;
        std::ostringstream out;
        for (const Edge& e : settled()) {
            if (e.line == I2cLine::Sda) {
                if (scl && sda && !e.high) {
                    out << (open ? "Sr " : "S ");
                    open = true;
                    bits = value = 0;
                } else if (scl && !sda && e.high) {
                    out << "P ";
                    open = false;
                }
                sda = e.high;
            } else {
                if (!scl && e.high && open) {
                    if (bits < 8) {
                        value = (value << 1) | (sda ? 1u : 0u);
                        ++bits;
                    } else {
                        out << std::hex << std::uppercase << (value < 16 ? "0" : "") << value << (sda ? "- " : "+ ");
                        bits = value = 0;
                    }
                }
                scl = e.high;
            }
        }
        std::string text = out.str();
        if (!text.empty()) text.pop_back();
        return text;
    }

    // How long each level of SCL lasted, as (high?, length), from the edge
    // at or after `from` to the one before `to`.
    std::vector<std::pair<bool, Cycles>> scl_levels(Cycles from, Cycles to) {
        std::vector<std::pair<bool, Cycles>> out;
        const Edge* previous = nullptr;
        for (const Edge& e : settled()) {
            if (e.line != I2cLine::Scl || e.when < from || e.when > to) continue;
            if (previous) out.emplace_back(previous->high, e.when - previous->when);
            previous = &e;
        }
        return out;
    }

    std::vector<Edge> edges;

private:
    I2cLines& lines_;
    int handle_ = 0;
};

Cycles first_edge(const std::vector<Edge>& edges, I2cLine line, bool high, Cycles from = 0) {
    for (const Edge& e : edges)
        if (e.line == line && e.high == high && e.when >= from) return e.when;
    return kNever;
}

// ------------------------------------------------------------ the lines

TEST(I2cLines, ALineIsHighOnlyWhileEveryConnectedDriverLetsItGo) {
    Scheduler time;
    I2cLines lines(time);
    LineLog log(lines);
    const auto a = lines.add_driver("a");
    const auto b = lines.add_driver("b");
    // Two drivers that overlap: the listeners hear the wired-AND as it
    // changes, and a hand-over at one instant is no edge.
    const auto at = [&](Cycles when, auto driver, I2cLine line, bool low) {
        time.advance_to(when);
        lines.hold(driver, line, low);
    };
    at(10, a, I2cLine::Sda, true);
    at(30, b, I2cLine::Sda, true);
    at(40, a, I2cLine::Sda, false);
    at(50, a, I2cLine::Scl, true);
    at(50, b, I2cLine::Sda, false);
    at(60, b, I2cLine::Scl, true);  // b takes SCL over from a
    at(60, a, I2cLine::Scl, false);
    at(70, b, I2cLine::Scl, false);
    const auto& edges = log.settled();
    ASSERT_EQ(edges.size(), 4u);
    const std::vector<std::tuple<I2cLine, bool, Cycles>> expected = {
        {I2cLine::Sda, false, 10}, {I2cLine::Scl, false, 50}, {I2cLine::Sda, true, 50}, {I2cLine::Scl, true, 70}};
    for (std::size_t i = 0; i < edges.size(); ++i) {
        EXPECT_EQ(edges[i].line, std::get<0>(expected[i])) << i;
        EXPECT_EQ(edges[i].high, std::get<1>(expected[i])) << i;
        EXPECT_EQ(edges[i].when, std::get<2>(expected[i])) << i;
    }
    EXPECT_TRUE(lines.high(I2cLine::Scl));
    EXPECT_TRUE(lines.high(I2cLine::Sda));

    // A driver whose pins are off the lines pulls nothing; back on, what it
    // drives counts again, SCL first (no START of its own).
    at(80, a, I2cLine::Sda, true);
    at(80, a, I2cLine::Scl, true);
    lines.connect(a, false);
    EXPECT_TRUE(lines.level(I2cLine::Sda));
    EXPECT_TRUE(lines.level(I2cLine::Scl));
    EXPECT_TRUE(lines.held_low_by(a, I2cLine::Sda));
    const std::size_t before = log.edges.size();
    lines.connect(a, true);
    ASSERT_EQ(log.edges.size(), before + 2);
    EXPECT_EQ(log.edges[before].line, I2cLine::Scl);
    EXPECT_EQ(log.edges[before + 1].line, I2cLine::Sda);
    EXPECT_FALSE(lines.level(I2cLine::Sda));
}

// A change made while another is told (a part answering SCL's fall on SDA)
// is told after it, to every watcher: none hears SDA move before SCL's fall
// and takes it for a START or a STOP.
TEST(I2cLines, AChangeMadeWhileOneIsToldIsToldToAllAfterIt) {
    struct Answering : I2cLineWatcher {
        Answering(I2cLines& l, I2cLines::Driver d) : lines(l), driver(d) {}
        void on_line(I2cLine line, bool high, Cycles) override {
            if (line == I2cLine::Scl && !high) lines.hold(driver, I2cLine::Sda, true);
        }
        I2cLines& lines;
        I2cLines::Driver driver;
    };
    struct Heard : I2cLineWatcher {
        explicit Heard(const I2cLines& l) : lines(l) {}
        void on_line(I2cLine line, bool high, Cycles) override {
            order.emplace_back(line, high, lines.told(I2cLine::Scl));
        }
        const I2cLines& lines;
        std::vector<std::tuple<I2cLine, bool, bool>> order;  // and SCL as told with it
    };
    Scheduler time;
    I2cLines lines(time);
    const auto part = lines.add_driver("part");
    const auto master = lines.add_driver("master");
    Answering answering(lines, part);
    Heard heard(lines);
    lines.add_watcher(&answering);  // told first: it answers inside SCL's telling
    lines.add_watcher(&heard);
    lines.hold(master, I2cLine::Scl, true);
    const std::vector<std::tuple<I2cLine, bool, bool>> expected = {{I2cLine::Scl, false, false},
                                                                   {I2cLine::Sda, false, false}};
    EXPECT_EQ(heard.order, expected);
    lines.remove_watcher(&answering);
    lines.remove_watcher(&heard);
}

// ------------------------------------------------------------ I2C1 on the lines

class Slave : public I2cDevice {
public:
    std::string kind() const override { return "slave"; }
    bool on_address(bool) override { return ack_address; }
    bool on_write(std::uint8_t) override { return ack_writes; }
    std::uint8_t on_read() override { return reads.at(next++ % reads.size()); }

    bool ack_address = true, ack_writes = true;
    std::vector<std::uint8_t> reads{0x05, 0x34, 0x12};
    std::size_t next = 0;
};

class I2c1Lines : public ::testing::Test {
protected:
    static constexpr std::uint8_t kAddress = 0x68;

    I2c1Lines() { bus.attach(kAddress, slave); }

    void enable(std::uint32_t ccr = 40) {
        i2c.write(I2c::CR2, 8);
        i2c.write(I2c::CCR, ccr);
        i2c.write(I2c::TRISE, 9);
        i2c.write(I2c::CR1, I2c::kCr1Pe);
    }
    void set_cr1(std::uint32_t bits) { i2c.write(I2c::CR1, i2c.read(I2c::CR1) | bits); }
    void clear_cr1(std::uint32_t bits) { i2c.write(I2c::CR1, i2c.read(I2c::CR1) & ~bits); }
    bool sr1_has(std::uint32_t bits) { return (i2c.read(I2c::SR1) & bits) == bits; }
    // Advances until SR1 shows `bits` (polled every 8 cycles, at most 10000).
    void wait_for(std::uint32_t bits) {
        for (int i = 0; i < 1250 && !sr1_has(bits); ++i) time.advance(8);
        ASSERT_TRUE(sr1_has(bits)) << i2c.describe_state();
    }
    void start() {
        set_cr1(I2c::kCr1Start);
        wait_for(I2c::kSr1Sb);
    }
    void address(std::uint8_t byte) {
        i2c.read(I2c::SR1);
        i2c.write(I2c::DR, byte);
    }
    void clear_addr() {
        i2c.read(I2c::SR1);
        i2c.read(I2c::SR2);
    }
    void stop_and_settle() {
        set_cr1(I2c::kCr1Stop);
        time.advance(200);
    }

    Scheduler time;
    I2cBus bus{time};
    std::ostringstream diag_text;
    Diagnostics diag{diag_text};
    I2c i2c{"I2C1", 0x40005400, time, bus, diag};
    std::shared_ptr<Slave> slave = std::make_shared<Slave>();
    LineLog log{bus.lines()};
};

TEST_F(I2c1Lines, AWriteDrawsStartAddressDataAcknowledgesAndStop) {
    struct Case {
        const char* name;
        bool ack_address, ack_writes;
        const char* lines;
    };
    const Case cases[] = {
        {"acknowledged", true, true, "S D0+ 00+ 3C+ P"},
        {"data byte refused", true, false, "S D0+ 00- P"},
        {"nobody answers", false, false, "S D0- P"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.edges.clear();
        slave->ack_address = c.ack_address;
        slave->ack_writes = c.ack_writes;
        i2c.reset();
        enable();
        start();
        address(0xD0);
        time.advance(720);
        if (sr1_has(I2c::kSr1Addr)) {
            clear_addr();
            i2c.write(I2c::DR, 0x00);
            i2c.write(I2c::DR, 0x3C);
            time.advance(2 * 720);
        }
        stop_and_settle();
        EXPECT_EQ(log.decoded(), c.lines);
        EXPECT_TRUE(bus.lines().high(I2cLine::Scl));
        EXPECT_TRUE(bus.lines().high(I2cLine::Sda));
    }
}

TEST_F(I2c1Lines, StartAndEveryBitComeAtTheTimesCcrGives) {
    enable();
    const Cycles requested = time.now();
    start();
    const auto& edges = log.settled();
    // Half a period of set-up, SDA falls with SCL high, half a period of hold.
    EXPECT_EQ(first_edge(edges, I2cLine::Sda, false), requested + 40);
    EXPECT_EQ(first_edge(edges, I2cLine::Scl, false), requested + 80);

    time.advance(100);  // the firmware is slow to write the address: SCL stays low
    const Cycles address_at = time.now();
    address(0xD0);
    time.advance(720);
    ASSERT_TRUE(sr1_has(I2c::kSr1Addr));
    const Cycles addr_set = address_at + 720;
    time.advance(333);  // ADDR stretches SCL until it is cleared
    const Cycles cleared = time.now();
    clear_addr();
    i2c.write(I2c::DR, 0x00);
    time.advance(720);
    stop_and_settle();

    const auto levels = log.scl_levels(requested, cleared + 720);
    // SCL low from the START to the first rise of the address byte, then
    // nine periods of 40 high and 40 low; after ADDR, low until it is
    // cleared and one low time more, then nine more periods.
    ASSERT_EQ(levels.size(), 1u + 2 * 9 + 2 * 9 - 1);
    EXPECT_EQ(levels[0], std::make_pair(false, address_at + 40 - (requested + 80)));
    for (std::size_t i = 1; i < 18; ++i)
        EXPECT_EQ(levels[i], std::make_pair(i % 2 == 1, Cycles{40})) << "address byte, level " << i;
    EXPECT_EQ(levels[18], std::make_pair(false, cleared - addr_set + 40));
    for (std::size_t i = 19; i < levels.size(); ++i)
        EXPECT_EQ(levels[i], std::make_pair(i % 2 == 1, Cycles{40})) << "data byte, level " << i;

    // A bit's data is on SDA before SCL rises and stays while SCL is high.
    for (const Edge& e : log.edges) {
        if (e.line != I2cLine::Sda || e.when <= requested + 80 || e.when >= cleared + 720) continue;
        const Cycles into_bit = (e.when >= cleared ? e.when - cleared : e.when - address_at) % 80;
        EXPECT_LT(into_bit, 40u) << "SDA changed at " << e.when << " while SCL was high";
    }
}

TEST_F(I2c1Lines, StopRaisesSdaAfterSclAtTheEndOfItsSetUp) {
    enable();
    start();
    address(0xD0);
    time.advance(720);
    clear_addr();
    const Cycles stop_at = time.now();
    set_cr1(I2c::kCr1Stop);
    time.advance(100);
    ASSERT_FALSE(i2c.read(I2c::SR2) & I2c::kSr2Busy);
    const auto& edges = log.settled();
    // (The slave lets its acknowledge go as SCL falls, before I2C1 pulls
    // SDA low for the STOP: SDA's first rise after the byte is that one.)
    const Cycles scl_up = first_edge(edges, I2cLine::Scl, true, stop_at);
    const Cycles sda_up = first_edge(edges, I2cLine::Sda, true, scl_up);
    EXPECT_EQ(scl_up, stop_at + 20);
    EXPECT_EQ(sda_up, stop_at + 40);  // the STOP condition at the end of its half-period set-up
    EXPECT_EQ(log.decoded(), "S D0+ P");
}

struct SpeedCase {
    const char* name;
    std::uint32_t ccr;
    Cycles high, low;
};
class I2c1LineSpeeds : public I2c1Lines, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(I2c1LineSpeeds, SclHighAndLowFollowTheModeAndDuty) {
    const SpeedCase& c = GetParam();
    enable(c.ccr);
    start();
    const Cycles address_at = time.now();
    address(0xD0);
    time.advance(9 * (c.high + c.low));
    ASSERT_TRUE(sr1_has(I2c::kSr1Addr));
    // From the address byte's first rise (SCL may have fallen for the START
    // at the very cycle the address was written).
    const auto levels = log.scl_levels(address_at + 1, time.now());
    ASSERT_EQ(levels.size(), 17u);
    for (std::size_t i = 0; i < levels.size(); ++i)
        EXPECT_EQ(levels[i], std::make_pair(i % 2 == 0, i % 2 == 0 ? c.high : c.low)) << i;
    EXPECT_EQ(log.decoded(), "S D0+");
}

INSTANTIATE_TEST_SUITE_P(Modes, I2c1LineSpeeds,
                         ::testing::Values(SpeedCase{"standard", 40, 40, 40},
                                           SpeedCase{"fast_duty_2_to_1", I2c::kCcrFs | 4, 4, 8},
                                           SpeedCase{"fast_duty_16_to_9", I2c::kCcrFs | I2c::kCcrDuty | 1, 9, 16}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(I2c1Lines, AReadShowsTheSlavesBitsTheMastersAcknowledgesAndTheBtfStretch) {
    enable();
    set_cr1(I2c::kCr1Ack);
    start();
    address(0xD1);
    time.advance(720);
    clear_addr();
    time.advance(2 * 720);  // two bytes in: DR and the shift register full, BTF
    ASSERT_TRUE(sr1_has(I2c::kSr1Rxne | I2c::kSr1Btf));
    const Cycles held_since = time.now();
    time.advance(500);  // SCL held low until DR is read
    log.settled();
    EXPECT_FALSE(bus.lines().high(I2cLine::Scl));
    const Cycles read_at = time.now();
    clear_cr1(I2c::kCr1Ack);  // the third byte is the last: NACK it
    i2c.read(I2c::SR1);
    EXPECT_EQ(i2c.read(I2c::DR), 0x05u);
    time.advance(720);
    set_cr1(I2c::kCr1Stop);
    EXPECT_EQ(i2c.read(I2c::DR), 0x34u);
    EXPECT_EQ(i2c.read(I2c::DR), 0x12u);
    time.advance(200);

    EXPECT_EQ(log.decoded(), "S D1+ 05+ 34+ 12- P");
    const auto& edges = log.settled();
    // The last SCL fall before the stretch and the first rise after it.
    Cycles fell = 0;
    for (const Edge& e : edges)
        if (e.line == I2cLine::Scl && !e.high && e.when <= held_since) fell = e.when;
    EXPECT_EQ(fell, held_since);
    EXPECT_EQ(first_edge(edges, I2cLine::Scl, true, held_since), read_at + 40);
}

TEST_F(I2c1Lines, APinSetUpThatKeepsTheMasterOffTheBusDrawsNothing) {
    bus.set_master_routed(false);
    enable();
    start();
    address(0xD0);
    time.advance(720);
    stop_and_settle();
    EXPECT_TRUE(log.settled().empty());

    bus.set_master_routed(true);
    start();
    address(0xD0);
    time.advance(720);
    stop_and_settle();
    EXPECT_EQ(log.decoded(), "S D0+ P");
}

TEST_F(I2c1Lines, AResetInTheMiddleOfATransferLetsBothLinesGo) {
    enable();
    start();
    address(0xD0);
    time.advance(720);
    ASSERT_TRUE(sr1_has(I2c::kSr1Addr));  // SCL held low by ADDR
    log.settled();
    EXPECT_FALSE(bus.lines().high(I2cLine::Scl));
    const Cycles reset_at = time.now();
    i2c.write(I2c::CR1, I2c::kCr1Swrst);
    time.advance(20);  // past the slave's hold of its acknowledge
    const auto& edges = log.settled();
    EXPECT_EQ(first_edge(edges, I2cLine::Scl, true, reset_at), reset_at);
    EXPECT_TRUE(bus.lines().high(I2cLine::Scl));
    EXPECT_TRUE(bus.lines().high(I2cLine::Sda));
    // SDA was high already (the slave let its acknowledge go as SCL fell):
    // SCL rising alone is no STOP.
    EXPECT_EQ(log.decoded(), "S D0+");
}

TEST_F(I2c1Lines, ADeviceTakenOffInItsAcknowledgeLetsSdaGo) {
    enable();
    start();
    address(0xD0);
    time.advance(720);  // the byte has ended; the slave holds SDA for a hold time more
    bus.detach(kAddress);
    time.advance(1);
    log.settled();
    EXPECT_TRUE(bus.lines().high(I2cLine::Sda));
}

}  // namespace
}  // namespace tw
