/*
 * Turns a YAML text into a list of checked steps, plays the list against a simulated board and
 * reports the outcome as a verdict and JUnit XML. parse_scenario reads through a Reader, whose
 * errors carry a file position, and the ScenarioRunner constructor then tests the steps against
 * the board. After that look() drives: it takes in new console bytes, checks the fail texts, and
 * moves on through as many steps as pass at one board time. The console methods share text_,
 * times_ and two search offsets, which must shift together. A verdict, once set, stops further
 * looks.
 */
#include "board/scenario.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <iomanip>

#include "board/board.h"
#include "board/faults.h"
#include "bus/ds1307.h"
#include "core/diagnostics.h"
#include "core/format.h"
#include "time/number_text.h"
#include "trace/i2c_trace.h"

namespace tw {

namespace {

// Applies when the file has no top-level timeout; a timeout inside a waiting step overrides either
// one.
constexpr Cycles kDefaultTimeout = seconds(10);

// Converts YAML nodes to plain values. A node of the wrong form ends in fail(), so callers never
// get a substitute value and need no check of their own.
struct Reader {
    std::string name;

    std::string where(const YAML::Node& node) const {
        // yaml-cpp counts lines and columns from 0, while editors count from 1: mark 4, 2 is shown
        // as 5:3.
        const auto mark = node.Mark();
        return name + ":" + std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1);
    }
    [[noreturn]] void fail(const YAML::Node& node, const std::string& what) const {
        throw ScenarioError(where(node) + ": " + what);
    }
    std::string scalar(const YAML::Node& node, const std::string& what) const {
        if (!node.IsScalar()) fail(node, what + " wants a text");
        return node.Scalar();
    }
    Cycles time(const YAML::Node& node, const std::string& what) const {
        const std::string text = scalar(node, what);
        // A number without a unit is refused here, so a scenario can't leave open whether 500
        // means milliseconds or seconds.
        const ParsedTime t = parse_time(text, BareNumber::Refused);
        if (t.problem == ParsedTime::Problem::Syntax)
            fail(node, "'" + what + "' wants a time such as 1.5s, 250ms or 40us, not '" + text + "'");
        if (!t.ok()) fail(node, "'" + what + "' '" + text + "' " + std::string(time_problem_text(t.problem)));
        return t.cycles();
    }
    std::uint64_t number(const YAML::Node& node, const std::string& what, std::uint64_t max) const {
        const std::string text = scalar(node, what);
        std::uint64_t value = 0;
        std::size_t used = 0;
        try {
            // The leading digit is tested first because stoull would also take blanks and a sign,
            // and would wrap "-1" to a huge value. Base 0 lets the text choose its base, so "0x10"
            // gives 16.
            if (!text.empty() && text[0] >= '0' && text[0] <= '9') value = std::stoull(text, &used, 0);
        } catch (const std::exception&) {
            // A value too large for 64 bits makes stoull throw; used = 0 sends it to the same
            // message as text that is no number.
            used = 0;
        }
        // used must cover the whole text, which refuses "12ab": stoull stops after 2 of its 4
        // characters.
        if (used == 0 || used != text.size() || value > max)
            fail(node, what + " wants a whole number from 0 to " + std::to_string(max) + " (decimal or 0x hex), not '" +
                           text + "'");
        return value;
    }
    ConsolePattern pattern(const YAML::Node& node, const std::string& what) const {
        const std::string text = scalar(node, what);
        try {
            // The pattern's own error knows no file position, so it is caught and thrown again
            // through fail(), which puts the node's position in front.
            return ConsolePattern(text, what);
        } catch (const ScenarioError& e) {
            fail(node, e.what());
        }
    }
    // The keys a mapping may have, each named in the message.
    void only(const YAML::Node& map, std::initializer_list<std::string_view> keys, const std::string& step) const {
        // Refuses a misspelt key such as "timeuot", which would otherwise go unnoticed and leave
        // the default in force.
        for (const auto& entry : map) {
            const std::string key = entry.first.Scalar();
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
                std::string known;
                for (const auto k : keys) known += (known.empty() ? "" : ", ") + std::string(k);
                fail(entry.first, step + " has no setting '" + key + "' (it takes " + known + ")");
            }
        }
    }
};

// Steps that need parts of the board it does not have yet.
constexpr std::string_view kNotYet[][2] = {
    {"write-serial", "the USART receiver"},
};

// "PA0=1": a pin and a level 0 or 1 (with @T only where `timed`).
PinDrive pin_level(const Reader& r, const YAML::Node& node, const std::string& step, bool timed) {
    const std::string text = r.scalar(node, step);
    PinDrive drive;
    try {
        drive = parse_pin_drive(text);
    } catch (const PinSyntaxError& e) {
        r.fail(node, step + " '" + text + "': " + e.what());
    }
    // An untimed step compares a level at the moment it is looked at, so neither a released pin
    // nor a start time has a meaning for it. The '@' is looked for in the text itself, which also
    // catches a time of 0 that the parsed drive might not reveal.
    if (!timed && (drive.level == PinLevel::Released || text.find('@') != std::string::npos))
        r.fail(node, step + " wants a pin and a level 0 or 1 (PC13=1), not '" + text + "'");
    return drive;
}

// Builds one step from a mapping with a single key, the step's name. Only the fields that its kind
// uses are filled in; text also serves as the label in reports and messages. What depends on the
// board, such as whether a symbol exists, is left to the ScenarioRunner constructor.
ScenarioStep parse_step(const Reader& r, const YAML::Node& item, Cycles default_timeout) {
    // Two names in one list item would have no certain order, so exactly one is accepted.
    if (!item.IsMap() || item.size() != 1) r.fail(item, "a step is one name with its value, such as 'delay: 500ms'");
    const auto entry = *item.begin();
    const YAML::Node& key = entry.first;
    const YAML::Node& value = entry.second;
    const std::string name = key.Scalar();
    ScenarioStep step{};
    step.where = r.where(key);
    // Set before the kinds are told apart, so a waiting step without its own timeout keeps it. A
    // delay overwrites it, and steps that pass or fail at their first look never reach the
    // timeout.
    step.duration = default_timeout;
    // Gives an undefined node for a value that is no mapping, so the short form (wait-serial:
    // "text") and the long form with settings can share the lines below. Indexing a const node
    // does not add the key.
    const auto setting = [&](const char* field) -> YAML::Node {
        return value.IsMap() ? value[field] : YAML::Node(YAML::NodeType::Undefined);
    };
    if (name == "wait-serial") {
        step.kind = ScenarioStep::Kind::WaitSerial;
        // In the short form the value itself is the pattern; in the long form it is one of the
        // settings.
        const YAML::Node pattern = value.IsMap() ? setting("pattern") : value;
        if (value.IsMap()) r.only(value, {"pattern", "timeout"}, name);
        if (!pattern) r.fail(value, "wait-serial wants a pattern");
        step.text = r.scalar(pattern, "wait-serial's pattern");
        step.pattern = r.pattern(pattern, "wait-serial's pattern");
        if (setting("timeout")) step.duration = r.time(setting("timeout"), "timeout");
    } else if (name == "expect-i2c") {
        step.kind = ScenarioStep::Kind::ExpectI2c;
        const YAML::Node transaction = value.IsMap() ? setting("transaction") : value;
        if (value.IsMap()) r.only(value, {"transaction", "timeout"}, name);
        if (!transaction) r.fail(value, "expect-i2c wants a transaction as --trace-i2c prints it");
        // Kept as plain text, not parsed: transaction_seen() compares it character by character
        // with the trace, so spacing and letter case count.
        step.text = r.scalar(transaction, "expect-i2c's transaction");
        if (setting("timeout")) step.duration = r.time(setting("timeout"), "timeout");
    } else if (name == "delay") {
        step.kind = ScenarioStep::Kind::Delay;
        step.duration = r.time(value, "delay");
    } else if (name == "set-rtc") {
        step.kind = ScenarioStep::Kind::SetRtc;
        step.text = r.scalar(value, "set-rtc");
        unsigned h = 0, m = 0, s = 0;
        char c1 = 0, c2 = 0, extra = 0;
        std::istringstream in(step.text);
        // The stream alone would let through "12: 34:56" or "+1:02:03", as it skips blanks and
        // takes signs; the character check refuses them. Reading one more character finds anything
        // left after the seconds, as in "12:34:56:7". Single digits are accepted, so "1:2:3" is
        // 01:02:03.
        if (!(in >> h >> c1 >> m >> c2 >> s) || c1 != ':' || c2 != ':' || (in >> extra) || h > 23 || m > 59 || s > 59 ||
            step.text.find_first_not_of("0123456789:") != std::string::npos)
            r.fail(value, "set-rtc wants HH:MM:SS with hours 0-23, minutes and seconds 0-59, not '" + step.text + "'");
        step.hours = h, step.minutes = m, step.seconds = s;
    } else if (name == "fault") {
        step.kind = ScenarioStep::Kind::Fault;
        step.text = r.scalar(value, "fault");
        try {
            // Parsed now so that a syntax error stops the load with its position, not the run
            // halfway through.
            step.fault = parse_fault(step.text);
        } catch (const FaultSyntaxError& e) {
            r.fail(value, "fault '" + step.text + "': " + e.what());
        }
    } else if (name == "expect-memory") {
        step.kind = ScenarioStep::Kind::ExpectMemory;
        if (!value.IsMap()) r.fail(value, "expect-memory wants {symbol: NAME or address: N, bytes: [...] or value: N}");
        r.only(value, {"symbol", "address", "bytes", "value", "size"}, name);
        // Equal means both given or neither given; both are refused, since exactly one must say
        // where to look.
        if (setting("symbol").IsDefined() == setting("address").IsDefined())
            r.fail(value, "expect-memory wants one of symbol and address");
        if (setting("symbol")) step.text = r.scalar(setting("symbol"), "symbol");
        if (setting("address")) {
            step.address = static_cast<std::uint32_t>(r.number(setting("address"), "address", 0xFFFFFFFF));
            // The address takes the place of a symbol name in messages; the runner tells the two
            // apart by whether address is set, not by text.
            step.text = hex(*step.address);
        }
        if (setting("bytes").IsDefined() == setting("value").IsDefined())
            r.fail(value, "expect-memory wants one of bytes and value");
        if (const YAML::Node bytes = setting("bytes")) {
            if (!bytes.IsSequence() || bytes.size() == 0 || bytes.size() > 4096)
                r.fail(bytes, "bytes wants a list of 1 to 4096 byte values");
            // Each element is limited to 0xFF before the cast, so the cast never cuts off bits.
            for (const auto& b : bytes) step.bytes.push_back(static_cast<std::uint8_t>(r.number(b, "a byte", 0xFF)));
        } else {
            const std::uint64_t size = setting("size") ? r.number(setting("size"), "size", 4) : 4;
            if (size != 1 && size != 2 && size != 4) r.fail(setting("size"), "size is 1, 2 or 4 bytes");
            // The largest value that fits in size bytes: 255 for size 1, 65535 for size 2. The 1
            // is 64 bits wide because size 4 shifts it by 32.
            const std::uint64_t v = r.number(setting("value"), "value", (std::uint64_t{1} << (8 * size)) - 1);
            // Stores the lowest byte first, as a little-endian core holds it in memory: 0x12345678
            // with size 4 becomes 78 56 34 12.
            for (std::uint64_t i = 0; i < size; ++i) step.bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    } else if (name == "snapshot") {
        step.kind = ScenarioStep::Kind::Snapshot;
        step.text = r.scalar(value, "snapshot");
    } else if (name == "set-pin") {
        step.kind = ScenarioStep::Kind::SetPin;
        step.pin = pin_level(r, value, name, true);
        step.text = value.Scalar();
    } else if (name == "expect-pin") {
        step.kind = ScenarioStep::Kind::ExpectPin;
        step.pin = pin_level(r, value, name, false);
        step.text = value.Scalar();
    } else if (name == "wait-pin") {
        step.kind = ScenarioStep::Kind::WaitPin;
        const YAML::Node pin = value.IsMap() ? setting("pin") : value;
        if (value.IsMap()) r.only(value, {"pin", "timeout"}, name);
        if (!pin) r.fail(value, "wait-pin wants a pin and a level (PC13=1)");
        step.pin = pin_level(r, pin, name, false);
        step.text = pin.Scalar();
        if (setting("timeout")) step.duration = r.time(setting("timeout"), "timeout");
    } else {
        // Reached when no known step has the name. Names listed in kNotYet get a message that says
        // what the board lacks, instead of being called unknown.
        for (const auto& [step_name, needs] : kNotYet)
            if (name == step_name)
                r.fail(key, name + " needs " + std::string(needs) + ", which the emulated board does not model yet");
        r.fail(key, "no step named '" + name +
                        "' (steps: wait-serial, expect-i2c, delay, set-rtc, fault, expect-memory, snapshot, "
                        "set-pin, expect-pin, wait-pin)");
    }
    return step;
}

// The label of a step in results and messages. It uses text as written in the scenario, so a
// reader can search the file for it.
std::string step_name(const ScenarioStep& step) {
    switch (step.kind) {
        case ScenarioStep::Kind::WaitSerial: return "wait-serial '" + step.text + "'";
        case ScenarioStep::Kind::ExpectI2c: return "expect-i2c '" + step.text + "'";
        case ScenarioStep::Kind::Delay: return "delay";
        case ScenarioStep::Kind::SetRtc: return "set-rtc " + step.text;
        case ScenarioStep::Kind::Fault: return "fault " + step.text;
        case ScenarioStep::Kind::ExpectMemory: return "expect-memory " + step.text;
        case ScenarioStep::Kind::Snapshot: return "snapshot " + step.text;
        case ScenarioStep::Kind::SetPin: return "set-pin " + step.text;
        case ScenarioStep::Kind::ExpectPin: return "expect-pin " + step.text;
        case ScenarioStep::Kind::WaitPin: return "wait-pin " + step.text;
    }
    return "?";
}

// Dividing by the core clock turns cycles into seconds; six decimals give a resolution of one
// microsecond.
std::string seconds_text(Cycles t) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(6) << static_cast<double>(t) / static_cast<double>(kCoreHz) << " s";
    return out.str();
}

// Bytes 0, 13 and 3 give "00 0d 03". Each byte is widened to unsigned, or the stream would print
// it as a character, and the width is set again for each because a stream forgets it after one
// output.
std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
    std::ostringstream out;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        out << (i ? " " : "") << std::hex << std::setw(2) << std::setfill('0') << unsigned{bytes[i]};
    return out.str();
}

}  // namespace

// Parses in an order that matters: the top-level timeout is read before the steps, so it applies
// to them wherever it stands in the file. The first error ends the parse, and no partly filled
// scenario is returned.
Scenario parse_scenario(std::string_view yaml, const std::string& name) {
    const Reader r{name};
    YAML::Node root;
    try {
        root = YAML::Load(std::string(yaml));
    } catch (const YAML::Exception& e) {
        // A YAML syntax error comes without a node, so the position is built from the exception's
        // own mark, again counted from 1.
        throw ScenarioError(name + ":" + std::to_string(e.mark.line + 1) + ":" + std::to_string(e.mark.column + 1) +
                            ": " + e.msg);
    }
    // An empty file loads as a null node and is refused here too.
    if (!root.IsMap())
        throw ScenarioError(name + ":1:1: a scenario is a mapping with 'steps' (and 'timeout', 'fail-on')");
    r.only(root, {"steps", "timeout", "fail-on"}, "a scenario");
    const Cycles timeout = root["timeout"] ? r.time(root["timeout"], "timeout") : kDefaultTimeout;
    Scenario scenario;
    if (const YAML::Node fails = root["fail-on"]) {
        if (!fails.IsSequence()) r.fail(fails, "fail-on wants a list of patterns");
        for (const auto& f : fails)
            scenario.fail_on.push_back(
                {r.scalar(f, "a fail-on pattern"), r.pattern(f, "a fail-on pattern"), r.where(f)});
    }
    const YAML::Node steps = root["steps"];
    if (!steps || !steps.IsSequence() || steps.size() == 0)
        throw ScenarioError(name + ":1:1: a scenario wants 'steps', a list of at least one step");
    for (const auto& item : steps) scenario.steps.push_back(parse_step(r, item, timeout));
    return scenario;
}

Scenario load_scenario(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(path + ": cannot read the scenario file");
    std::ostringstream text;
    text << in.rdbuf();
    // Bounds what the YAML parser is given; exactly 1 MiB still passes.
    if (text.str().size() > (std::size_t{1} << 20)) throw ScenarioError(path + ": a scenario file is at most 1 MiB");
    return parse_scenario(text.str(), path);
}

// Compiles the pattern once. Copies of the object share the compiled expression through re_, so
// steps and fail patterns can be copied without compiling again.
ConsolePattern::ConsolePattern(const std::string& text, const std::string& what) : text_(text) {
    RE2::Options options;
    // Latin-1 makes one byte one character, so console bytes that are not valid UTF-8 can still be
    // matched and offsets count bytes, as times_ needs.
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(text, options);
    if (!re->ok()) throw ScenarioError(what + " '" + text + "' is not a regular expression: " + re->error());
    // Refuses patterns such as "a*", which need no console output at all to match.
    if (RE2::FullMatch("", *re))
        throw ScenarioError(what + " '" + text + "' matches an empty text: it would be met at once");
    re_ = std::move(re);
}

std::optional<std::pair<std::size_t, std::size_t>> ConsolePattern::find(std::string_view text, std::size_t from,
                                                                        std::size_t to) const {
    // A default-made pattern has no expression, and an empty range has nothing to search; both
    // count as no match.
    if (!re_ || from >= to) return std::nullopt;
    re2::StringPiece match;
    // The text is cut at `to` but not at `from`, which is passed separately, so the offsets
    // returned count from the start of text and can index times_ directly.
    const re2::StringPiece all(text.data(), to);
    if (!re_->Match(all, from, to, RE2::UNANCHORED, &match, 1)) return std::nullopt;
    const auto start = static_cast<std::size_t>(match.data() - text.data());
    return std::pair{start, start + match.size()};
}

// Makes the same kind of step as a wait-serial in a file, with the option standing in for the file
// position in messages.
ScenarioStep expect_step(const std::string& regex, const std::string& option) {
    ScenarioStep step{};
    step.kind = ScenarioStep::Kind::WaitSerial;
    step.where = option;
    step.text = regex;
    step.duration = kNever;  // the run's own end bounds it
    step.pattern = ConsolePattern(regex, option);
    return step;
}

FailPattern fail_pattern(const std::string& regex, const std::string& option) {
    return {regex, ConsolePattern(regex, option), option};
}

// Finds steps the board can't carry out before any time is spent on the run. The board must
// outlive the runner, which keeps a reference to it and uses it in the destructor. The checks come
// before the bus observer is added, so a step refused here leaves nothing to remove.
ScenarioRunner::ScenarioRunner(Board& board, Scenario scenario, std::ostream& report)
    : board_(board), scenario_(std::move(scenario)), report_(report) {
    for (const auto& step : scenario_.steps) {
        if (step.kind == ScenarioStep::Kind::SetRtc && !board_.rtc())
            throw ScenarioError(step.where + ": set-rtc: the board has no clock chip");
        if (step.kind == ScenarioStep::Kind::ExpectMemory && !step.address && !board_.find_symbol(step.text))
            throw ScenarioError(step.where + ": expect-memory: the image has no symbol '" + step.text + "'");
        const bool pin_step = step.kind == ScenarioStep::Kind::SetPin || step.kind == ScenarioStep::Kind::ExpectPin ||
                              step.kind == ScenarioStep::Kind::WaitPin;
        if (pin_step) {
            try {
                // These calls are made for the error they throw on a pin that can't be used;
                // driving a pin has its own test, while reading one needs just its port.
                if (step.kind == ScenarioStep::Kind::SetPin)
                    board_.check_drivable(step.pin.pin);
                else
                    board_.pin_port(step.pin.pin);
            } catch (const SimError& e) {
                throw ScenarioError(step.where + ": " + step_name(step) + ": " + e.what());
            }
        }
        // One result for each step in the same order, so step_ indexes both results_ and the
        // scenario's steps.
        results_.push_back({step_name(step), step.where, std::nullopt, {}});
    }
    trace_ = std::make_unique<I2cTrace>(trace_text_);
    trace_handle_ = board_.i2c_bus().add_observer(trace_->observer());
    // Console output from before the runner existed is skipped: reading starts at the byte that
    // comes next.
    text_first_ = board_.console().total();
    start_step();
}

// Both callbacks point into this object, so they are taken off before its members go away.
ScenarioRunner::~ScenarioRunner() {
    stop_watching_pin();
    board_.i2c_bus().remove_observer(trace_handle_);
}

// Prepares the step that step_ points to, or, past the last one, leaves no deadline. The pin watch
// is dropped first, so a time noted for an earlier wait-pin can't satisfy this one. The step's
// time counts from the present board time, not from when the previous step's condition was met: a
// text sent at 12 ms but seen at 15 ms starts the next delay at 15 ms.
void ScenarioRunner::start_step() {
    stop_watching_pin();
    step_started_ = board_.time().now();
    deadline_ = kNever;
    if (step_ < scenario_.steps.size()) {
        const ScenarioStep& step = scenario_.steps[step_];
        // kNever is passed on unchanged, as adding the start time would turn "no limit" into some
        // other number.
        deadline_ = step.duration == kNever ? kNever : step_started_ + step.duration;
        if (step.kind == ScenarioStep::Kind::WaitPin) watch_pin(step);
    }
}

void ScenarioRunner::watch_pin(const ScenarioStep& step) {
    const Pin pin = step.pin.pin;
    const bool wanted = step.pin.level == PinLevel::High;
    // Looks at the level before connecting, since a pin that already has it may never change
    // again. In that case nothing is connected and watched_port_ stays null.
    if (board_.pin_level(pin) == wanted) {
        pin_met_at_ = board_.time().now();
        return;
    }
    watched_port_ = &board_.pin_port(pin);
    // Runs while the board does, between looks, so a pulse shorter than the look interval is still
    // caught. `changed` has one bit for each pin of the port: for PC13, bit 13 is tested. The
    // first time is kept and later changes don't move it.
    pin_handle_ = watched_port_->input_changed().connect([this, pin, wanted](std::uint16_t changed) {
        if (!pin_met_at_ && ((changed >> pin.number) & 1u) && watched_port_->input_level(pin.number) == wanted)
            pin_met_at_ = board_.time().now();
    });
}

// May be called at any time, also twice: a null watched_port_ means there is nothing to
// disconnect.
void ScenarioRunner::stop_watching_pin() {
    if (watched_port_) watched_port_->input_changed().disconnect(pin_handle_);
    watched_port_ = nullptr;
    pin_met_at_.reset();
}

Cycles ScenarioRunner::next_look() const {
    const Cycles now = board_.time().now();
    // Stops at the deadline when it is nearer than the usual interval. A delay of 12 ms from 0 is
    // looked at by 5, 10 and 12 ms, so it does not run on to 15.
    return std::min(deadline_, now + kLookEvery);
}

// Copies console bytes not yet seen into text_ and times_, which stay equal in length: times_[i]
// is the board time of text_[i]. Positions are counted over the whole run, with text_first_ as
// that of text_[0].
void ScenarioRunner::take_console() {
    const auto& log = board_.console();
    const auto& kept = log.bytes();
    const std::uint64_t have = text_first_ + text_.size();
    if (log.total() <= have) return;
    const std::uint64_t first_kept = log.dropped();
    if (first_kept > have) {  // more came than the board keeps: look at what is kept
        text_.clear(), times_.clear();
        // With a gap in the text, a match across it would be false, so both searches begin again
        // at the first byte kept.
        text_first_ = first_kept, search_from_ = fail_from_ = 0;
    }
    // Turns the run-wide position of the next byte into an index in kept. With text_first_ 1000,
    // 200 bytes held and 900 dropped by the board, it starts at 300. The sum is worked out again
    // because the reset above may have changed it.
    for (std::uint64_t i = text_first_ + text_.size() - first_kept; i < kept.size(); ++i) {
        text_.push_back(static_cast<char>(kept[i].byte));
        times_.push_back(kept[i].time);
    }
    // Keep what is still looked at, and a little before it for the report.
    const std::size_t keep_from = std::min(search_from_, fail_from_);
    // Trims in large pieces, so bytes aren't moved at each look. With both offsets at 70000, 65904
    // bytes go and the offsets become 4096. text_first_ rises by the same amount, which keeps
    // run-wide positions right.
    if (keep_from > (std::size_t{1} << 16)) {
        const std::size_t drop = keep_from - 4096;
        text_.erase(0, drop), times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(drop));
        text_first_ += drop, search_from_ -= drop, fail_from_ -= drop;
    }
}

// Searches from the end of the last match, not from the start of the step, so text that came
// during a delay still satisfies the wait-serial after it. Two equal steps need two occurrences.
bool ScenarioRunner::console_matches(const ConsolePattern& pattern, Cycles& at) {
    const auto m = pattern.find(text_, search_from_, looked_to());
    if (!m) return false;
    // The step counts as met when the last byte of the match came, which may be earlier than this
    // look and even earlier than the step's start.
    at = times_[m->second - 1];
    search_from_ = m->second;
    return true;
}

// Checks the lines not yet searched against each fail pattern; the first pattern in the list that
// matches gives the verdict. It has its own offset, so it neither disturbs nor follows the
// wait-serial search.
bool ScenarioRunner::fail_text_seen() {
    for (const auto& f : scenario_.fail_on) {
        if (const auto m = f.pattern.find(text_, fail_from_, looked_to())) {
            fail(State::FailText, "fail text " + f.where + " '" + f.text + "' on the console at " +
                                      seconds_text(times_[m->second - 1]) + ": '" +
                                      printable(text_.substr(m->first, m->second - m->first)) + "'");
            return true;
        }
    }
    // What was looked at holds none; a match may span the lines to come.
    const auto nl = looked_to() == 0 ? std::string::npos : text_.rfind('\n', looked_to() - 1);
    // Moves on even when there are no fail patterns; otherwise take_console(), which keeps text
    // from the lower offset, could never trim.
    if (nl != std::string::npos && nl + 1 > fail_from_) fail_from_ = nl + 1;
    return false;
}

// Reads trace lines in order and uses up each one, matching or not, so a transaction passed over
// here can't satisfy a later step. The text after the first ": " must equal the wanted one in
// full.
bool ScenarioRunner::transaction_seen(const std::string& text) {
    const std::string all = trace_text_.str();
    while (trace_read_ < all.size()) {
        const auto nl = all.find('\n', trace_read_);
        // A line without its end is left unread until a later look finds it complete.
        if (nl == std::string::npos) break;
        const std::string line = all.substr(trace_read_, nl - trace_read_);
        trace_read_ = nl + 1;
        const auto colon = line.find(": ");
        if (colon != std::string::npos && line.substr(colon + 2) == text) return true;
    }
    return false;
}

// Sets the verdict that ends the run. Callers in look() return right after it, so step_ still
// points at the step concerned.
void ScenarioRunner::fail(State state, const std::string& message) {
    verdict_ = {state, message};
    // A fail text is its own case; the step under way is left not reached.
    if (state != State::FailText && step_ < results_.size()) results_[step_].failure = message;
}

std::string ScenarioRunner::last_lines() const {
    // Uses the last 400 bytes held, including an unfinished line that the matching would not look
    // at yet.
    std::string tail = text_.substr(text_.size() > 400 ? text_.size() - 400 : 0);
    std::string out;
    // If the text was cut, its first line is probably a fragment, so output starts after the first
    // line end. Text that was not cut, or a tail without a line end, is shown from its beginning.
    std::size_t start = tail.find('\n') == std::string::npos || text_.size() <= 400 ? 0 : tail.find('\n') + 1;
    for (std::size_t i = start; i < tail.size(); ++i)
        if (tail[i] != '\r') out += tail[i] == '\n' ? std::string(" | ") : std::string(1, tail[i]);
    while (out.ends_with(" | ")) out.resize(out.size() - 3);
    return printable(out);
}

// Judges the steps against the board's present state. The board does not run during a look, so now
// stays the same while several steps may pass in turn: a set-pin followed by a snapshot takes one
// look. It returns when a step has to wait, when something fails or when the steps run out.
const ScenarioRunner::Verdict& ScenarioRunner::look() {
    if (verdict_.state != State::Running) return verdict_;
    take_console();
    const Cycles now = board_.time().now();
    while (step_ < scenario_.steps.size()) {
        // Comes before the step, so a fail text already on the console wins over a step that would
        // pass at the same look.
        if (fail_text_seen()) return verdict_;
        const ScenarioStep& step = scenario_.steps[step_];
        Cycles done = now;
        bool passed = false;
        switch (step.kind) {
            case ScenarioStep::Kind::WaitSerial: passed = console_matches(step.pattern, done); break;
            case ScenarioStep::Kind::ExpectI2c: passed = transaction_seen(step.text); break;
            case ScenarioStep::Kind::Delay: passed = now >= deadline_; break;
            case ScenarioStep::Kind::SetRtc: {
                // Packs two decimal digits into one byte: 34 gives 3 << 4 | 4, which is 0x34.
                const auto bcd = [](unsigned v) { return static_cast<std::uint8_t>(v / 10 << 4 | v % 10); };
                // In the DS1307's register order, seconds first. The ranges checked at parsing
                // keep the values at 0x59 and 0x23 or below, so the chip's control bits in the
                // seconds and hours registers stay clear.
                const std::uint8_t bytes[] = {bcd(step.seconds), bcd(step.minutes), bcd(step.hours)};
                board_.rtc()->set_registers(Ds1307::Seconds, bytes);
                passed = true;
                break;
            }
            case ScenarioStep::Kind::Fault: {
                // Works on a copy, as the step's times are relative. A fault starting 100 ms after
                // a step reached at 2 s gets 2.1 s; an end of kNever stays open.
                ScriptedFault fault = step.fault;
                fault.from += now;
                if (fault.to != kNever) fault.to += now;
                try {
                    board_.faults().add(fault);
                } catch (const FaultError& e) {
                    fail(State::CheckFailed, step.where + ": fault '" + step.text + "': " + e.what());
                    return verdict_;
                }
                passed = true;
                break;
            }
            case ScenarioStep::Kind::ExpectMemory: {
                // The symbol can be dereferenced because the constructor refused names the image
                // does not have.
                const std::uint32_t address = step.address ? *step.address : *board_.find_symbol(step.text);
                std::vector<std::uint8_t> got;
                try {
                    got = board_.cpu().peek_memory(address, step.bytes.size());
                } catch (const SimError& e) {
                    fail(State::CheckFailed, step.where + ": expect-memory " + step.text + ": " + e.what());
                    return verdict_;
                }
                // Compared once, with no waiting: if the value needs time to appear, a delay or a
                // waiting step must come before it.
                if (got != step.bytes) {
                    fail(State::CheckFailed, step.where + ": expect-memory " + step.text + " at " + seconds_text(now) +
                                                 ": holds " + hex_bytes(got) + ", expected " + hex_bytes(step.bytes));
                    return verdict_;
                }
                passed = true;
                break;
            }
            case ScenarioStep::Kind::SetPin: {
                PinDrive drive = step.pin;
                // The drive's own time is an offset from the step, so "PA0=0@10ms" takes effect 10
                // ms after now.
                drive.at += now;
                board_.drive_pin(drive);
                passed = true;
                break;
            }
            case ScenarioStep::Kind::ExpectPin: {
                const bool high = board_.pin_level(step.pin.pin);
                if (high != (step.pin.level == PinLevel::High)) {
                    fail(State::CheckFailed, step.where + ": expect-pin " + step.text + " at " + seconds_text(now) +
                                                 ": " + pin_name(step.pin.pin) + " is " + (high ? "1" : "0"));
                    return verdict_;
                }
                passed = true;
                break;
            }
            case ScenarioStep::Kind::WaitPin:
                passed = pin_met_at_.has_value();
                // Records when the pin took the level, not when this look noticed it. The pin may
                // have changed back since.
                if (passed) done = *pin_met_at_;
                break;
            case ScenarioStep::Kind::Snapshot: {
                // Changes nothing on the board and can't fail; the line is flushed so that it is
                // out before the run goes on.
                report_ << "tickwell-sim: snapshot '" << printable(step.text) << "' at " << seconds_text(now) << ":";
                for (const auto& [reg, name] : {std::pair{Reg::PC, "pc"},
                                                {Reg::SP, "sp"},
                                                {Reg::LR, "lr"},
                                                {Reg::XPSR, "xpsr"},
                                                {Reg::R0, "r0"},
                                                {Reg::R1, "r1"},
                                                {Reg::R2, "r2"},
                                                {Reg::R3, "r3"}})
                    report_ << ' ' << name << '=' << hex(board_.cpu().reg(reg));
                report_ << " console=" << board_.console().total() << " bytes\n" << std::flush;
                passed = true;
                break;
            }
        }
        if (!passed) {
            // Tested after the step itself, so a condition met at the very look that reaches the
            // deadline still passes.
            if (now >= deadline_) {
                fail(State::TimedOut, step.where + ": " + step_name(step) + " not met within " +
                                          seconds_text(deadline_ - step_started_) + " (at " + seconds_text(now) +
                                          "); last console lines: " + last_lines());
            }
            return verdict_;
        }
        // Stored before step_ moves on; start_step() then sets up the next step, which the loop
        // tries at once.
        results_[step_].done = done;
        ++step_;
        start_step();
    }
    // The loop is not entered once the steps have run out, or when there were none, so the fail
    // texts need this check of their own.
    if (fail_text_seen()) return verdict_;
    // With only fail texts to watch, the run goes on to its end.
    if (!scenario_.steps.empty()) verdict_ = {State::Passed, "every step passed by " + seconds_text(now)};
    return verdict_;
}

// The end of the text that may be matched, one past the last line end: for "abc\nde" it is 4, so
// "de" waits for its line end. Without a line end it is 0, which makes the searches find nothing.
std::size_t ScenarioRunner::looked_to() const {
    if (whole_text_) return text_.size();
    const auto nl = text_.rfind('\n');
    return nl == std::string::npos ? 0 : nl + 1;
}

// Gives a final verdict when the run stops for another reason. The last look may still pass the
// remaining steps. If it does not, a scenario without steps passes, because no fail text came, and
// any other fails at the step under way.
void ScenarioRunner::end_of_run(const std::string& why) {
    // Nothing more will come: the last line counts without its line end.
    whole_text_ = true;
    look();
    if (verdict_.state != State::Running) return;
    if (step_ >= scenario_.steps.size()) {
        verdict_ = {State::Passed, "no fail text by " + seconds_text(board_.time().now())};
        return;
    }
    const std::string name = step_ < scenario_.steps.size() ? step_name(scenario_.steps[step_]) : "the scenario";
    const std::string where = step_ < scenario_.steps.size() ? scenario_.steps[step_].where + ": " : "";
    fail(State::TimedOut, where + name + " not met: " + why + " at " + seconds_text(board_.time().now()) +
                              "; last console lines: " + last_lines());
}

namespace {

// Makes text fit for XML content and for attributes in double quotes. Bytes from 0x80 up become
// character references, so 0xE9 gives &#233; and the output stays plain ASCII, which is valid in
// the declared UTF-8.
std::string xml_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // char may be signed; without the cast a byte such as 0xE9 could be negative and pass for
        // a control character.
        const auto u = static_cast<unsigned char>(c);
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '\r')
            continue;  // lines end in \n
        else if (u < 0x20 && c != '\n' && c != '\t')
            out += "?";  // not allowed in XML 1.0
        else if (u >= 0x80)
            out += "&#" + std::to_string(u) + ";";  // the console's bytes as Latin-1
        else
            out += c;
    }
    return out;
}

}  // namespace

// Can be called whatever the verdict: steps without a result are written as skipped.
void ScenarioRunner::write_junit(std::ostream& out, const std::string& suite) const {
    std::size_t failures = 0;
    // A fail text is not recorded in results_, so this count leaves it out and it is added where
    // the total is written.
    for (const auto& r : results_) failures += r.failure.empty() ? 0 : 1;
    const bool fail_text = verdict_.state == State::FailText;
    // The fail patterns together make one extra test case, present even when none of them matched.
    const std::size_t cases = results_.size() + (scenario_.fail_on.empty() ? 0 : 1);
    const auto secs = [](Cycles c) {
        std::ostringstream t;
        t << std::fixed << std::setprecision(6) << static_cast<double>(c) / static_cast<double>(kCoreHz);
        return t.str();
    };
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<testsuites>\n<testsuite name=\"" << xml_escaped(suite) << "\" tests=\"" << cases << "\" failures=\""
        << failures + (fail_text ? 1 : 0) << "\" errors=\"0\" time=\"" << secs(board_.time().now()) << "\">\n";
    Cycles last = 0;
    for (const auto& r : results_) {
        // Time since the previous step was met, counted from 0 for the first. A console match can
        // be older than that: after a delay met at 500 ms, text from 300 ms gives 300 - min(300,
        // 500) = 0 instead of going below zero.
        const Cycles took = r.done ? *r.done - std::min(*r.done, last) : 0;
        if (r.done) last = *r.done;
        out << "  <testcase classname=\"" << xml_escaped(suite) << "\" name=\"" << xml_escaped(r.where + " " + r.name)
            << "\" time=\"" << secs(took) << "\"";
        // The failure is tested first, since a failed step has no done time either and would
        // otherwise be written as skipped.
        if (!r.failure.empty())
            out << ">\n    <failure message=\"" << xml_escaped(r.failure) << "\"/>\n  </testcase>\n";
        else if (!r.done)
            out << ">\n    <skipped message=\"not reached\"/>\n  </testcase>\n";
        else
            out << "/>\n";
    }
    if (!scenario_.fail_on.empty()) {
        out << "  <testcase classname=\"" << xml_escaped(suite) << "\" name=\"no fail text on the console\" time=\"0\"";
        if (fail_text)
            out << ">\n    <failure message=\"" << xml_escaped(verdict_.message) << "\"/>\n  </testcase>\n";
        else
            out << "/>\n";
    }
    out << "  <system-out>" << xml_escaped(board_.console_text()) << "</system-out>\n";
    out << "</testsuite>\n</testsuites>\n";
}

}  // namespace tw
