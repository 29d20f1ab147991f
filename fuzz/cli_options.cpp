// Any bytes as tickwell-sim's arguments, one argument between NUL bytes.
// The parser refuses them with a message, asks for the help text, or gives
// options that hold together: each value in its range and in the number
// grammar, no option counted twice, none of the pairs the usage text calls
// contradictory, and no output over the image or the other output.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "board/scenario.h"
#include "bus/devices.h"
#include "cli/options.h"

namespace {

void require(bool holds) {
    if (!holds) std::abort();  // libFuzzer keeps the input that broke it
}

std::vector<std::string_view> split_on_nul(std::string_view bytes) {
    std::vector<std::string_view> args;
    for (;;) {
        const auto nul = bytes.find('\0');
        args.push_back(bytes.substr(0, nul));
        if (nul == std::string_view::npos) return args;
        bytes.remove_prefix(nul + 1);
    }
}

// The options the usage text gives a value.
const std::set<std::string_view> kTakesValue = {
    "--seconds",       "--console",          "--rtc-time",          "--device",     "--fault",    "--gdb",
    "--vcd",           "--vcd-from",         "--vcd-for",           "--vcd-timer",  "--coverage", "--expect",
    "--fail-on",       "--timeout",          "--scenario",          "--junit",      "--pin",      "--vcd-pins",
    "--console-input", "--console-input-at", "--console-input-gap", "--backup-file"};

// How often each option name was given, read from the arguments the way the
// usage text describes them (an option that takes a value eats the next one),
// apart from the parser's own reading. Stops at --help.
std::map<std::string_view, int> option_counts(const std::vector<std::string_view>& args, bool& help) {
    std::map<std::string_view, int> counts;
    help = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--help" || a == "-h") {
            help = true;
            return counts;
        }
        if (!a.starts_with("-")) continue;
        ++counts[a];
        if (kTakesValue.contains(a)) ++i;
    }
    return counts;
}

// The values the numeric options were given, read the same way.
std::vector<std::pair<std::string_view, std::string_view>> numeric_values(const std::vector<std::string_view>& args) {
    static const std::set<std::string_view> kNumeric = {
        "--seconds",  "--rtc-time", "--device",           "--gdb",
        "--vcd-from", "--vcd-for",  "--console-input-at", "--console-input-gap"};
    std::vector<std::pair<std::string_view, std::string_view>> values;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (!kTakesValue.contains(args[i])) continue;
        if (kNumeric.contains(args[i])) values.emplace_back(args[i], args[i + 1]);
        ++i;
    }
    return values;
}

// The grammar of time/number_text.h, written out apart from it.
bool digits(std::string_view text, bool hex = false) {
    if (text.empty()) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))))) return false;
    return true;
}
bool time_shape(std::string_view text) {
    for (const std::string_view unit : {"ms", "us", "s"})
        if (text.ends_with(unit)) {
            text.remove_suffix(unit.size());
            break;
        }
    const auto dot = text.find('.');
    return digits(text.substr(0, dot)) && (dot == std::string_view::npos || digits(text.substr(dot + 1)));
}
bool value_shape(std::string_view option, std::string_view value) {
    if (option == "--gdb") return digits(value);
    if (option == "--device") {
        const auto addr = value.substr(value.find('@') + 1);
        return digits(addr) || ((addr.starts_with("0x") || addr.starts_with("0X")) && digits(addr.substr(2), true));
    }
    if (option == "--rtc-time") {
        for (int field = 0; field < 3; ++field) {
            const auto colon = field < 2 ? value.find(':') : value.size();
            if (colon == std::string_view::npos || colon > 2 || !digits(value.substr(0, colon))) return false;
            value.remove_prefix(std::min(colon + 1, value.size()));
        }
        return true;
    }
    return time_shape(value);
}

void check_accepted(const tw::Options& o, const std::vector<std::string_view>& args) {
    bool help = false;
    const auto counts = option_counts(args, help);
    require(!help);
    auto given = [&counts](std::string_view name) { return counts.contains(name); };
    for (const auto& [name, count] : counts)
        require(count == 1 || name == "--device" || name == "--fault" || name == "--expect" || name == "--fail-on" ||
                name == "--pin");

    require(!o.image.empty() && !o.image.starts_with("-"));
    require(std::find(args.begin(), args.end(), o.image) != args.end());

    require(!(given("--realtime") && given("--fast")));
    require(o.realtime.has_value() == (given("--realtime") || given("--fast")));

    if (o.duration) require(*o.duration >= 1 && *o.duration <= tw::seconds(1'000'000'000));

    const auto& b = o.board;
    require(b.rtc_hours < 24 && b.rtc_minutes < 60 && b.rtc_seconds < 60);
    if (!b.rtc_present) require(b.rtc_hours == 0 && b.rtc_minutes == 0 && b.rtc_seconds == 0 && !b.rtc_halted);
    std::set<unsigned> addresses;
    const auto kinds = tw::i2c_device_kinds();
    for (const auto& d : b.devices) {
        require(d.address >= 0x08 && d.address <= 0x77);
        require(addresses.insert(d.address).second);
        require(!(b.rtc_present && d.address == tw::kTickwellBoard.clock_chip.address));
        require(std::find(kinds.begin(), kinds.end(), d.kind) != kinds.end());
    }

    require(!o.gdb_wait || o.gdb_port.has_value());
    require(given("--coverage") == !o.coverage.empty());
    require(given("--vcd") == !o.vcd.empty());
    require(given("--backup-file") == !o.backup_file.empty());
    require(given("--console-input") == !o.console_input.empty());
    if (o.console_input.empty()) require(o.console_input_at == 0 && o.console_input_gap == 0);
    if (o.vcd.empty()) require(o.vcd_window.from == 0 && o.vcd_window.until == tw::kNever && o.vcd_timers.empty());
    for (const auto& name : o.vcd_timers) {
        const auto* block = tw::kTickwellBoard.chip->block(name);
        require(block && block->model == tw::Model::Timer);
    }
    require(o.vcd_window.until == tw::kNever || o.vcd_window.until > o.vcd_window.from);
    if (o.duration) require(o.vcd_window.from < *o.duration);

    for (const auto& [text, fault] : o.faults) require(tw::parse_fault(text) == fault);

    // Each driven pin is a pin of a port the chip has, at a whole board
    // time; the waveform's pins are the chip's, off the bus, and only with --vcd.
    std::size_t driven = 0;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "--pin") {
            if (kTakesValue.contains(args[i])) ++i;
            continue;
        }
        const tw::PinDrive parsed = tw::parse_pin_drive(args[++i]);
        require(driven < b.pins.size());
        const tw::PinDrive& kept = b.pins[driven++];
        require(kept.pin.port == parsed.pin.port && kept.pin.number == parsed.pin.number &&
                kept.level == parsed.level && kept.at == parsed.at);
    }
    require(driven == b.pins.size());
    const auto on_chip = [](tw::Pin pin) {
        return pin.number < 16 && tw::kTickwellBoard.chip->block(std::string("GPIO") + pin.port) != nullptr;
    };
    for (const auto& d : b.pins) require(on_chip(d.pin) && d.at <= tw::seconds(1'000'000'000));
    if (o.vcd.empty()) require(o.vcd_pins.empty());
    for (const tw::Pin pin : o.vcd_pins)
        require(on_chip(pin) && !(pin.port == 'B' && pin.number >= 6 && pin.number <= 9));

    // Every number accepted is in the one grammar: no space, sign, exponent
    // or base the option does not take.
    for (const auto& [option, value] : numeric_values(args)) require(value_shape(option, value));

    // Checks: their patterns compile, and --timeout and --junit come only with a check.
    for (const auto* patterns : {&o.expect, &o.fail_on})
        for (const auto& p : *patterns) {
            try {
                (void)tw::ConsolePattern(p, "pattern");
            } catch (const tw::ScenarioError&) {
                require(false);  // the parser let through a pattern that does not compile
            }
        }
    const bool checks = !o.expect.empty() || !o.fail_on.empty() || !o.scenario.empty();
    require(given("--scenario") == !o.scenario.empty());
    require(given("--junit") == !o.junit.empty());
    if (!checks) require(!o.timeout && o.junit.empty());
    if (o.timeout) require(*o.timeout > 0);

    // No output overwrites the image or the other output; a device may serve twice.
    const auto device = [](const std::string& name) {
        struct stat st {};
        return ::stat(name.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
    };
    for (const std::string* output : {&o.vcd, &o.coverage, &o.junit, &o.backup_file})
        if (!output->empty()) require(*output != o.image || device(o.image));
    if (!o.vcd.empty()) require(o.vcd != o.coverage || device(o.vcd));
    if (!o.junit.empty()) require((o.junit != o.vcd && o.junit != o.coverage) || device(o.junit));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto args = split_on_nul(std::string_view(reinterpret_cast<const char*>(data), size));
    tw::Options options;
    try {
        options = tw::parse_options(args);
    } catch (const tw::UsageError& e) {
        require(!e.message.empty());
        return 0;
    }
    if (options.help) {
        require(std::find(args.begin(), args.end(), "--help") != args.end() ||
                std::find(args.begin(), args.end(), "-h") != args.end());
        return 0;
    }
    check_accepted(options, args);
    return 0;
}
