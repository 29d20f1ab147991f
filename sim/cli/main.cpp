// tickwell-sim: runs a tickwell firmware image on the emulated board, with the
// console on stdout, a pseudo-terminal or a loopback TCP port.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/backup_file.h"
#include "board/board.h"
#include "board/faults.h"
#include "board/run_control.h"
#include "board/run_loop.h"
#include "board/scenario.h"
#include "board/waveforms.h"
#include "bus/devices.h"
#include "cli/options.h"
#include "console/console_port.h"
#include "console/input_file.h"
#include "console/stdio_console.h"
#include "gdb/gdb_server.h"
#include "trace/i2c_trace.h"
#include "trace/vcd_writer.h"

namespace {

using namespace tw;

// Exit codes, also listed by --help and in the README.
enum Exit : int {
    kOk = 0,
    kUsage = 2,
    kBadImage = 3,
    kParkedInHandler = 4,
    kParkedInLoop = 5,
    kLockup = 6,
    kStrict = 7,        // --strict: the firmware reached what is not modelled
    kCheckNotMet = 10,  // an expectation or step not met by its timeout
    kFailText = 11,     // a --fail-on text came
    kCheckFailed = 12,  // a scenario's check found something else
    kInternal = 70,
    kOutput = 74,
    kSignalled = 128,  // plus the signal's number: 130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP
};

// The number of the signal that asked the run to end, 0 while none has: the
// one thing the handlers touch (a handler may do no more), and the run loop
// reads it between slices.
volatile std::sig_atomic_t stop_signal = 0;

void note_stop_signal(int number) {
    stop_signal = number;
}

// SIGINT, SIGTERM and SIGHUP end the run as its end of time does. A second
// one, while the run ends, acts as if none were caught (the handler is
// reset), so that a run that cannot finish can still be stopped.
void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(number, &action, nullptr);
}

std::string signal_name(int number) {
    switch (number) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal " + std::to_string(number);
    }
}

// One line on stderr, with whatever came from the image or the user escaped.
void say(const std::string& message) {
    std::cerr << "tickwell-sim: " << printable(message) << '\n' << std::flush;
}

// The console and the waveform file as parties of the run: served between
// slices, and a write that fails ends the run (finish says why). A console
// that waits for its first client holds the board at power-up until it comes.
// What was typed, or has come from --console-input, goes to the console's
// RX from the board time it is read at (a regular file's at its own times).
class OutputParty : public RunLoop::Party {
public:
    OutputParty(ConsolePort& console, bool wait, VcdWriter* vcd, Board& board, ConsoleInputFile* input)
        : console_(console), vcd_(vcd), waiting_(wait), board_(board), input_(input) {}
    void serve() override {
        console_.service();
        const Cycles now = board_.time().now();
        if (const auto typed = console_.take_input(); !typed.empty()) board_.console_input().send(typed, now);
        if (input_) input_->poll(board_.console_input(), now);
        if (waiting_ && console_.has_client()) waiting_ = false;
        if (vcd_) vcd_->flush();
    }
    bool holds() const override { return waiting_; }
    void wait(std::chrono::milliseconds timeout) override { console_.wait_for_client(timeout); }
    bool ended() const override { return !console_.error().empty() || (vcd_ && vcd_->failed()); }

private:
    ConsolePort& console_;
    VcdWriter* vcd_;
    bool waiting_;
    Board& board_;
    ConsoleInputFile* input_;
};

int report_stop(const RunResult& r) {
    say(r.detail);
    if (r.reason == StopReason::Lockup) return kLockup;
    return r.exception != 0 ? kParkedInHandler : kParkedInLoop;
}

// Ends the run: pushes out the console and the waveform, then the summary
// of reports left out.
int finish(Board& board, ConsolePort& console, int code, VcdWriter* vcd, const std::string& vcd_path) {
    console.flush();
    if (vcd && !vcd->finish(board.time().now())) {
        say("cannot write the waveform file '" + vcd_path + "': " + std::strerror(errno));
        code = kOutput;
    }
    board.diagnostics().summary();
    if (!console.error().empty()) {
        say(console.error());
        return kOutput;
    }
    return code;
}

int run(const Options& o, bool stdout_closed) {
    Board board(o.board);
    try {
        board.load(o.image);
    } catch (const ElfError& e) {
        say(e.what());
        return kBadImage;
    }
    // The battery kept the backup domain through the power-up.
    if (!o.backup_file.empty()) {
        try {
            if (const auto kept = read_backup_file(o.backup_file)) restore_backup(board, *kept);
        } catch (const BackupFileError& e) {
            say(e.what());
            return kUsage;
        }
    }
    for (const auto& [text, fault] : o.faults) {
        try {
            board.faults().add(fault);
        } catch (const FaultError& e) {
            say("--fault '" + text + "': " + e.what());
            return kUsage;
        }
    }
    std::unique_ptr<ConsolePort> console;
    try {
        console = open_console(o.console, stdout_closed);
    } catch (const ConsoleError& e) {
        say(e.what());
        return kOutput;
    }
    if (!console->where().empty()) say("console on " + console->where());
    std::unique_ptr<ConsoleInputFile> console_input;
    if (!o.console_input.empty()) {
        try {
            console_input =
                std::make_unique<ConsoleInputFile>(o.console_input, o.console_input_at, o.console_input_gap);
        } catch (const ConsoleError& e) {
            say(e.what());
            return kUsage;
        }
    }
    if (o.console.wait) say("the board waits at power-up for the console's first client");
    board.on_console([&console](std::uint8_t byte) { console->put(byte); });
    // The file is made before the run, so that a bad path fails at once.
    std::ofstream coverage_file;
    if (!o.coverage.empty()) {
        coverage_file.open(o.coverage);
        if (!coverage_file) {
            say("cannot write the coverage file " + o.coverage + ": " + std::strerror(errno));
            return kOutput;
        }
        board.record_coverage();
    }
    std::unique_ptr<I2cTrace> trace;
    if (o.trace_i2c) {
        trace = std::make_unique<I2cTrace>(std::cerr);
        board.i2c_bus().add_observer([&trace](const I2cEvent& e) { trace->on_event(e); });
    }
    std::ofstream vcd_file;
    std::unique_ptr<VcdWriter> vcd;
    std::unique_ptr<BoardWaveforms> waveforms;
    if (!o.vcd.empty()) {
        vcd_file.open(o.vcd, std::ios::binary | std::ios::trunc);
        if (!vcd_file) {
            say("cannot write the waveform file '" + o.vcd + "': " + std::strerror(errno));
            return kOutput;
        }
        vcd = std::make_unique<VcdWriter>(vcd_file, o.vcd_window);
        try {
            waveforms = std::make_unique<BoardWaveforms>(board, *vcd, o.vcd_timers, o.vcd_pins);
        } catch (const std::invalid_argument& e) {
            say(std::string("--vcd-pins: ") + e.what());
            return kUsage;
        }
    }
    auto end_run = [&](int code) {
        code = finish(board, *console, code, vcd.get(), o.vcd);
        if (o.stack_report) {
            const auto depth = board.stack_high_water();
            const auto reserve = board.find_symbol("_Min_Stack_Size");
            say(depth ? "stack high-water mark: " + std::to_string(*depth) + " bytes below _estack" +
                            (reserve ? " (reserve " + std::to_string(*reserve) + ")" : std::string())
                      : std::string("stack high-water mark: the image has no _estack and _end"));
        }
        if (!o.backup_file.empty()) {
            try {
                write_backup_file(o.backup_file, backup_state(board));
            } catch (const BackupFileError& e) {
                say(e.what());
                if (code == kOk) code = kOutput;
            }
        }
        if (board.coverage()) {
            board.coverage()->write(coverage_file);
            coverage_file.close();
            if (!coverage_file) {
                say("cannot write the coverage file " + o.coverage);
                if (code == kOk) code = kOutput;
            }
        }
        return code;
    };

    // Someone at a terminal watches a paced run.
    const bool realtime =
        o.realtime.value_or(isatty(STDOUT_FILENO) != 0 || o.console.kind != ConsoleTarget::Kind::Stdio);
    // Keys typed on the terminal reach the console's RX in a paced run, as they are typed.
    if (realtime && o.console.kind == ConsoleTarget::Kind::Stdio && o.console_input != "-")
        if (auto* stdio = dynamic_cast<StdioConsole*>(console.get())) stdio->read_terminal(STDIN_FILENO);
    const Cycles total = o.duration.value_or(kNever);
    const Cycles end = total == kNever ? kNever : board.time().now() + total;
    // Checks on the run: the scenario's steps, then the --expect texts.
    std::unique_ptr<ScenarioRunner> checks;
    Cycles run_end = end;
    if (!o.scenario.empty() || !o.expect.empty() || !o.fail_on.empty()) {
        try {
            Scenario scenario = o.scenario.empty() ? Scenario{} : load_scenario(o.scenario);
            for (const auto& e : o.expect) scenario.steps.push_back(expect_step(e, "--expect"));
            for (const auto& f : o.fail_on) scenario.fail_on.push_back(fail_pattern(f, "--fail-on"));
            checks = std::make_unique<ScenarioRunner>(board, std::move(scenario), std::cerr);
        } catch (const ScenarioError& e) {
            say(e.what());
            return kUsage;
        }
        // The checks have the --timeout given, else the run's length, else a minute.
        const Cycles timeout = o.timeout.value_or(total == kNever ? seconds(60) : total);
        run_end = std::min(end, board.time().now() + timeout);
    }
    std::ofstream junit_file;
    if (!o.junit.empty()) {
        junit_file.open(o.junit, std::ios::binary | std::ios::trunc);
        if (!junit_file) {
            say("cannot write the JUnit file '" + o.junit + "': " + std::strerror(errno));
            return kOutput;
        }
    }
    RunControl control(board);
    RunLoop loop(control, {run_end, realtime, [] { return stop_signal != 0; }});
    if (checks) loop.add(*checks);
    OutputParty outputs(*console, o.console.wait, vcd.get(), board, console_input.get());
    loop.add(outputs);
    std::unique_ptr<gdb::BoardTarget> target;
    std::unique_ptr<gdb::Server> server;
    if (o.gdb_port) {
        target = std::make_unique<gdb::BoardTarget>(control, !o.gdb_unlimited_points);
        try {
            server = std::make_unique<gdb::Server>(*target, *o.gdb_port, std::cerr, o.gdb_wait);
        } catch (const gdb::ListenError& e) {
            say(e.what());
            return kOutput;
        }
        say("GDB server listening on 127.0.0.1:" + std::to_string(server->port()));
        loop.add(*server);
    }
    const RunLoop::Outcome outcome = loop.run();
    if (outcome.end == RunLoop::End::Stopped) {
        char when[32];
        std::snprintf(when, sizeof when, "%.6f", static_cast<double>(board.time().now()) / kCoreHz);
        say(signal_name(stop_signal) + ": the run ends at board time " + when + " s");
    }
    if (outcome.end == RunLoop::End::Strict) say("--strict: " + board.diagnostics().strict_stop());
    if (outcome.end == RunLoop::End::TimeUp)
        if (const auto wait = board.mmio().unmodelled_wait()) say(*wait);
    int check_code = kOk;
    if (checks) {
        if (checks->verdict().state == ScenarioRunner::State::Running)
            checks->end_of_run(outcome.end == RunLoop::End::Stuck    ? "the core stopped for good"
                               : outcome.end == RunLoop::End::TimeUp ? "the run's time is up"
                               : outcome.end == RunLoop::End::Strict ? "--strict stopped the run"
                                                                     : "the run was ended");
        const auto& verdict = checks->verdict();
        switch (verdict.state) {
            case ScenarioRunner::State::Passed: break;
            case ScenarioRunner::State::FailText: check_code = kFailText; break;
            case ScenarioRunner::State::CheckFailed: check_code = kCheckFailed; break;
            default: check_code = kCheckNotMet; break;
        }
        if (check_code != kOk) say(verdict.message);
        if (junit_file.is_open()) {
            checks->write_junit(junit_file, "tickwell-sim " + o.image);
            junit_file.close();
            if (!junit_file) {
                say("cannot write the JUnit file '" + o.junit + "'");
                check_code = check_code == kOk ? kOutput : check_code;
            }
        }
    }
    int code = end_run(outcome.end == RunLoop::End::Stopped ? kSignalled + stop_signal : kOk);
    if (outcome.end == RunLoop::End::Stuck && code == kOk) code = report_stop(outcome.stuck);
    if (outcome.end == RunLoop::End::Strict && code == kOk) code = kStrict;
    if (code == kOk) code = check_code;
    if (server) server->report_exit(code);
    return code;
}

// A standard stream that is closed at start would be the number the next
// open() returns, and the console or a report would land in that file:
// keep the numbers taken with /dev/null, and say whether stdout was closed.
bool fill_closed_std_streams() {
    bool stdout_closed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) stdout_closed = true;
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    return stdout_closed;
}

int print_help(bool stdout_closed) {
    const std::string text = usage_text();
    std::size_t done = 0;
    while (!stdout_closed && done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            say(std::string("cannot write the help text to stdout: ") + std::strerror(n < 0 ? errno : EIO));
            return kOutput;
        }
        done += static_cast<std::size_t>(n);
    }
    if (stdout_closed) {
        say("cannot write the help text: stdout is closed");
        return kOutput;
    }
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    const bool stdout_closed = fill_closed_std_streams();
    catch_stop_signals();
    try {
        const Options options = parse(argc, argv);
        if (options.help) return print_help(stdout_closed);
        return run(options, stdout_closed);
    } catch (const UsageError& e) {
        say(e.message);
        return kUsage;
    } catch (const HostLimitError& e) {
        say(e.what());
        return kInternal;
    } catch (const std::exception& e) {
        say(std::string("internal error: ") + e.what());
        return kInternal;
    }
}
