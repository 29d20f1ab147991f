// Where the models report what the firmware does wrong (guest errors) and
// what the emulator does not model. Each distinct report is printed once,
// with bytes a terminal would act on escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

namespace tw {

// Text from the image (symbol names) or the user as one printable line:
// bytes outside printable ASCII become \xNN and a backslash becomes \\, so
// that an escape or bell byte never reaches the terminal.
std::string printable(std::string_view text);

class Diagnostics {
public:
    // Reports that share a group (the key's part before its first ':') are
    // printed up to this many; the rest are counted for summary().
    static constexpr std::size_t kGroupCap = 16;
    // Keys remembered at most; past this, a suppressed repeat counts again.
    static constexpr std::size_t kRememberCap = 1 << 16;

    explicit Diagnostics(std::ostream& out) : out_(&out) {}

    // Prints "tickwell-sim: <message>" the first time `key` is seen.
    void once(const std::string& key, const std::string& message);
    // Prints every time.
    void report(const std::string& message);
    // The firmware reached what the emulator does not model (a register, a
    // field, an address): `notice` once per key, as once() prints it. In
    // strict mode the first such access by the core (one with a PC; not a
    // debugger's) prints nothing: it keeps "<what> at PC <pc>: <why>" as the
    // line that ends the run (strict_stop()) and calls the stop given.
    void unmodelled(const std::string& key, const std::string& notice, const std::string& what, const std::string& why);
    // A read of a field the model does not give as the chip would: said
    // only in strict mode (a read of a register is too common to report
    // every time it holds such a field), where the core's ends the run as
    // unmodelled() does and a debugger's is reported once.
    void unmodelled_read(const std::string& key, const std::string& what, const std::string& why);
    // How many unmodelled accesses there have been, each repeat counted: a
    // reader tells from it whether the access it made reached one.
    std::uint64_t unmodelled_accesses() const { return unmodelled_accesses_; }
    // Where the access under way was made: none for a debugger's.
    void set_pc_source(std::function<std::optional<std::uint32_t>()> pc) { pc_ = std::move(pc); }
    void set_strict(std::function<void()> stop) { strict_stop_fn_ = std::move(stop); }
    bool strict() const { return static_cast<bool>(strict_stop_fn_); }
    // The line of the access that stopped a strict run; empty while none has.
    const std::string& strict_stop() const { return strict_stop_; }
    // Prints one line saying how many reports past the cap were left out,
    // if any were (and nothing otherwise); once for each that were.
    void summary();

    void set_stream(std::ostream& out) { out_ = &out; }
    void set_quiet(bool quiet) { quiet_ = quiet; }
    std::size_t count() const { return count_; }
    std::size_t suppressed() const { return suppressed_; }

private:
    std::ostream* out_;
    std::set<std::string, std::less<>> seen_;
    std::map<std::string, std::size_t, std::less<>> group_counts_;
    std::function<std::optional<std::uint32_t>()> pc_;
    std::function<void()> strict_stop_fn_;
    std::string strict_stop_;
    bool quiet_ = false;
    std::size_t count_ = 0;
    std::size_t suppressed_ = 0, summarised_ = 0;
    std::uint64_t unmodelled_accesses_ = 0;
};

}  // namespace tw
