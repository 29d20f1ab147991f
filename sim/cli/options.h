// tickwell-sim's command line: the options, their parser and the help text.
// The parser only reads its arguments: it prints nothing and never ends the
// process; a bad command line comes back as a UsageError, --help as a flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/board.h"
#include "board/fault_script.h"
#include "console/console_port.h"
#include "trace/vcd_writer.h"

namespace tw {

struct Options {
    std::string image;
    std::optional<Cycles> duration;  // --seconds: how long the board runs
    std::optional<bool> realtime;
    ConsoleTarget console;
    // --console-input: a file or pipe ("-": stdin) for the console's RX, its
    // first byte's board time and the time from each byte's start to the next's.
    std::string console_input;
    Cycles console_input_at = 0;
    Cycles console_input_gap = 0;
    bool trace_i2c = false;
    bool stack_report = false;
    std::optional<std::uint16_t> gdb_port;
    bool gdb_wait = false;
    bool gdb_unlimited_points = false;  // more breakpoints and watchpoints than the chip has
    std::string vcd;
    VcdWriter::Window vcd_window;
    std::vector<std::string> vcd_timers;  // timers whose channels the waveform draws: "TIM2"
    std::vector<Pin> vcd_pins;            // --vcd-pins, and every pin --pin drives
    std::string coverage;
    // The backup domain kept in this file across runs, as a battery keeps it.
    std::string backup_file;
    // Checks on the run: a scenario file, console texts to wait for in
    // order (--expect) or to fail on (--fail-on), the board time they have
    // (--timeout) and a JUnit report of the verdict.
    std::string scenario;
    std::vector<std::string> expect;
    std::vector<std::string> fail_on;
    std::optional<Cycles> timeout;
    std::string junit;
    bool help = false;  // the rest is unset: the caller shows usage_text()
    BoardConfig board;
    std::vector<std::pair<std::string, ScriptedFault>> faults;  // as given, and parsed
};

// What is wrong with the command line, as one sentence for the user.
struct UsageError {
    std::string message;
};

// The arguments after the program's name. Throws UsageError.
Options parse_options(const std::vector<std::string_view>& args);
inline Options parse(int argc, char** argv) {
    return parse_options(std::vector<std::string_view>(argv + 1, argv + argc));
}

// The text --help shows: the options, the fault grammar and the exit codes.
std::string usage_text();

}  // namespace tw
