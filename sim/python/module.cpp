// The `tickwell` Python module's native half (`tickwell._tickwell`): the very
// board the command line runs, reached from Python. The board is configured
// through the command line's own parser, so a keyword means exactly what its
// option does; tickwell/__init__.py adds what is easier said in Python.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/faults.h"
#include "board/run_control.h"
#include "bus/ds1307.h"
#include "cli/options.h"
#include "trace/i2c_trace.h"

namespace py = pybind11;

namespace {

using namespace tw;

// Bad input from Python: a bad option value, an image that does not load,
// a fault outside the grammar, an address where nothing is mapped.
struct BoardError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Cap on the recorded bus events: 1 << 20 is 1,048,576. Once it is reached events_ keeps the
// earliest ones and takes no more, while the text trace goes on receiving each event.
constexpr std::size_t kEventsKept = std::size_t{1} << 20;

// These words are what Python finds under "kind". With no default case, a compiler can warn when
// an enumerator is added and not named here; "?" is left for a value outside the listed ones.
const char* kind_name(I2cEvent::Kind kind) {
    switch (kind) {
        case I2cEvent::Kind::Start: return "start";
        case I2cEvent::Kind::RepeatedStart: return "repeated-start";
        case I2cEvent::Kind::Address: return "address";
        case I2cEvent::Kind::Write: return "write";
        case I2cEvent::Kind::Read: return "read";
        case I2cEvent::Kind::Stop: return "stop";
    }
    return "?";
}

// The word run_for() puts under "reason". Python code compares against these strings, so changing
// one changes the interface; a new StopReason needs its own case, or it shows as "?".
const char* reason_name(StopReason reason) {
    switch (reason) {
        case StopReason::TimeReached: return "time";
        case StopReason::Breakpoint: return "breakpoint";
        case StopReason::Returned: return "returned";
        case StopReason::Parked: return "parked";
        case StopReason::Lockup: return "lockup";
        case StopReason::Halted: return "halted";
        case StopReason::Stepped: return "stepped";
        case StopReason::Watched: return "watchpoint";
        case StopReason::Fault: return "fault";
    }
    return "?";
}

struct RegName {
    const char* name;
    Reg reg;
};
// One table serves both the lookup by name and reg_names(), which lists the registers in this
// order. The message in reg_by_name() spells the names out by hand, so a register added here has
// to be added there too.
constexpr RegName kRegs[] = {
    {"r0", Reg::R0},           {"r1", Reg::R1},
    {"r2", Reg::R2},           {"r3", Reg::R3},
    {"r4", Reg::R4},           {"r5", Reg::R5},
    {"r6", Reg::R6},           {"r7", Reg::R7},
    {"r8", Reg::R8},           {"r9", Reg::R9},
    {"r10", Reg::R10},         {"r11", Reg::R11},
    {"r12", Reg::R12},         {"sp", Reg::SP},
    {"lr", Reg::LR},           {"pc", Reg::PC},
    {"xpsr", Reg::XPSR},       {"msp", Reg::MSP},
    {"psp", Reg::PSP},         {"primask", Reg::PRIMASK},
    {"basepri", Reg::BASEPRI}, {"faultmask", Reg::FAULTMASK},
    {"control", Reg::CONTROL},
};

// Exact match, lower case only: "R0" is refused, and so is "r13", which is known here only as
// "sp".
Reg reg_by_name(const std::string& name) {
    for (const auto& r : kRegs)
        if (name == r.name) return r.reg;
    throw BoardError("no register named '" + name + "' (r0-r12, sp, lr, pc, xpsr, msp, psp, primask, basepri, " +
                     "faultmask, control)");
}

WatchKind watch_kind(const std::string& kind) {
    if (kind == "write") return WatchKind::Write;
    if (kind == "read") return WatchKind::Read;
    if (kind == "access") return WatchKind::Access;
    throw BoardError("a watchpoint is 'write', 'read' or 'access', not '" + kind + "'");
}

// One board, its run control and the recorders Python reads.
class PyBoard {
public:
    // The order matters: options are parsed first, the board is built from them, the image loaded,
    // the faults added, and only then are run control and the recorders attached. Option, image
    // and fault errors caught on the way become BoardError, so Python gets no half-built board.
    explicit PyBoard(const std::vector<std::string>& args) {
        // The views borrow the characters of args, which the caller keeps alive for the whole
        // constructor call.
        std::vector<std::string_view> views(args.begin(), args.end());
        Options o;
        try {
            o = parse_options(views);
        } catch (const UsageError& e) {
            throw BoardError(e.message);
        }
        // Set before the board is built, as the options are handed over at construction. The board
        // gets a pointer to a member, so this object must stay at one address for as long as the
        // board lives.
        o.board.diagnostics = &diagnostics_;
        board_ = std::make_unique<Board>(o.board);
        try {
            board_->load(o.image);
        } catch (const ElfError& e) {
            throw BoardError(e.what());
        }
        for (const auto& [text, fault] : o.faults) add_fault(fault, text);
        control_ = std::make_unique<RunControl>(*board_);
        trace_ = std::make_unique<I2cTrace>(trace_text_);
        // The observer captures this, a second reason the object may not move. The trace is fed
        // first and without a limit; only the list for i2c_events() is capped.
        board_->i2c_bus().add_observer([this](const I2cEvent& e) {
            trace_->on_event(e);
            if (events_.size() < kEventsKept) events_.push_back(e);
        });
    }

    std::uint64_t cycles() const { return board_->time().now(); }
    // The unit of cycles(): the fixed 8 MHz board-time clock, not the rate the core happens to run
    // at.
    std::uint64_t core_hz() const { return kCoreHz; }

    py::dict run_for(std::uint64_t cycles) {
        RunResult r;
        {
            // Other Python threads may run while the board does. No Python object may be touched
            // in this scope, which is why the result is held in a plain RunResult and the dict is
            // built after the brace, once the lock is held again.
            py::gil_scoped_release unlocked;
            r = control_->run_for(cycles);
        }
        py::dict out;
        out["reason"] = reason_name(r.reason);
        out["pc"] = r.pc;
        out["detail"] = r.detail;
        out["exception"] = r.exception;
        // Both keys are absent unless a watchpoint was involved, so Python has to test for them
        // before reading.
        if (r.watch) {
            out["watch_address"] = r.watch_address;
            out["watch_value"] = r.watch_value;
        }
        return out;
    }

    // The console bytes from the `since`-th of the run on (those still kept),
    // with the board time of each: (first index, bytes, times).
    py::tuple console_since(std::uint64_t since) const {
        const auto& log = board_->console();
        const auto& kept = log.bytes();
        const std::uint64_t first_kept = log.dropped();
        // Bytes already dropped cannot be returned, so the start moves up to the first one kept.
        // With 100 dropped and 50 kept, since = 40 gives from = 100 and all 50 bytes; since = 130
        // starts at kept[30]; since = 200 gives index 100, past the end, so the result is empty
        // and from stays 200.
        const std::uint64_t from = std::max(since, first_kept);
        std::string bytes;
        std::vector<std::uint64_t> times;
        for (std::uint64_t i = from - first_kept; i < kept.size(); ++i) {
            bytes.push_back(static_cast<char>(kept[i].byte));
            times.push_back(kept[i].time);
        }
        // The console output goes out as bytes, not str, so nothing has to decode. A caller
        // polling for more passes the returned index plus the number of bytes as its next since.
        return py::make_tuple(from, py::bytes(bytes), times);
    }
    std::uint64_t console_total() const { return board_->console().total(); }
    // Bytes for the console's RX: the first from board time `at` (now, if
    // that has passed), each next `gap` cycles after the one before at the
    // soonest (0: right after it).
    void write_console(const py::bytes& data, std::uint64_t at, std::uint64_t gap) {
        // A copy of the Python bytes; the span below points into it, and it lives until send() has
        // returned.
        const std::string bytes = data;
        board_->console_input().send(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), at,
                                     gap);
    }

    // Builds a new list on each call, with keys that depend on the kind: start, repeated-start and
    // stop have only kind and time, address adds address, read and ack, and write and read add
    // byte and ack.
    std::vector<py::dict> i2c_events() const {
        std::vector<py::dict> out;
        out.reserve(events_.size());
        for (const auto& e : events_) {
            // A fresh dict for each event: py::dict is a reference to a Python object, so one
            // declared outside the loop would make all entries the same dict.
            py::dict d;
            d["kind"] = kind_name(e.kind);
            d["time"] = e.time;
            if (e.kind == I2cEvent::Kind::Address) {
                d["address"] = e.address;
                d["read"] = e.read;
            }
            if (e.kind == I2cEvent::Kind::Write || e.kind == I2cEvent::Kind::Read) d["byte"] = e.byte;
            if (e.kind == I2cEvent::Kind::Address || e.kind == I2cEvent::Kind::Write || e.kind == I2cEvent::Kind::Read)
                d["ack"] = e.ack;
            out.push_back(std::move(d));
        }
        return out;
    }
    // The bus traffic as --trace-i2c prints it, one line a finished transaction.
    std::string i2c_trace() const { return trace_text_.str(); }
    std::string diagnostics() const { return diagnostics_.str(); }

    std::uint32_t symbol(const std::string& name) const {
        const auto found = board_->find_symbol(name);
        // Tests whether the symbol was found, not its value, so a symbol at address 0 is still
        // returned.
        if (!found) throw BoardError("the image has no symbol '" + name + "'");
        return *found;
    }
    py::bytes peek(std::uint32_t address, std::size_t size) const {
        try {
            const auto bytes = control_->peek(address, size);
            // py::bytes copies the data, so the result does not depend on the local buffer.
            return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        } catch (const SimError& e) {
            throw BoardError(e.what());
        }
    }
    void poke(std::uint32_t address, const std::string& bytes) {
        try {
            // pybind11 fills a std::string from bytes unchanged, but from a str as UTF-8, so a
            // non-ASCII character there writes more than one byte.
            control_->write_memory(address, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        } catch (const SimError& e) {
            throw BoardError(e.what());
        }
    }
    std::uint32_t reg(const std::string& name) const { return control_->reg(reg_by_name(name)); }
    void set_reg(const std::string& name, std::uint32_t value) { control_->set_reg(reg_by_name(name), value); }
    std::vector<std::string> reg_names() const {
        std::vector<std::string> out;
        for (const auto& r : kRegs) out.emplace_back(r.name);
        return out;
    }
    void add_breakpoint(std::uint32_t address) { control_->add_breakpoint(address); }
    void remove_breakpoint(std::uint32_t address) { control_->remove_breakpoint(address); }
    void add_watchpoint(std::uint32_t address, std::uint32_t length, const std::string& kind) {
        // The kind is checked while the argument is built, so an unknown word throws before run
        // control is called.
        control_->add_watchpoint({address, length, watch_kind(kind)});
    }
    void remove_watchpoint(std::uint32_t address, std::uint32_t length, const std::string& kind) {
        control_->remove_watchpoint({address, length, watch_kind(kind)});
    }
    // Can fail in two places, the grammar here and the board's own check in add_fault(); both
    // messages quote the text as given.
    void add_fault_text(const std::string& text) {
        ScriptedFault fault;
        try {
            fault = parse_fault(text);
        } catch (const FaultSyntaxError& e) {
            throw BoardError("fault '" + text + "': " + e.what());
        }
        add_fault(fault, text);
    }
    void set_rtc_time(unsigned hours, unsigned minutes, unsigned seconds) {
        if (!board_->rtc()) throw BoardError("the board has no clock chip");
        if (hours > 23 || minutes > 59 || seconds > 59)
            throw BoardError("a clock time is hours 0-23, minutes and seconds 0-59");
        // Packs two decimal digits into one byte; / and % bind tighter than <<, and << tighter
        // than |. For 59: 5 << 4 is 0x50, | 9 gives 0x59. The range check above keeps the tens
        // digit within its four bits.
        auto bcd = [](unsigned v) { return static_cast<std::uint8_t>(v / 10 << 4 | v % 10); };
        // As a master's write would: the hours keep the 24-hour mode, the
        // seconds restart the one-second divider.
        const std::uint8_t bytes[] = {bcd(seconds), bcd(minutes), bcd(hours)};
        // The array follows the chip's register order from Seconds on: seconds, minutes, hours.
        // The largest seconds byte is 0x59, so its top bit, the clock-halt flag, is clear and the
        // clock runs.
        board_->rtc()->set_registers(Ds1307::Seconds, bytes);
    }
    // Clears none of the recorders: events_ and the trace text keep what they gathered before the
    // reset.
    void reset() { control_->reset(); }

    // A pin driven from outside from board cycle `at` on (now if past).
    void drive_pin(const std::string& pin, const std::string& level, std::uint64_t at) {
        // Both strings are parsed before the board is called, so a malformed pin or level changes
        // nothing.
        try {
            board_->drive_pin({parse_pin_name(pin), parse_pin_level(level), at});
        } catch (const PinSyntaxError& e) {
            throw BoardError(e.what());
        } catch (const SimError& e) {
            throw BoardError(e.what());
        }
    }
    int pin_level(const std::string& pin) {
        try {
            return board_->pin_level(parse_pin_name(pin)) ? 1 : 0;
        } catch (const PinSyntaxError& e) {
            throw BoardError(e.what());
        } catch (const SimError& e) {
            throw BoardError(e.what());
        }
    }

private:
    // Shared by the constructor and add_fault_text(); text serves only the error message.
    void add_fault(const ScriptedFault& fault, const std::string& text) {
        try {
            board_->faults().add(fault);
        } catch (const FaultError& e) {
            throw BoardError("fault '" + text + "': " + e.what());
        }
    }

    // Members are destroyed in reverse order, so each must follow what it refers to: board_ after
    // diagnostics_, control_ after board_, trace_ after trace_text_.
    std::ostringstream diagnostics_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<RunControl> control_;
    std::ostringstream trace_text_;
    std::unique_ptr<I2cTrace> trace_;
    std::vector<I2cEvent> events_;
};

}  // namespace

PYBIND11_MODULE(_tickwell, m) {
    m.doc() = "The tickwell board emulator (native half; use the tickwell package)";
    // Derived from ValueError, so Python code can catch either name. Other C++ standard exceptions
    // that escape a method take pybind11's default translation instead.
    py::register_exception<BoardError>(m, "BoardError", PyExc_ValueError);
    py::class_<PyBoard>(m, "NativeBoard")
        .def(py::init<const std::vector<std::string>&>(), py::arg("args"))
        .def_property_readonly("cycles", &PyBoard::cycles)
        .def_property_readonly("core_hz", &PyBoard::core_hz)
        .def("run_for", &PyBoard::run_for, py::arg("cycles"))
        .def("console_since", &PyBoard::console_since, py::arg("since"))
        .def_property_readonly("console_total", &PyBoard::console_total)
        .def("write_console", &PyBoard::write_console, py::arg("data"), py::arg("at"), py::arg("gap"))
        .def("i2c_events", &PyBoard::i2c_events)
        .def("i2c_trace", &PyBoard::i2c_trace)
        .def("diagnostics", &PyBoard::diagnostics)
        .def("symbol", &PyBoard::symbol, py::arg("name"))
        .def("peek", &PyBoard::peek, py::arg("address"), py::arg("size"))
        .def("poke", &PyBoard::poke, py::arg("address"), py::arg("data"))
        .def("reg", &PyBoard::reg, py::arg("name"))
        .def("set_reg", &PyBoard::set_reg, py::arg("name"), py::arg("value"))
        .def("reg_names", &PyBoard::reg_names)
        .def("add_breakpoint", &PyBoard::add_breakpoint)
        .def("remove_breakpoint", &PyBoard::remove_breakpoint)
        .def("add_watchpoint", &PyBoard::add_watchpoint)
        .def("remove_watchpoint", &PyBoard::remove_watchpoint)
        .def("add_fault", &PyBoard::add_fault_text, py::arg("text"))
        .def("set_rtc_time", &PyBoard::set_rtc_time)
        .def("drive_pin", &PyBoard::drive_pin, py::arg("pin"), py::arg("level"), py::arg("at"))
        .def("pin_level", &PyBoard::pin_level, py::arg("pin"))
        .def("reset", &PyBoard::reset);
}
