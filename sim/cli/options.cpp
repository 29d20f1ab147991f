/*
 * Turns the command line into one Options value, or throws UsageError at the first thing wrong,
 * and builds the help text. parse_options walks the arguments once and hands the values that need
 * decoding to small helpers, which either return the parsed value or write into the BoardConfig.
 * The pin checks throw PinSyntaxError, which parse_options catches and rewraps with the option's
 * name. Rules that join two options wait until the loop is over, because options may come in any
 * order. check_outputs runs last, when all the file names are known, and compares files by
 * identity rather than by spelling.
 */
#include "cli/options.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "board/scenario.h"
#include "bus/devices.h"
#include "core/format.h"
#include "time/number_text.h"

namespace tw {

namespace {

// Kept by hand, apart from the word KINDS, which usage_text() swaps for the list of device kinds;
// the text must keep that word, in capitals, exactly once. Ranges and defaults quoted here
// (0x08-0x77 for --device, for instance) are enforced by separate code, so a change to one needs a
// change to the other.
constexpr const char* kUsageText = R"(usage: tickwell-sim [options] IMAGE.elf

Runs a tickwell firmware image on the emulated board (STM32F103C8 at 8 MHz,
a DS1307-class clock chip at I2C address 0x68). The console (USART2 TX) goes
to stdout unless --console says otherwise; the emulator's own reports go to
stderr. Each option is given at most once, --device, --fault and --pin as often as needed.
An output file (--vcd, --coverage) may be neither the image nor the other output,
by any name or link.

options:
  --seconds T          run T of board time, then exit (see "numbers" below)
  --realtime           pace board time to the wall clock (default when stdout is a
                       terminal or the console is a pty or tcp port)
  --fast               run as fast as possible (default otherwise)
  --console WHERE      where the console goes: stdio (default), pty (a pseudo-terminal
                       whose path is printed on stderr, for picocom, minicom or screen),
                       or tcp:PORT (served on 127.0.0.1 to one client at a time; PORT 0
                       picks a free port, printed on stderr); pty,link=PATH also makes
                       a symbolic link PATH to the pty for as long as the run lasts;
                       ,wait after a pty or port (pty,wait, tcp:PORT,wait) holds the
                       board at power-up until a client has the console; keys typed there
                       (or on the terminal, for stdio in a paced run) reach USART2's RX
  --console-input FILE bytes for USART2's RX from FILE, a pipe or - (stdin), framed at the
                       baud rate the firmware set; a regular file's at the times below
                       whatever the pace, a pipe's no sooner than they are read
  --console-input-at T board time of the first byte (default 0: power-up)
  --console-input-gap T
                       board time from one byte's start to the next's (default 0: each
                       right after the one before, one byte per frame)
  --rtc-time HH:MM:SS  the clock chip's time at power-up (default 00:00:00)
  --rtc-halted         the clock chip starts with its oscillator halted
  --no-rtc             leave the clock chip off the board (not with --rtc-time or
                       --rtc-halted)
  --device KIND@ADDR   add an I2C device at a 7-bit address (0x08-0x77, hex or decimal);
                       kinds: KINDS
  --fault TEXT         a fault in board time (repeatable), such as absent@0x68:from=1.5s,to=3s;
                       see "faults" below
  --pin PIN=LEVEL[@T]  drive a pin from outside from board time T on (repeatable; T with
                       its unit, left out: from power-up): LEVEL 0, 1 or z (let go), as a
                       button or a signal generator would; PA0=1, PA0=0@1.5s, PC13=z@2s
  --trace-i2c          print each I2C bus transaction on stderr, with its board time
  --stack-report       at the end, print on stderr how deep the stack has reached
  --strict             the first access by the firmware to a register, field or address the
                       emulator does not model ends the run (exit 7) with one line naming it;
                       without it each is reported once and the run goes on (reads 0)
  --gdb PORT           serve GDB's remote protocol on 127.0.0.1:PORT (0 picks a free port,
                       printed on stderr); `target remote :PORT` in gdb-multiarch attaches;
                       one debugger at a time, paced as without one (--fast: flat out)
  --gdb-wait           with --gdb, hold the core at its reset vector until the debugger continues;
                       a debugger's detach lets the run go on, its kill ends the run (exit code 0)
  --gdb-unlimited-breakpoints
                       with --gdb, take any number of breakpoints and watchpoints of any size
                       (by default the chip's: 6 breakpoints in flash, 4 watchpoints)
  --vcd FILE           write the lines scl, sda (I2C1) and usart2_tx as a VCD waveform
                       (time in ns of board time), for sigrok, PulseView or GTKWave, with
                       every pin --pin drives (pa0: the level its input sees)
  --vcd-pins LIST      more pins in the waveform, by comma: PA0,PC13
  --vcd-from T         start the waveform T of board time into the run (default 0)
  --vcd-for T          end the waveform T after its start (default: the run's end)
  --vcd-timer TIMx     also draw the timer's channels tim2_ch1..tim2_ch4 (TIM2, TIM3 or TIM4;
                       repeatable): the level each drives onto its pin, 0 while it drives none
  --slow-stores        RAM stores take the CPU engine's own slow path (same results, slower)
  --slow-hooks         the CPU engine dispatches its hooks itself (same results, slower)
  --no-fast-forward    run every round of a loop (same results, slower)
  --coverage FILE      write the addresses of the instructions that ran to FILE when the
                       run ends (also when the core parks or locks up)
  --expect REGEX       a console text to wait for (repeatable: met in order); the run ends
                       as soon as every one is met (exit 0), or fails at the timeout (10)
  --fail-on REGEX      a console text that fails the run at once (repeatable; exit 11)
  --timeout T          board time the checks have, with a unit (500ms, 3s; default: the
                       --seconds given, else 60s)
  --scenario FILE      run the steps of a YAML scenario file (README: "Scenarios"); a
                       step's check that fails exits 12
  --junit FILE         write the checks' verdict as JUnit XML
  --backup-file FILE   keep the backup domain (BKP's registers, RCC_BDCR, the RTC) in FILE
                       across runs, as the board's battery does: read at power-up if it
                       exists, written when the run ends
  --help               show this text

numbers: decimal digits, and 0x with hex digits where an address is asked; a time
T is digits with an optional fraction and a unit, s, ms or us (2.5s, 250ms, 40us,
0.125us), and a bare number in --seconds, --vcd-from and --vcd-for is seconds (2.5).
No sign, space or exponent. A time is exact: one that is not a whole number of 125 ns
core cycles (0.1us) is refused, as is one beyond 1e9 s.

faults (times from power-up, with a unit: 1.5s, 250ms, 40us; a window with no
end, and no tries, lasts for ever):
  absent@ADDR:from=T[,to=T]                    the device is off the bus, back at `to`
  nack-address@ADDR[:from=T][,to=T|,tries=N]   its address unacknowledged in the window,
                                               or for N tries
  nack-data@ADDR:byte=K[,from=T][,to=T|,tries=N]
                                               the K-th byte written after the address
                                               (1: the first) refused
  rtc-bytes:bytes=HH[:HH...][,reg=R][,from=T][,to=T]
                                               the clock chip sends these bytes for
                                               registers R (default 0) on
  rtc-power-loss:at=T                          the clock chip loses all power: power-up
                                               values, oscillator halted
  stuck-sda:at=T, scl-low:at=T,for=T|forever, glitch:at=T,condition=start|stop,
  arbitration:at=T                             faults on the lines themselves
  reset:at=T                                   the chip resets (NRST): RAM and the bus
                                               devices keep what they hold
  hse-fail:at=T                                the board's 8 MHz crystal stops for good
                                               (with CSSON: CSSF, the NMI, SYSCLK on the HSI)

exit codes:
  0   the board time asked for has passed
  2   bad command line
  3   the image cannot be loaded (missing, not a regular file, over 64 MiB, not an ARM ELF,
      not linked, truncated, over 131072 symbols, outside flash and RAM)
  4   the core parked in an exception handler (a fault, or an exception with no handler)
  5   the core parked in a loop outside any handler (main returned, _exit)
  6   the core locked up (a fault while handling a fault)
  7   --strict: the firmware reached a register, field or address not modelled
  10  an --expect text or a scenario step not met in its time (or before the core stopped)
  11  a --fail-on text came on the console
  12  a scenario's check found something else (expect-memory) or could not apply
  70  internal emulator error, or a memory limit (ulimit -v or -d) below the 1.1 GB the CPU
      engine maps (its translation buffer is 1 GiB)
  74  the output could not be written (stdout closed or full, its reader gone, the --vcd
      or --coverage file not writable), or the console's pty or port, or the GDB server's
      port, could not be made
  128+N  the run was ended by signal N (130 SIGINT, Ctrl-C; 143 SIGTERM; 129 SIGHUP): it
      ends as at the end of --seconds (console, --vcd and --coverage written); a second
      signal while it ends stops it at once
)";

// Cuts the text at its first two colons and lets the third field run to the end. "7:05:30" gives
// 7, 5 and 30. The board is written only after all three fields have passed, so a refused time
// leaves it as it was.
void parse_rtc_time(std::string_view text, BoardConfig& board) {
    // Each field one or two decimal digits.
    std::optional<std::uint64_t> fields[3];
    std::size_t begin = 0;
    for (int i = 0; i < 3; ++i) {
        // The last field takes all that is left, so a surplus colon ends up inside it: in
        // "1:2:3:4" the third field is "3:4", three characters long, and is refused.
        const auto colon = i < 2 ? text.find(':', begin) : text.size();
        // A missing colon leaves this field and the later ones unset, which the check after the
        // loop reports along with values out of range.
        if (colon == std::string_view::npos) break;
        const std::string_view field = text.substr(begin, colon - begin);
        // A field of more than two characters stays unset, so "012:00:00" is refused although its
        // value would be in range.
        if (field.size() <= 2) fields[i] = parse_whole(field);
        begin = colon + 1;
    }
    const auto &h = fields[0], &m = fields[1], &s = fields[2];
    // The tests for unset fields come first: the short circuit keeps the comparisons from
    // dereferencing an empty optional.
    if (!h || !m || !s || *h > 23 || *m > 59 || *s > 59)
        throw UsageError{"--rtc-time wants HH:MM:SS with hours 0-23, minutes and seconds 0-59, not '" +
                         std::string(text) + "'"};
    board.rtc_hours = static_cast<unsigned>(*h);
    board.rtc_minutes = static_cast<unsigned>(*m);
    board.rtc_seconds = static_cast<unsigned>(*s);
}

// Splits at the first '@', then checks address, kind and duplicates in that order, so a text with
// several mistakes is reported for its address first. The device is added only once all three
// checks have passed.
void parse_device(std::string_view text, BoardConfig& board) {
    const auto at = text.find('@');
    if (at == std::string_view::npos) throw UsageError{"--device wants KIND@ADDR, not '" + std::string(text) + "'"};
    const std::string kind(text.substr(0, at));
    const std::string_view addr = text.substr(at + 1);
    // A text that is no number becomes 0, which lies below 0x08, so the range check reports both
    // kinds of mistake with one message.
    const std::uint64_t value = parse_whole(addr, Radix::DecimalOr0x).value_or(0);
    // I2C reserves the 7-bit addresses below 0x08 and above 0x77 for special uses such as the
    // general call and 10-bit addressing.
    if (value < 0x08 || value > 0x77)
        throw UsageError{"--device: address '" + std::string(addr) +
                         "' is not a 7-bit device address from 0x08 to 0x77"};
    bool known = false;
    for (const auto& k : i2c_device_kinds()) known = known || k == kind;
    if (!known) {
        // The known kinds are listed from the same source that the test above and usage_text()
        // use, so a new kind shows up in the error and in the help without a change here.
        std::string kinds;
        for (const auto& k : i2c_device_kinds()) kinds += (kinds.empty() ? "" : ", ") + k;
        throw UsageError{"--device: unknown kind '" + kind + "' (known: " + kinds + ")"};
    }
    // Numbers are compared, not spellings: 0x50 and 80 are the same address and collide. Only
    // devices from earlier --device options are seen here; a clash with the clock chip is looked
    // for at the end of parse_options, since a --no-rtc may still follow.
    for (const auto& d : board.devices)
        if (d.address == value) throw UsageError{"--device: address " + std::string(addr) + " is taken twice"};
    // The range check above keeps the value at or below 0x77, so the cast to eight bits loses
    // nothing.
    board.devices.push_back({kind, static_cast<std::uint8_t>(value)});
}

// A pin of a port the board's chip has.
void check_port(Pin pin) {
    // The port letter completes the block's name: a pin on port A is looked up as "GPIOA". The
    // thrown message names no option, because --pin and --vcd-pins share this check and each puts
    // its own name in front.
    const std::string port = std::string("GPIO") + pin.port;
    const BlockDescription* block = kTickwellBoard.chip->block(port);
    if (!block || block->model != Model::Gpio)
        throw PinSyntaxError("the board's " + std::string(kTickwellBoard.chip->name) + " has no " + port);
}

// The pins the board's bus is on from power-up (I2C1 not remapped).
bool on_the_bus(Pin pin) {
    // Relies on the board's description naming a bus master that its chip has: the looked-up block
    // is used without a null test. The pins come from the chip's routing table, so a board with
    // another bus master needs no change here.
    const PinRouting& bus = kTickwellBoard.chip->block(kTickwellBoard.bus_master)->routing;
    return std::any_of(bus.pins.begin(), bus.pins.end(),
                       [pin](Pin p) { return p.port == pin.port && p.number == pin.number; });
}

// The console's RX pin is the host's serial line's.
void check_not_console_rx(Pin pin) {
    // Entry 1 of the console block's pins is taken as RX, so this check depends on the order of
    // the routing table. Only --pin needs it: two drivers on one input would conflict, whereas
    // --vcd-pins merely watches a pin and may name this one.
    const Pin rx = kTickwellBoard.chip->block(kTickwellBoard.console)->routing.pins[1];
    if (pin.port == rx.port && pin.number == rx.number)
        throw PinSyntaxError(pin_name(pin) +
                             " is the console's RX: the host's serial line drives it (--console-input)");
}

// A pin of the bus lines shows in the waveform as scl or sda.
void check_off_the_bus(Pin pin) {
    // Used for --vcd-pins alone. --pin may drive a bus pin, and parse_options then leaves that pin
    // out of the list of extra waveform pins.
    if (on_the_bus(pin))
        throw PinSyntaxError(pin_name(pin) +
                             " is on the I2C bus: its lines are scl and sda (driven by --fault stuck-sda, scl-low)");
}

// A length of board time: a TIME (time/number_text.h), seconds when bare,
// exact in core cycles.
Cycles parse_board_time(std::string_view option, std::string_view text, bool zero_allowed) {
    const std::string quoted = "'" + std::string(text) + "'";
    // A bare number counts as seconds: "2.5" is 2,500,000,000 ns, which at 125 ns a cycle makes
    // 20,000,000 cycles. "2500ms" gives the same result.
    const ParsedTime time = parse_time(text, BareNumber::Seconds);
    using Problem = ParsedTime::Problem;
    // Where zero makes no sense, as for --seconds, a well-formed 0 gets the same message as a text
    // that cannot be read; the wording changes with zero_allowed to match.
    if (time.problem == Problem::Syntax || (time.ok() && time.ns == 0 && !zero_allowed))
        throw UsageError{std::string(option) + " wants " + (zero_allowed ? "0 or more" : "a positive number of") +
                         " seconds of board time (2.5), or a time with its unit (1.5s, 250ms, 40us), not " + quoted};
    // A time below one cycle gets a message of its own, ahead of the general one: 0.1us is 100 ns
    // and ends here, while 0.3us is 300 ns, or 2.4 cycles, and falls through to the next check.
    if (time.problem == Problem::NotWholeCycles && time.ns < kNsPerCycle)
        throw UsageError{std::string(option) + " " + quoted + " is shorter than one core cycle (125 ns)"};
    // The remaining problems, with their wording taken from time_problem_text. This has to stay
    // ahead of the conversion below, so that only a time without a problem is turned into cycles.
    if (!time.ok())
        throw UsageError{std::string(option) + " " + quoted + " " + std::string(time_problem_text(time.problem))};
    return time.cycles();
}

// Which file a name gives: the file itself (device and inode) where it
// exists, so that symlinks and hard links meet; else the absolute path it
// would be made at, with a dangling symlink followed as opening it would.
// A device (/dev/null) is no file of its own: it is never the same as another.
std::optional<std::string> file_identity(const std::string& name) {
    struct stat st {};
    // stat follows symbolic links, so a link and its target give the same device and inode. It
    // fails for a file not yet made, which is usual for an output, and then the path decides.
    if (::stat(name.c_str(), &st) == 0) {
        // Several options may name /dev/null at once, because writing to a device overwrites no
        // file. Callers must therefore treat an empty result as "matches nothing".
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return std::nullopt;
        // The prefixes "inode " and "path " keep the two forms of identity apart, so one can never
        // equal the other by chance.
        return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    namespace fs = std::filesystem;
    // The error_code overloads report a failure through ec instead of throwing filesystem_error,
    // which callers that expect only UsageError would not catch.
    std::error_code ec;
    fs::path path = fs::absolute(name, ec);
    if (ec) return "path " + name;
    // Reached only when stat failed, so a link here dangles, loops or cannot be followed. The
    // limit of 40 hops ends a loop such as a -> b -> a.
    for (int hops = 0; hops < 40 && fs::is_symlink(path, ec); ++hops) {
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) break;
        // A relative target counts from the directory that holds the link, not from the working
        // directory: /work/out.vcd -> run/a.vcd becomes /work/run/a.vcd.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    // weakly_canonical resolves the part of the path that exists and tidies the rest by its text
    // alone. From /work, with no directory tmp there, "run.vcd" and "tmp/../run.vcd" both end as
    // "path /work/run.vcd". If it fails, the path is tidied without looking at the disk.
    const fs::path resolved = fs::weakly_canonical(path, ec);
    return "path " + (ec ? path.lexically_normal() : resolved).string();
}

// An output file that is the image, the console's input, or another output,
// would overwrite it.
void check_outputs(const Options& o) {
    // Compares each named output with the image, the console's input and the outputs before it. It
    // must run before an output is opened for writing, since that could already have emptied the
    // file it is meant to protect.
    const auto image = file_identity(o.image);
    // Standard input and an option not given have no name to compare, so they get the empty
    // identity.
    const auto input =
        o.console_input.empty() || o.console_input == "-" ? std::nullopt : file_identity(o.console_input);
    std::vector<std::pair<const char*, const std::string*>> outputs;
    // The pairs hold pointers into o, so the names are not copied. A new option that writes a file
    // belongs in this list, or it goes unchecked.
    for (const auto& [option, name] : {std::pair{"--vcd", &o.vcd}, std::pair{"--coverage", &o.coverage},
                                       std::pair{"--junit", &o.junit}, std::pair{"--backup-file", &o.backup_file}}) {
        if (name->empty()) continue;
        const auto file = file_identity(*name);
        // Two empty optionals compare equal, so the test of file itself is needed: without it, an
        // output of /dev/null would "match" a console input that was never given.
        if (file && file == image)
            throw UsageError{std::string(option) + " '" + *name + "' is the image '" + o.image +
                             "': the output would overwrite it"};
        if (file && file == input)
            throw UsageError{std::string(option) + " '" + *name + "' is the console's input '" + o.console_input +
                             "': the output would overwrite it"};
        // Each pair of outputs is compared once, as the list holds only those already passed. With
        // --vcd and --junit naming one file, the clash is found on reaching --junit, and the
        // message names --vcd first.
        for (const auto& [other_option, other_name] : outputs)
            if (file && file == file_identity(*other_name))
                throw UsageError{std::string(other_option) + " '" + *other_name + "' and " + option + " '" + *name +
                                 "' are the same file: give each output its own"};
        outputs.emplace_back(option, name);
    }
}

}  // namespace

// Joins the kinds with ", " and puts them into a copy of the constant text, so the help lists the
// kinds that --device accepts.
std::string usage_text() {
    std::string kinds;
    for (const auto& k : i2c_device_kinds()) kinds += (kinds.empty() ? "" : ", ") + k;
    std::string text = kUsageText;
    // The 5 is the length of "KINDS". If the word were gone from the text, find would return npos
    // and replace would throw std::out_of_range.
    text.replace(text.find("KINDS"), 5, kinds);
    return text;
}

// Works in two passes: the loop reads each argument and checks it by itself, then the code after
// it checks how the options fit together. The first mistake found is thrown, so a bad value is
// reported before a contradiction between options, even if the contradiction stands earlier on the
// line.
Options parse_options(const std::vector<std::string_view>& args) {
    Options o;
    // Options that may be given more than once; every other one counts once,
    // so that a second value never silently replaces the first.
    static const std::set<std::string_view> kRepeatable = {"--device", "--fault", "--expect", "--fail-on", "--pin"};
    // Names of the non-repeatable options met so far. The checks after the loop use it to tell an
    // option that was given from one left at its default, as with --console-input-at 0.
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        // Takes the next argument and moves i past it, so a branch must call this exactly once.
        // The argument is taken whatever it looks like: "--console-input -" needs that for stdin,
        // and "--vcd --help" names a file "--help". The view a was copied before i moves and still
        // names the option.
        auto value = [&]() -> std::string_view {
            if (i + 1 >= args.size()) throw UsageError{std::string(a) + " needs a value"};
            return args[++i];
        };
        // Returns at once, skipping the checks after the loop, so --help works without an image. A
        // mistake standing before it on the line is still thrown.
        if (a == "--help" || a == "-h") {
            o.help = true;
            return o;
        } else if (a == "--seconds") {
            o.duration = parse_board_time(a, value(), false);
        } else if (a == "--console") {
            const std::string_view v = value();
            const auto target = parse_console_target(v);
            if (!target)
                throw UsageError{
                    "--console wants stdio, pty or tcp:PORT (0-65535), a pty or port with ,wait, a "
                    "pty with ,link=PATH, not '" +
                    std::string(v) + "'"};
            o.console = *target;
        } else if (a == "--console-input") {
            o.console_input = value();
            if (o.console_input.empty()) throw UsageError{"--console-input wants a file name, or - for stdin"};
        } else if (a == "--console-input-at") {
            o.console_input_at = parse_board_time(a, value(), true);
        } else if (a == "--console-input-gap") {
            o.console_input_gap = parse_board_time(a, value(), true);
        } else if (a == "--realtime") {
            // This branch and the next set the same optional. It stays empty when neither option
            // is given, which lets the caller choose the default by the terminal and console;
            // giving both is refused after the loop.
            o.realtime = true;
        } else if (a == "--fast") {
            o.realtime = false;
        } else if (a == "--rtc-time") {
            parse_rtc_time(value(), o.board);
        } else if (a == "--rtc-halted") {
            o.board.rtc_halted = true;
        } else if (a == "--no-rtc") {
            o.board.rtc_present = false;
        } else if (a == "--device") {
            parse_device(value(), o.board);
        } else if (a == "--fault") {
            // An owned copy, because the text is stored beside the parsed fault and is also needed
            // for the error message.
            const std::string v(value());
            try {
                o.faults.emplace_back(v, parse_fault(v));
            } catch (const FaultSyntaxError& e) {
                throw UsageError{"--fault '" + v + "': " + e.what()};
            }
        } else if (a == "--pin") {
            const std::string_view v = value();
            // Syntax errors and the two checks throw the same type, so one handler serves them
            // all. The drive is stored last, once the pin is known to exist and not to be the
            // console's RX.
            try {
                const PinDrive drive = parse_pin_drive(v);
                check_port(drive.pin);
                check_not_console_rx(drive.pin);
                o.board.pins.push_back(drive);
            } catch (const PinSyntaxError& e) {
                throw UsageError{"--pin '" + std::string(v) + "': " + e.what()};
            }
        } else if (a == "--vcd-pins") {
            const std::string_view v = value();
            for (std::size_t begin = 0;;) {
                // find returns npos when no comma is left, and min turns that into the end of the
                // text. "PA0,PC13" gives comma 3 and the item "PA0", then begin 4, comma 8 and the
                // item "PC13"; 8 is the size, so the loop ends.
                const std::size_t comma = std::min(v.find(',', begin), v.size());
                try {
                    const Pin pin = parse_pin_name(v.substr(begin, comma - begin));
                    check_port(pin);
                    check_off_the_bus(pin);
                    o.vcd_pins.push_back(pin);
                } catch (const PinSyntaxError& e) {
                    throw UsageError{"--vcd-pins '" + std::string(v) + "': " + e.what()};
                }
                // Tested after the item is handled, so the last one is not lost. An empty item, as
                // in "PA0,,PC13", goes to parse_pin_name like the others.
                if (comma == v.size()) break;
                begin = comma + 1;
            }
        } else if (a == "--trace-i2c") {
            o.trace_i2c = true;
        } else if (a == "--stack-report") {
            o.stack_report = true;
        } else if (a == "--strict") {
            o.board.strict = true;
        } else if (a == "--gdb") {
            const std::string_view v = value();
            const auto port = parse_whole(v);
            // The bound keeps the cast below from wrapping: 65536 would otherwise become 0, which
            // asks for a free port.
            if (!port || *port > 65535)
                throw UsageError{"--gdb wants a TCP port from 0 to 65535, not '" + std::string(v) + "'"};
            o.gdb_port = static_cast<std::uint16_t>(*port);
        } else if (a == "--gdb-wait") {
            o.gdb_wait = true;
        } else if (a == "--gdb-unlimited-breakpoints") {
            o.gdb_unlimited_points = true;
        } else if (a == "--vcd") {
            o.vcd = value();
            if (o.vcd.empty()) throw UsageError{"--vcd wants a file name"};
        } else if (a == "--vcd-from") {
            o.vcd_window.from = parse_board_time(a, value(), true);
        } else if (a == "--vcd-for") {
            o.vcd_window.until = parse_board_time(a, value(), false);  // a length until below
        } else if (a == "--vcd-timer") {
            std::string name(value());
            // Block names are in capitals, so "tim2" is looked up as "TIM2". Only the letters a to
            // z are changed, whatever the locale.
            for (char& c : name)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            const BlockDescription* block = kTickwellBoard.chip->block(name);
            // The model is checked as well as the name, since a block that exists but is no timer
            // has no channels to draw.
            if (!block || block->model != Model::Timer)
                throw UsageError{"--vcd-timer wants a timer of the chip (TIM2, TIM3 or TIM4), not '" + printable(name) +
                                 "'"};
            if (std::find(o.vcd_timers.begin(), o.vcd_timers.end(), name) == o.vcd_timers.end())
                o.vcd_timers.push_back(name);
        } else if (a == "--slow-stores") {
            o.board.fast_stores = false;
        } else if (a == "--slow-hooks") {
            o.board.direct_hooks = false;
        } else if (a == "--no-fast-forward") {
            o.board.fast_forward = false;
        } else if (a == "--coverage") {
            o.coverage = value();
            if (o.coverage.empty()) throw UsageError{"--coverage wants a file name"};
        } else if (a == "--expect" || a == "--fail-on") {
            const std::string v(value());
            // The pattern is built only to find its errors now, before the board starts, and is
            // then dropped; what is stored is the text. A ScenarioError is turned into the one
            // type that callers of the parser expect.
            try {
                (void)ConsolePattern(v, std::string(a));
            } catch (const ScenarioError& e) {
                throw UsageError{e.what()};
            }
            (a == "--expect" ? o.expect : o.fail_on).push_back(v);
        } else if (a == "--timeout") {
            o.timeout = parse_board_time(a, value(), false);
        } else if (a == "--scenario") {
            o.scenario = value();
            if (o.scenario.empty()) throw UsageError{"--scenario wants a file name"};
        } else if (a == "--junit") {
            o.junit = value();
            if (o.junit.empty()) throw UsageError{"--junit wants a file name"};
        } else if (a == "--backup-file") {
            o.backup_file = value();
            if (o.backup_file.empty()) throw UsageError{"--backup-file wants a file name"};
        } else if (a.starts_with("-")) {
            throw UsageError{"unknown option '" + std::string(a) + "' (see --help)"};
        } else if (o.image.empty()) {
            // The first argument without a leading dash is the image, wherever it stands among the
            // options.
            o.image = a;
        } else {
            throw UsageError{"one image only: '" + o.image + "' and '" + std::string(a) + "'"};
        }
        // Does two jobs: it refuses a second use, and it fills seen for the checks below. The
        // order of the conditions matters, since a repeatable option stops before the insert and
        // so is never in seen; ask its own list instead. It runs after the branch, so in
        // "--seconds 1 --seconds x" the bad value is reported, not the repetition.
        if (a.starts_with("-") && !kRepeatable.contains(a) && !seen.insert(a).second)
            throw UsageError{std::string(a) + " is given twice (each option counts once)"};
    }
    if (o.image.empty()) throw UsageError{"no image given (see --help)"};
    // Asks the lists rather than seen, because --expect and --fail-on are repeatable and are not
    // recorded there.
    const bool checks = !o.expect.empty() || !o.fail_on.empty() || !o.scenario.empty();
    for (const char* check_option : {"--timeout", "--junit"})
        if (seen.contains(check_option) && !checks)
            throw UsageError{std::string(check_option) + " is for checks: give --expect, --fail-on or --scenario too"};
    if (seen.contains("--realtime") && seen.contains("--fast"))
        throw UsageError{"--realtime and --fast contradict each other: give one"};
    // Needs seen, because --rtc-time 00:00:00 leaves the same values in the board as no --rtc-time
    // at all.
    if (seen.contains("--no-rtc"))
        for (const char* rtc_option : {"--rtc-time", "--rtc-halted"})
            if (seen.contains(rtc_option))
                throw UsageError{std::string("--no-rtc leaves no clock chip for ") + rtc_option + " to set"};
    // Tests whether a port was given, not its value: --gdb 0 asks for a free port and counts as
    // given.
    if (o.gdb_wait && !o.gdb_port) throw UsageError{"--gdb-wait needs --gdb PORT"};
    if (o.gdb_unlimited_points && !o.gdb_port) throw UsageError{"--gdb-unlimited-breakpoints needs --gdb PORT"};
    if (o.console_input.empty())
        for (const char* input_option : {"--console-input-at", "--console-input-gap"})
            if (seen.contains(input_option))
                throw UsageError{std::string(input_option) +
                                 " paces the console's input: give --console-input FILE too"};
    if (o.vcd.empty())
        for (const char* window_option : {"--vcd-from", "--vcd-for"})
            if (seen.contains(window_option))
                throw UsageError{std::string(window_option) + " windows the waveform: give --vcd FILE too"};
    if (o.vcd.empty() && !o.vcd_timers.empty())
        throw UsageError{"--vcd-timer draws into the waveform: give --vcd FILE too"};
    if (o.vcd.empty() && seen.contains("--vcd-pins"))
        throw UsageError{"--vcd-pins adds pins to the waveform: give --vcd FILE too"};
    // Both are cycles from power-up. Equal values are refused too: with --seconds 2, a waveform
    // starting at 2 s would hold nothing.
    if (o.duration && o.vcd_window.from >= *o.duration)
        throw UsageError{"--vcd-from is not before the run's end (--seconds): the waveform would be empty"};
    // Turns the length from --vcd-for into an end time. This has to wait for the loop's end, as
    // --vcd-from may come second. From 1 s for 0.5 s is 8,000,000 + 4,000,000, so until becomes
    // 12,000,000 cycles. kNever means no end was given and must stay as it is, or it would no
    // longer be recognised.
    if (o.vcd_window.until != kNever) o.vcd_window.until += o.vcd_window.from;
    // Driven pins join those from --vcd-pins, but only when there is a waveform. Pins on the bus
    // are passed over because scl and sda already show them.
    if (!o.vcd.empty())
        for (const PinDrive& drive : o.board.pins)
            if (!on_the_bus(drive.pin)) o.vcd_pins.push_back(drive.pin);
    // Done here rather than in parse_device so that --no-rtc counts wherever it stands: a device
    // at 0x68 is refused beside the clock chip and accepted in its place.
    for (const auto& d : o.board.devices)
        if (o.board.rtc_present && d.address == kTickwellBoard.clock_chip.address)
            throw UsageError{"--device: address " + hex(d.address) +
                             " holds the clock chip (add --no-rtc to replace it)"};
    // Comes after the checks on the options alone, because this one looks at the file system.
    check_outputs(o);
    return o;
}

}  // namespace tw
