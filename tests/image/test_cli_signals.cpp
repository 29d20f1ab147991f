// SIGINT, SIGTERM and SIGHUP end a run as the end of --seconds does: the
// waveform complete up to the board time the run ended at, the coverage
// written, one line on stderr, and the exit code 128 + the signal's number.
#include <sstream>

#include "cli_process.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;

// Every line of a value change dump after its header is a time stamp or a
// value change of a declared signal; the last time stamp, in ns.
std::optional<std::uint64_t> vcd_end(const std::string& vcd) {
    const auto body = vcd.find("$enddefinitions $end\n");
    if (body == std::string::npos || vcd.empty() || vcd.back() != '\n') return std::nullopt;
    std::istringstream lines(vcd.substr(body + 21));
    std::string line;
    std::optional<std::uint64_t> last;
    while (std::getline(lines, line)) {
        if (line == "$dumpvars" || line == "$end") continue;
        if (line.size() >= 2 && line[0] == '#' && line.find_first_not_of("0123456789", 1) == std::string::npos) {
            last = std::stoull(line.substr(1));
        } else if (line.size() < 2 || (line[0] != '0' && line[0] != '1') ||
                   vcd.find(" " + line.substr(1) + " ") == std::string::npos) {
            return std::nullopt;  // cut mid-record
        }
    }
    return last;
}

TEST(CliSignals, EachEndsTheRunAsItsEndOfTimeDoes) {
    struct Case {
        int number;
        const char* name;
        std::vector<std::string> mode;
        bool held = false;  // nothing runs before the signal
    };
    const Case cases[] = {
        {SIGINT, "SIGINT", {"--realtime"}},
        {SIGTERM, "SIGTERM", {"--fast"}},
        {SIGHUP, "SIGHUP", {"--realtime"}},
        // Held before the first slice: by a debugger to come, by a console client to come.
        {SIGINT, "SIGINT", {"--realtime", "--gdb", "0", "--gdb-wait"}, true},
        {SIGTERM, "SIGTERM", {"--realtime", "--console", "tcp:0,wait"}, true},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        std::vector<std::string> args = c.mode;
        SCOPED_TRACE(std::string(c.name) + " " + args.back());
        args.insert(args.end(), {"--seconds", "100000", "--vcd", (dir / "run.vcd").string(), "--coverage",
                                 (dir / "run.cov").string(), image_path("release")});
        SimProcess sim(args, (dir / "console").string());
        std::this_thread::sleep_for(700ms);
        ::kill(sim.pid(), c.number);
        EXPECT_EQ(sim.wait_exit(10s), 128 + c.number) << sim.stderr_so_far();
        const std::string err = sim.stderr_so_far();
        const auto said = err.find(std::string("tickwell-sim: ") + c.name + ": the run ends at board time ");
        ASSERT_NE(said, std::string::npos) << err;
        EXPECT_EQ(err.find('\n', said), err.size() - 1) << "its one line is the last: " << err;
        const double when = std::stod(err.substr(err.find("board time ", said) + 11));

        const auto end = vcd_end(slurp_file(dir / "run.vcd"));
        ASSERT_TRUE(end) << "a complete waveform";
        EXPECT_NEAR(static_cast<double>(*end) / 1e9, when, 1e-6) << "it reaches the time the run ended at";
        const std::string coverage = slurp_file(dir / "run.cov");
        EXPECT_TRUE(coverage.starts_with("# tickwell coverage\n")) << coverage.substr(0, 100);
        if (c.held) {
            EXPECT_EQ(when, 0.0);
            EXPECT_EQ(line_count(coverage), 2u) << "the header alone: " << coverage;
            continue;
        }
        EXPECT_GT(line_count(coverage), 100u);
        EXPECT_NE(slurp_file(dir / "console").find("RTC time is: 0:0:0\r\n"), std::string::npos);
        if (c.mode[0] == "--realtime") {
            EXPECT_LT(when, 5.0) << "paced";
        }
    }
}

}  // namespace
}  // namespace tw::test
