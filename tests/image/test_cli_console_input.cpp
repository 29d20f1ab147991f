// Bytes for the console's RX from the command line, echoed by an image that
// polls RXNE: from a regular file at the times --console-input-at and
// --console-input-gap give (the VCD's usart2_rx shows each start bit there),
// from a pipe, and typed on the pty and the TCP console.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>

#include "cli_process.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;

std::string echo_image() {
    return image_path("release", "echo");
}

// The times (ns) at which `signal` falls in a VCD.
std::vector<std::uint64_t> falling_edges(const std::string& vcd, const std::string& signal) {
    std::istringstream in(vcd);
    std::string line, id;
    std::uint64_t now = 0;
    std::vector<std::uint64_t> edges;
    while (std::getline(in, line)) {
        if (line.starts_with("$var") && line.find(" " + signal + " ") != std::string::npos) {
            std::istringstream words(line);
            std::string w;
            for (int i = 0; i < 4 && words >> w; ++i) id = w;
        } else if (line.starts_with("#")) {
            now = std::stoull(line.substr(1));
        } else if (!id.empty() && line == "0" + id) {
            edges.push_back(now);
        }
    }
    return edges;
}

TEST(CliConsoleInput, AFilesBytesArriveAtTheTimesGivenAndAreEchoed) {
    ScratchDir dir;
    std::ofstream(dir / "keys") << "hi\n";
    struct Case {
        std::string pacing;
        std::vector<std::uint64_t> starts;  // ns of each byte's start bit
    };
    // BRR 69 at 8 MHz: a frame is 690 cycles, 86250 ns.
    const Case cases[] = {
        {"--console-input-at 10ms", {10'000'000, 10'086'250, 10'172'500}},
        {"--console-input-at 10ms --console-input-gap 1ms", {10'000'000, 11'000'000, 12'000'000}},
        {"--console-input-at 0.0125 --console-input-gap 0", {12'500'000, 12'586'250, 12'672'500}},
    };
    for (const Case& c : cases) {
        const Outcome o =
            run_script(dir, "\"$SIM\" --fast --seconds 0.05 --console-input " + (dir / "keys").string() + " " +
                                c.pacing + " --vcd " + (dir / "w.vcd").string() + " " + echo_image());
        EXPECT_EQ(o.exit_code, 0) << c.pacing << ": " << o.err;
        EXPECT_EQ(o.out, "ready\r\nhi\n") << c.pacing;
        EXPECT_EQ(o.err, "") << c.pacing;
        const auto vcd = slurp_file(dir / "w.vcd");
        const auto rx = falling_edges(vcd, "usart2_rx");
        // 'h' (0x68) and 'i' (0x69) fall once each after the start bit
        // (their low bits), '\n' (0x0A) twice: each start bit is the first fall.
        ASSERT_GE(rx.size(), 3u) << c.pacing;
        EXPECT_EQ(rx.front(), c.starts[0]) << c.pacing;
        for (const std::uint64_t start : c.starts)
            EXPECT_NE(std::find(rx.begin(), rx.end(), start), rx.end()) << c.pacing << ": a start bit at " << start;
        // The echo goes out on TX after each byte came in.
        const auto tx = falling_edges(vcd, "usart2_tx");
        ASSERT_FALSE(tx.empty());
        EXPECT_GT(tx.back(), c.starts.back()) << c.pacing;
    }
    // Bytes sent before the firmware turned its receiver on are lost, and said so.
    const Outcome early = run_script(
        dir, "\"$SIM\" --fast --seconds 0.05 --console-input " + (dir / "keys").string() + " " + echo_image());
    EXPECT_EQ(early.exit_code, 0) << early.err;
    EXPECT_EQ(early.out, "ready\r\n");
    EXPECT_NE(early.err.find("USART2: a byte came on RX while"), std::string::npos) << early.err;
}

TEST(CliConsoleInput, APipesBytesAreEchoedAsTheyCome) {
    ScratchDir dir;
    const Outcome o = run_script(dir,
                                 "printf 'abc' | \"$SIM\" --fast --seconds 3 --console-input - "
                                 "--console-input-at 10ms " +
                                     echo_image());
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, "ready\r\nabc");
}

std::string console_where(SimProcess& sim) {
    const auto line = sim.stderr_line("console on ", 5s);
    return line ? line->substr(line->find("console on ") + 11) : std::string();
}

TEST(CliConsoleInput, KeysTypedOnThePtyAndTheTcpConsoleAreEchoed) {
    // ,wait: the board holds at power-up until the client is there for "ready".
    for (const char* where : {"pty", "tcp:0"}) {
        SimProcess sim({"--seconds", "30", "--console", std::string(where) + ",wait", echo_image()});
        const std::string at = console_where(sim);
        ASSERT_FALSE(at.empty()) << where << ": " << sim.stderr_so_far();
        int fd = -1;
        if (std::string_view(where) == "pty") {
            fd = ::open(at.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        } else {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(std::stoul(at.substr(at.rfind(':') + 1))));
            ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << at;
        }
        ASSERT_GE(fd, 0) << at;
        // The receiver is on once "ready" has come.
        const std::string ready = read_until(fd, "ready\r\n", 8s);
        ASSERT_NE(ready.find("ready\r\n"), std::string::npos) << where << ": " << ready;
        ASSERT_EQ(::write(fd, "ping\r", 5), 5);
        const std::string echoed = read_until(fd, "ping\r", 8s);
        EXPECT_NE(echoed.find("ping\r"), std::string::npos) << where << ": " << echoed;
        ::close(fd);
    }
}

}  // namespace
}  // namespace tw::test
