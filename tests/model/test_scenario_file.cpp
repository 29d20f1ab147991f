// Scenario files as they load: every step with its settings, and each bad
// file refused with its file, line and column.
#include <gtest/gtest.h>

#include <string>

#include "board/scenario.h"

namespace tw {
namespace {

// Feeds YAML text to parse_scenario and checks the Scenario it returns, or the ScenarioError it
// throws. The second argument is only a name for the text: it comes back at the front of a step's
// `where` and of an error, so no file is needed until load_scenario is tested. One good text
// covers the step settings, a table of bad ones covers the refusals, and a path that cannot be
// read covers loading.
TEST(ScenarioFile, EveryStepLoadsWithItsSettings) {
    const Scenario s = parse_scenario(R"(timeout: 2s
fail-on: ["HardFault", "RTC read failed"]
steps:
  - wait-serial: "Found I2C device at address 0x68"
  - wait-serial: {pattern: "RTC time is: 0:0:5", timeout: 6s}
  - expect-i2c: {transaction: "S 0x68 W ACK, 0x00 ACK, P", timeout: 250ms}
  - delay: 500ms
  - set-rtc: "12:34:56"
  - fault: "stuck-sda:at=100ms"
  - expect-memory: {symbol: rtc_data, bytes: [0, 0x0d, 3]}
  - expect-memory: {address: 0x20000000, value: 0x12345678}
  - expect-memory: {address: 0x20000004, value: 0xbeef, size: 2}
  - snapshot: after
)",
                                      "s.yaml");
    using K = ScenarioStep::Kind;
    // Fatal checks on the sizes, because the lines below index both lists and would read past the
    // end of a shorter one.
    ASSERT_EQ(s.steps.size(), 10u);
    ASSERT_EQ(s.fail_on.size(), 2u);
    EXPECT_EQ(s.fail_on[1].text, "RTC read failed");
    EXPECT_EQ(s.steps[0].kind, K::WaitSerial);
    EXPECT_EQ(s.steps[0].duration, seconds(2));  // the scenario's default
    EXPECT_EQ(s.steps[0].where, "s.yaml:4:5");
    // A step's own timeout wins over the 2s at the top of the file.
    EXPECT_EQ(s.steps[1].duration, seconds(6));
    const std::string line = "RTC time is: 0:0:5\r\n";
    // The match covers the 18 characters of the pattern and leaves out the \r\n that ends the
    // line.
    EXPECT_EQ(s.steps[1].pattern.find(line, 0, line.size()), (std::pair<std::size_t, std::size_t>{0, 18}));
    EXPECT_EQ(s.steps[2].kind, K::ExpectI2c);
    EXPECT_EQ(s.steps[2].text, "S 0x68 W ACK, 0x00 ACK, P");
    EXPECT_EQ(s.steps[2].duration, milliseconds(250));
    EXPECT_EQ(s.steps[3].kind, K::Delay);
    EXPECT_EQ(s.steps[3].duration, milliseconds(500));
    EXPECT_EQ(s.steps[4].kind, K::SetRtc);
    // Packs the time into one number, 12 * 10000 + 34 * 100 + 56, so that swapped fields fail too.
    EXPECT_EQ(s.steps[4].hours * 10000 + s.steps[4].minutes * 100 + s.steps[4].seconds, 123456u);
    EXPECT_EQ(s.steps[5].kind, K::Fault);
    EXPECT_EQ(s.steps[5].fault.kind, FaultKind::StuckSda);
    EXPECT_EQ(s.steps[5].fault.from, milliseconds(100));
    // `text` depends on the kind of step: the transaction for expect-i2c, the symbol here, the
    // name for a snapshot.
    EXPECT_EQ(s.steps[6].text, "rtc_data");
    // The list may mix decimal and hex: 0x0d is 13.
    EXPECT_EQ(s.steps[6].bytes, (std::vector<std::uint8_t>{0, 13, 3}));
    EXPECT_EQ(*s.steps[7].address, 0x20000000u);
    // A value without a size becomes four bytes, lowest first, as they lie in the memory of a
    // little-endian core.
    EXPECT_EQ(s.steps[7].bytes, (std::vector<std::uint8_t>{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(s.steps[8].bytes, (std::vector<std::uint8_t>{0xef, 0xbe}));
    EXPECT_EQ(s.steps[9].kind, K::Snapshot);
    EXPECT_EQ(s.steps[9].text, "after");
}

// Runs each bad text through the parser and compares how the error starts. Column 5 is the step's
// name and a later column its value: in `  - delay: 1.5` the value starts at column 12. The
// unclosed list is reported at 3:1, where the text ends.
TEST(ScenarioFile, BadFilesAreRefusedWithTheirLineAndColumn) {
    struct Case {
        const char* yaml;
        const char* message;  // the start of the error
    };
    const Case cases[] = {
        {"steps:\n  - wait-serial: [unclosed\n", "f.yaml:3:1: "},
        {"- delay: 1s\n", "f.yaml:1:1: a scenario is a mapping"},
        {"steps: []\n", "f.yaml:1:1: a scenario wants 'steps'"},
        {"stepz:\n  - delay: 1s\n", "f.yaml:1:1: a scenario has no setting 'stepz'"},
        {"steps:\n  - dance: 1s\n", "f.yaml:2:5: no step named 'dance'"},
        {"steps:\n  - write-serial: \"hi\"\n", "f.yaml:2:5: write-serial needs the USART receiver"},
        {"steps:\n  - set-pin: PA0=2\n", "f.yaml:2:14: set-pin 'PA0=2': a pin's level is 0, 1 or z (let go)"},
        {"steps:\n  - set-pin: PA0=1@1.5\n", "f.yaml:2:14: set-pin 'PA0=1@1.5': the time after @ is board time"},
        {"steps:\n  - set-pin: [PA0]\n", "f.yaml:2:14: set-pin wants a text"},
        {"steps:\n  - expect-pin: PA0=z\n", "f.yaml:2:17: expect-pin wants a pin and a level 0 or 1 (PC13=1)"},
        {"steps:\n  - expect-pin: PX0=1\n", "f.yaml:2:17: expect-pin 'PX0=1': a pin is P, a port A-G"},
        {"steps:\n  - wait-pin: {pin: PC13=1@1s}\n", "f.yaml:2:21: wait-pin wants a pin and a level 0 or 1"},
        {"steps:\n  - wait-pin: {timeout: 1s}\n", "f.yaml:2:15: wait-pin wants a pin and a level"},
        {"steps:\n  - wait-pin: {pin: PC13=1, tmeout: 1s}\n", "f.yaml:2:29: wait-pin has no setting 'tmeout'"},
        {"steps:\n  - delay: 1.5\n", "f.yaml:2:12: 'delay' wants a time such as 1.5s"},
        {"steps:\n  - delay: 100ns\n", "f.yaml:2:12: 'delay' wants a time"},
        {"steps:\n  - wait-serial: {pattern: \"(\"}\n", "f.yaml:2:28: wait-serial's pattern '(' is not a regular"},
        {"steps:\n  - wait-serial: \"x*\"\n", "f.yaml:2:18: wait-serial's pattern 'x*' matches an empty text"},
        {"steps:\n  - wait-serial: {pattern: x, tmeout: 1s}\n", "f.yaml:2:31: wait-serial has no setting 'tmeout'"},
        {"steps:\n  - wait-serial: {timeout: 1s}\n", "f.yaml:2:18: wait-serial wants a pattern"},
        {"steps:\n  - set-rtc: \"24:00:00\"\n", "f.yaml:2:14: set-rtc wants HH:MM:SS"},
        {"steps:\n  - set-rtc: \"1:2\"\n", "f.yaml:2:14: set-rtc wants HH:MM:SS"},
        {"steps:\n  - fault: \"stuck-sda\"\n", "f.yaml:2:12: fault 'stuck-sda': "},
        {"steps:\n  - expect-memory: {symbol: a, address: 4, value: 1}\n",
         "f.yaml:2:20: expect-memory wants one of symbol"},
        {"steps:\n  - expect-memory: {symbol: a}\n", "f.yaml:2:20: expect-memory wants one of bytes and value"},
        {"steps:\n  - expect-memory: {symbol: a, bytes: [256]}\n",
         "f.yaml:2:40: a byte wants a whole number from 0 to 255"},
        {"steps:\n  - expect-memory: {symbol: a, value: 0x10000, size: 2}\n",
         "f.yaml:2:39: value wants a whole number"},
        {"steps:\n  - expect-memory: {symbol: a, value: 1, size: 3}\n", "f.yaml:2:48: size is 1, 2 or 4"},
        {"timeout: soon\nsteps:\n  - delay: 1s\n", "f.yaml:1:10: 'timeout' wants a time"},
        {"fail-on: HardFault\nsteps:\n  - delay: 1s\n", "f.yaml:1:10: fail-on wants a list"},
        {"steps:\n  - {delay: 1s, snapshot: x}\n", "f.yaml:2:5: a step is one name with its value"},
    };
    // A case that fails does not stop the loop, so one run shows every text with a wrong result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        try {
            parse_scenario(c.yaml, "f.yaml");
            // Reached only when the parser took the bad text without throwing.
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& e) {
            // rfind limited to position 0 finds the message only at the very start, so 0 means
            // "begins with" and the rest of the error may vary.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

TEST(ScenarioFile, AMissingFileIsNamed) {
    try {
        load_scenario("/nonexistent/scenario.yaml");
        ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
        // The whole message is compared here. It has no line or column, since no text was read
        // that could hold one.
        EXPECT_STREQ(e.what(), "/nonexistent/scenario.yaml: cannot read the scenario file");
    }
}

}  // namespace
}  // namespace tw
