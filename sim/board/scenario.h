// Scenarios: steps in board time that a run must go through (a text on the
// console, a transaction on the bus, a value in memory), and what to do at
// them (wait, set the clock chip, add a fault, take a snapshot). They come
// from a YAML file (tickwell-sim --scenario) or from the command line's
// --expect and --fail-on, which make a scenario of wait-serial steps.
//
//   timeout: 10s                 # default for each waiting step (default 10 s)
//   fail-on: ["HardFault", ...]  # a console text that fails the run at once
//   steps:
//     - wait-serial: "Found I2C device at address 0x68"
//     - wait-serial: {pattern: "RTC time is: 0:0:5", timeout: 6s}
//     - expect-i2c: {transaction: "S 0x68 W ACK, 0x00 ACK, 0x00 ACK, 0x13 ACK, 0x03 ACK, P"}
//     - delay: 500ms
//     - set-rtc: "12:34:56"
//     - fault: "stuck-sda:at=100ms"     # its times count from the step
//     - expect-memory: {symbol: rtc_data, bytes: [0, 13, 3]}
//     - expect-memory: {address: 0x20000000, value: 0x12345678, size: 4}
//     - snapshot: after-the-write
//     - set-pin: "PA0=1"                # drives the pin from outside; "PA0=0@10ms" from the step
//     - expect-pin: "PC13=0"            # the level the pin's input sees now
//     - wait-pin: {pin: "PC13=1", timeout: 2s}   # met at the instant the pin takes the level
//
// The console and the bus are each read in order: a wait-serial looks on
// from the end of the last console match, an expect-i2c from the
// transaction after the last one matched. The console is matched as its
// lines end (the last one without its end when the run is over), so that a
// pattern never matches a line half sent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "board/fault_script.h"
#include "board/pin_drive.h"
#include "board/run_loop.h"
#include "time/scheduler.h"

namespace tw {}  // namespace tw
namespace re2 {
class RE2;
}
namespace tw {

class Board;
class Gpio;
class I2cTrace;

// A scenario that cannot be loaded, or that the board cannot take: one line,
// "FILE:LINE:COLUMN: what is wrong".
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A console text to look for: RE2's syntax (Python's re and Go's regexp,
// less backreferences and lookaround), over the console's bytes as Latin-1,
// in time linear in the text whatever the pattern.
class ConsolePattern {
public:
    ConsolePattern() = default;
    // Throws ScenarioError "WHAT 'TEXT' is not ..." for a pattern that does
    // not compile or that matches an empty text (it would be met at once).
    ConsolePattern(const std::string& text, const std::string& what);
    // The first match in text[from, to): its start and end.
    std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text, std::size_t from,
                                                            std::size_t to) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::shared_ptr<const re2::RE2> re_;
};

struct ScenarioStep {
    enum class Kind { WaitSerial, ExpectI2c, Delay, SetRtc, Fault, ExpectMemory, Snapshot, SetPin, ExpectPin, WaitPin };
    Kind kind;
    std::string where;       // "FILE:LINE:COLUMN" of the step
    std::string text;        // the pattern, transaction, fault text, symbol or snapshot name as written
    ConsolePattern pattern;  // WaitSerial
    Cycles duration = 0;     // Delay; the timeout of WaitSerial and ExpectI2c
    unsigned hours = 0, minutes = 0, seconds = 0;  // SetRtc
    ScriptedFault fault;                           // Fault, its times from the step
    std::optional<std::uint32_t> address;          // ExpectMemory (else `text` is a symbol)
    std::vector<std::uint8_t> bytes;               // ExpectMemory
    PinDrive pin;                                  // SetPin (its time from the step), ExpectPin, WaitPin
};

struct FailPattern {
    std::string text;
    ConsolePattern pattern;
    std::string where;
};

struct Scenario {
    std::vector<ScenarioStep> steps;
    std::vector<FailPattern> fail_on;
};

// Parses a scenario; `name` is the file name the errors give. Throws ScenarioError.
Scenario parse_scenario(std::string_view yaml, const std::string& name);
Scenario load_scenario(const std::string& path);
// A wait-serial step or a fail-on pattern from a command-line option.
ScenarioStep expect_step(const std::string& regex, const std::string& option);
FailPattern fail_pattern(const std::string& regex, const std::string& option);

// Drives a board through a scenario as a party of the run loop: the loop
// runs no slice past the next look, the runner looks between slices, and a
// verdict ends the run.
class ScenarioRunner : public RunLoop::Party {
public:
    enum class State { Running, Passed, TimedOut, FailText, CheckFailed };
    struct Verdict {
        State state = State::Running;
        std::string message;  // one line: the step, its board time, what happened
    };
    struct StepResult {
        std::string name;  // for a report: "wait-serial 'RTC time is'"
        std::string where;
        std::optional<Cycles> done;  // board time it passed at
        std::string failure;         // why it did not
    };

    // Checks now what the board can take (symbols, a clock chip, faults):
    // throws ScenarioError naming the step.
    ScenarioRunner(Board& board, Scenario scenario, std::ostream& report);
    ~ScenarioRunner() override;
    ScenarioRunner(const ScenarioRunner&) = delete;
    ScenarioRunner& operator=(const ScenarioRunner&) = delete;

    // The latest board time the run may reach before the next look.
    Cycles next_look() const;
    // Looks at what the board did up to now, applies the steps that are due.
    const Verdict& look();
    const Verdict& verdict() const { return verdict_; }
    // Ends a run that stopped before the scenario did (the board time asked
    // for passed, the core stopped for good): the step under way fails.
    void end_of_run(const std::string& why);
    const std::vector<StepResult>& results() const { return results_; }

    // The verdict as JUnit XML: a test case a step (and one for the fail
    // texts), with the console in system-out.
    void write_junit(std::ostream& out, const std::string& suite) const;

    void serve() override { look(); }
    bool ended() const override { return verdict_.state != State::Running; }
    Cycles slice_end() const override { return next_look(); }

    // How often the console is looked at while a step waits on it.
    static constexpr Cycles kLookEvery = milliseconds(5);

private:
    void start_step();
    // A wait-pin step: met when the pin already has the level, else at the
    // first change to it.
    void watch_pin(const ScenarioStep& step);
    void stop_watching_pin();
    bool console_matches(const ConsolePattern& pattern, Cycles& at);
    bool fail_text_seen();
    bool transaction_seen(const std::string& text);
    void take_console();
    // The console is matched on whole lines (a text half sent could match
    // what its end will refute), the last one too once the run has ended.
    std::size_t looked_to() const;
    void fail(State state, const std::string& message);
    std::string last_lines() const;

    Board& board_;
    Scenario scenario_;
    std::ostream& report_;
    std::vector<StepResult> results_;
    std::size_t step_ = 0;
    Cycles step_started_ = 0;
    Cycles deadline_ = kNever;
    Verdict verdict_;
    // The console as read so far (the recent part), its first byte's index in
    // the run and each byte's board time; where wait-serial looks from.
    std::string text_;
    std::vector<Cycles> times_;
    std::uint64_t text_first_ = 0;
    std::size_t search_from_ = 0;
    std::size_t fail_from_ = 0;
    bool whole_text_ = false;
    std::ostringstream trace_text_;
    std::unique_ptr<I2cTrace> trace_;
    int trace_handle_ = -1;
    std::size_t trace_read_ = 0;  // bytes of trace_text_ taken
    Gpio* watched_port_ = nullptr;
    int pin_handle_ = -1;
    std::optional<Cycles> pin_met_at_;
};

}  // namespace tw
