// Where the models report what the firmware does wrong (guest errors) and
// what the emulator does not model. Each distinct report is printed once.
#pragma once

#include <ostream>
#include <set>
#include <string>

namespace tw {

class Diagnostics {
public:
    explicit Diagnostics(std::ostream& out) : out_(&out) {}

    // Prints "tickwell-sim: <message>" the first time `key` is seen.
    void once(const std::string& key, const std::string& message);
    // Prints every time.
    void report(const std::string& message);

    void set_stream(std::ostream& out) { out_ = &out; }
    void set_quiet(bool quiet) { quiet_ = quiet; }
    std::size_t count() const { return count_; }

private:
    std::ostream* out_;
    std::set<std::string> seen_;
    bool quiet_ = false;
    std::size_t count_ = 0;
};

}  // namespace tw
