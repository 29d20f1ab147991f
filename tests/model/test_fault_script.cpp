// The fault grammar: what each text means, its canonical form, and one clear
// line for each text outside it.
#include <gtest/gtest.h>

#include <string>

#include "board/fault_script.h"

namespace tw {
namespace {

// Checks the fault parser and formatter against two tables, one of texts they must take and one of
// texts they must refuse. An accepted text is parsed and compared with a ScriptedFault built by
// make(), then formatted, compared with its canonical spelling, and parsed again to close the
// loop. A refused text must throw FaultSyntaxError with exactly the listed message. The rows are
// independent, and the trace set for each names its text when a check fails.
struct Good {
    const char* text;
    // Times here are core cycles of 125 ns, so 8 to a microsecond and 8'000'000 to a second. An
    // option written 'at' is expected in from, and a duration as an end time: at=1s,for=50ms gives
    // from 8'000'000 and to 8'000'000 + 400'000 = 8'400'000.
    ScriptedFault fault;
    // Options come back in a fixed order whatever order they were typed in, and addresses and
    // bytes as lower-case hex. A time takes the largest unit that makes it a whole number: 1.5s
    // becomes 1500ms and 3.5ms becomes 3500us. A single cycle has no such unit and is written
    // 0.125us.
    const char* canonical;
};

// Starts from a default ScriptedFault, so a field that fill leaves alone keeps its default. The
// comparison therefore also checks that the parser leaves options absent from the text at their
// defaults, such as the end of a scl-low that lasts forever.
ScriptedFault make(FaultKind kind, auto&& fill) {
    ScriptedFault f;
    f.kind = kind;
    fill(f);
    return f;
}

TEST(FaultScript, GoodTextsMeanWhatTheySayAndComeBackCanonical) {
    // The long times guard the arithmetic: 530000.0125s is 530000 x 8'000'000 plus 12'500 us x 8,
    // or 4'240'000'100'000 cycles, far more than 32 bits hold. At the other end 0.000000125s must
    // come out as exactly one cycle.
    const Good cases[] = {
        {"absent@0x68:from=1.5s,to=3s",
         make(FaultKind::Absent, [](ScriptedFault& f) { f.address = 0x68, f.from = 12'000'000, f.to = 24'000'000; }),
         "absent@0x68:from=1500ms,to=3s"},
        {"absent@104:from=0s", make(FaultKind::Absent, [](ScriptedFault& f) { f.address = 0x68; }),
         "absent@0x68:from=0s"},
        {"nack-address@0x68:tries=3",
         make(FaultKind::NackAddress, [](ScriptedFault& f) { f.address = 0x68, f.tries = 3; }),
         "nack-address@0x68:tries=3"},
        {"nack-address@0x68", make(FaultKind::NackAddress, [](ScriptedFault& f) { f.address = 0x68; }),
         "nack-address@0x68"},
        {"nack-address@0x50:to=2s,from=1s",
         make(FaultKind::NackAddress,
              [](ScriptedFault& f) { f.address = 0x50, f.from = 8'000'000, f.to = 16'000'000; }),
         "nack-address@0x50:from=1s,to=2s"},
        {"nack-data@0x68:byte=2", make(FaultKind::NackData, [](ScriptedFault& f) { f.address = 0x68, f.byte = 2; }),
         "nack-data@0x68:byte=2"},
        {"nack-data@0x68:byte=4,from=250ms,tries=1",
         make(FaultKind::NackData,
              [](ScriptedFault& f) { f.address = 0x68, f.byte = 4, f.from = 2'000'000, f.tries = 1; }),
         "nack-data@0x68:byte=4,from=250ms,tries=1"},
        {"rtc-bytes:bytes=56:34:12,from=1s,to=2s",
         make(FaultKind::RtcBytes,
              [](ScriptedFault& f) {
                  f.bytes = {0x56, 0x34, 0x12}, f.from = 8'000'000, f.to = 16'000'000;
              }),
         "rtc-bytes:bytes=56:34:12,from=1s,to=2s"},
        {"rtc-bytes:bytes=FF,reg=0x3f",
         make(FaultKind::RtcBytes, [](ScriptedFault& f) { f.bytes = {0xFF}, f.reg = 0x3F; }),
         "rtc-bytes:bytes=ff,reg=0x3f"},
        {"rtc-power-loss:at=40us", make(FaultKind::RtcPowerLoss, [](ScriptedFault& f) { f.from = 320; }),
         "rtc-power-loss:at=40us"},
        {"stuck-sda:at=0.000000125s", make(FaultKind::StuckSda, [](ScriptedFault& f) { f.from = 1; }),
         "stuck-sda:at=0.125us"},
        {"scl-low:at=1s,for=50ms",
         make(FaultKind::SclLow, [](ScriptedFault& f) { f.from = 8'000'000, f.to = 8'400'000; }),
         "scl-low:at=1s,for=50ms"},
        {"scl-low:at=1s,for=forever", make(FaultKind::SclLow, [](ScriptedFault& f) { f.from = 8'000'000; }),
         "scl-low:at=1s,for=forever"},
        {"glitch:at=2s,condition=start",
         make(FaultKind::Glitch, [](ScriptedFault& f) { f.from = 16'000'000, f.start_condition = true; }),
         "glitch:at=2s,condition=start"},
        {"glitch:condition=stop,at=2s", make(FaultKind::Glitch, [](ScriptedFault& f) { f.from = 16'000'000; }),
         "glitch:at=2s,condition=stop"},
        {"stuck-sda:at=530000.0125s", make(FaultKind::StuckSda, [](ScriptedFault& f) { f.from = 4'240'000'100'000; }),
         "stuck-sda:at=530000012500us"},
        {"stuck-sda:at=999999999.5s",
         make(FaultKind::StuckSda, [](ScriptedFault& f) { f.from = 7'999'999'996'000'000; }),
         "stuck-sda:at=999999999500ms"},
        {"arbitration:at=3.5ms", make(FaultKind::Arbitration, [](ScriptedFault& f) { f.from = 28'000; }),
         "arbitration:at=3500us"},
        {"reset:at=1.25s", make(FaultKind::Reset, [](ScriptedFault& f) { f.from = 10'000'000; }), "reset:at=1250ms"},
        {"hse-fail:at=2.5ms", make(FaultKind::HseFail, [](ScriptedFault& f) { f.from = 20'000; }),
         "hse-fail:at=2500us"},
    };
    for (const Good& c : cases) {
        SCOPED_TRACE(c.text);
        // A throw here is not caught in the loop: it fails the test and leaves the later rows
        // unchecked.
        const ScriptedFault got = parse_fault(c.text);
        EXPECT_EQ(got, c.fault) << format_fault(got);
        EXPECT_EQ(format_fault(got), c.canonical);
        // Catches a canonical form that the parser refuses or reads differently: 1500ms must give
        // the same 12'000'000 cycles as the 1.5s it came from.
        EXPECT_EQ(parse_fault(format_fault(got)), got);
    }
}

// The messages are compared whole, so rewording one in the parser, or adding a fault kind to its
// list of known ones, means changing this table too.
TEST(FaultScript, BadTextsAreRefusedWithOneLineSayingWhat) {
    struct Bad {
        std::string text;
        const char* message;
    };
    // Several rows sit just past a limit. 0.1us is 100 ns, less than one cycle, while 0.0001us is
    // already finer than a nanosecond and gets its own message. 1000000000.5s exceeds the limit by
    // its fraction alone, and two bytes from reg 0x3f would need 0x40, where the good table's
    // single byte fits. In the escape \x1b the following 'o' ends the hex digits; a letter from a
    // to f there would be taken into the number.
    const Bad cases[] = {
        {"", "an empty fault (see --help for the fault kinds)"},
        {"unplug@0x68:from=1s",
         "unknown fault kind 'unplug' (known: absent, nack-address, nack-data, rtc-bytes, "
         "rtc-power-loss, stuck-sda, scl-low, glitch, arbitration, reset, hse-fail)"},
        {"absent:from=1s", "absent needs the device's address: absent@ADDR"},
        {"absent@0x80:from=1s", "absent: '0x80' is not a 7-bit address (0x00-0x7f, hex or decimal)"},
        {"absent@0x6g:from=1s", "absent: '0x6g' is not a 7-bit address (0x00-0x7f, hex or decimal)"},
        {"absent@0x68", "absent needs from=..."},
        {"absent@0x68:", "absent: nothing after ':'"},
        {"absent@0x68:from=2s,to=1s", "absent: 'to' is not after 'from'"},
        {"absent@0x68:from=1s,to=1s", "absent: 'to' is not after 'from'"},
        {"absent@0x68:from=1s,from=2s", "absent: 'from' is given twice"},
        {"absent@0x68:from=1s,tries=2", "absent takes no 'tries' (it takes: from, to)"},
        {"absent@0x68:from", "absent: 'from' is not NAME=VALUE"},
        {"absent@0x68:from=1s,", "absent: '' is not NAME=VALUE"},
        {"absent@0x68:=1s", "absent: '=1s' is not NAME=VALUE"},
        {"absent@0x68:from=1", "'from' wants a time such as 1.5s, 250ms or 40us, not '1'"},
        {"absent@0x68:from=-1s", "'from' wants a time such as 1.5s, 250ms or 40us, not '-1s'"},
        {"absent@0x68:from=1.s", "'from' wants a time such as 1.5s, 250ms or 40us, not '1.s'"},
        {"absent@0x68:from=1e3s", "'from' wants a time such as 1.5s, 250ms or 40us, not '1e3s'"},
        {"absent@0x68:from=0.1us", "'from' '0.1us' is not a whole number of core cycles (125 ns)"},
        {"absent@0x68:from=0.0001us", "'from' '0.0001us' is finer than a nanosecond"},
        {"absent@0x68:from=9999999999s", "'from' '9999999999s' is beyond 1e9 s of board time"},
        {"stuck-sda:at=1000000000.5s", "'at' '1000000000.5s' is beyond 1e9 s of board time"},
        {"absent@0x68:from=1000000000000.001ms", "'from' '1000000000000.001ms' is beyond 1e9 s of board time"},
        {"absent@0x68:from=99999999999999999999999us",
         "'from' '99999999999999999999999us' is beyond 1e9 s of board time"},
        {"nack-address@0x68:from=1s,to=2s,tries=3",
         "nack-address: 'to' and 'tries' exclude each other (a window, or a count)"},
        {"nack-address@0x68:tries=0", "'tries' wants a whole number from 1 to 1000000, not '0'"},
        {"nack-data@0x68", "nack-data needs byte=..."},
        {"nack-data@0x68:byte=0", "'byte' wants a whole number from 1 to 255, not '0'"},
        {"nack-data@0x68:byte=+2", "'byte' wants a whole number from 1 to 255, not '+2'"},
        {"rtc-bytes@0x68:bytes=00", "rtc-bytes takes no address (it acts on the clock chip)"},
        {"rtc-bytes:bytes=5:34", "'bytes' wants two-digit hex bytes separated by ':' (such as 56:34:12), not '5:34'"},
        {"rtc-bytes:bytes=56::12",
         "'bytes' wants two-digit hex bytes separated by ':' (such as 56:34:12), not '56::12'"},
        {"rtc-bytes:bytes=56,reg=0x40", "'reg' wants a clock chip register from 0x00 to 0x3f, not '0x40'"},
        {"rtc-power-loss:from=1s", "rtc-power-loss takes no 'from' (it takes: at)"},
        {"reset", "reset needs at=..."},
        {"hse-fail", "hse-fail needs at=..."},
        {"hse-fail@0x68:at=1s", "hse-fail takes no address"},
        {"hse-fail:at=1s,to=2s", "hse-fail takes no 'to' (it takes: at)"},
        {"scl-low:at=1s", "scl-low needs for=..."},
        {"scl-low:at=1s,for=0s", "scl-low: 'for' is no time at all"},
        {"scl-low:at=1s,for=ever", "'for' wants a time such as 1.5s, 250ms or 40us, not 'ever'"},
        {"glitch:at=1s,condition=restart", "'condition' wants start or stop, not 'restart'"},
        {"stuck-sda@0x68:at=1s", "stuck-sda takes no address"},
        {"rtc-bytes:bytes=00:00,reg=0x3f", "'bytes' run past the clock chip's last register (0x3f)"},
        {std::string("absent@0x68:from=1s\n,to=2s"), "'from' wants a time such as 1.5s, 250ms or 40us, not '1s\n'"},
        {std::string("absent@0x68:fr\x1bom=1s"), "absent takes no 'fr\x1bom' (it takes: from, to)"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse_fault(c.text);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // loop, so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const FaultSyntaxError& e) {
            // The conversion to std::string makes this compare the characters; two plain char
            // pointers would be compared by address.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace tw
