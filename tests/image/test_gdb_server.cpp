// The GDB server as a party of the run loop: paced as a run without a
// debugger, one debugger at a time (a second is refused at once), the end
// of the run told as the process exiting, and a debugger that never reads
// its replies dropped instead of holding the emulator.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "cli_process.h"
#include "gdb/rsp_packet.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;

std::uint16_t gdb_port(SimProcess& sim) {
    const auto line = sim.stderr_line("GDB server listening on 127.0.0.1:", 10s);
    if (!line) return 0;
    return static_cast<std::uint16_t>(std::stoul(line->substr(line->rfind(':') + 1)));
}

// A client speaking the protocol by hand; `receive_buffer` shrinks what the
// kernel holds for it (a client that does not read fills it soon).
class Client {
public:
    explicit Client(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool connected() const { return connected_; }
    // False once the server takes no more (it stopped reading).
    bool send_within(const std::string& bytes, std::chrono::milliseconds limit) {
        std::size_t done = 0;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (done < bytes.size() && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            if (n > 0) done += static_cast<std::size_t>(n);
        }
        return done == bytes.size();
    }
    std::string read_until_text(std::string_view want, std::chrono::milliseconds limit = 5s) {
        return tw::test::read_until(fd_, want, limit);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(GdbServer, ARunContinuedByTheDebuggerKeepsThePaceOfTheWallClock) {
    ScratchDir dir;
    const fs::path out = dir / "console";
    SimProcess sim({"--realtime", "--gdb", "0", "--gdb-wait", "--seconds", "60", image_path("release")}, out);
    const std::uint16_t port = gdb_port(sim);
    ASSERT_NE(port, 0) << sim.stderr_so_far();
    Client gdb(port);
    ASSERT_TRUE(gdb.connected());
    ASSERT_TRUE(gdb.send_within(gdb::frame("c"), 1s));
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(gdb.send_within("\x03", 1s));
    EXPECT_NE(gdb.read_until_text("thread:1;").find("$T02"), std::string::npos);
    // Two wall seconds are about two board seconds: some 6 lines a second,
    // where an unpaced run prints thousands and its clock races.
    const std::string console = slurp_file(out);
    EXPECT_GE(count_of(console, "RTC time is: "), 5u) << console;
    EXPECT_LE(count_of(console, "RTC time is: "), 30u) << console.substr(0, 400);
    EXPECT_EQ(console.find("RTC time is: 0:0:4"), std::string::npos) << console.substr(0, 400);
}

TEST(GdbServer, ASecondDebuggerIsRefusedAtOnceAndGdbSaysWhy) {
    SimProcess sim({"--fast", "--gdb", "0", "--gdb-wait", "--seconds", "1", image_path("debug")});
    const std::uint16_t port = gdb_port(sim);
    ASSERT_NE(port, 0) << sim.stderr_so_far();
    Client first(port);
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(first.send_within(gdb::frame("?"), 1s));
    ASSERT_NE(first.read_until_text("#").find("$T05"), std::string::npos) << "the first one is attached";

    const auto start = std::chrono::steady_clock::now();
    const std::string command =
        "timeout 20 gdb-multiarch -q -nx -batch -ex 'target remote 127.0.0.1:" + std::to_string(port) + "' " +
        image_path("debug") + " 2>&1";
    std::string said;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) said.append(buf, n);
        ::pclose(p);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << said;
    EXPECT_NE(said.find("another debugger is attached"), std::string::npos) << said;
    EXPECT_TRUE(sim.stderr_line("refused a second debugger", 2s)) << sim.stderr_so_far();
    // The first one is still served.
    ASSERT_TRUE(first.send_within(gdb::frame("m8000000,4"), 1s));
    EXPECT_NE(first.read_until_text("#").find("$00500020"), std::string::npos);
}

TEST(GdbServer, TheEndOfTheRunIsToldToGdbAsTheProcessExiting) {
    SimProcess sim({"--fast", "--gdb", "0", "--gdb-wait", "--seconds", "0.5", image_path("debug")});
    const std::uint16_t port = gdb_port(sim);
    ASSERT_NE(port, 0) << sim.stderr_so_far();
    const std::string command =
        "timeout 30 gdb-multiarch -q -nx -batch -ex 'target remote 127.0.0.1:" + std::to_string(port) +
        "' -ex continue " + image_path("debug") + " 2>&1";
    std::string said;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) said.append(buf, n);
        ::pclose(p);
    }
    EXPECT_NE(said.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos) << said;
    EXPECT_EQ(said.find("Remote connection closed"), std::string::npos) << said;
    EXPECT_EQ(sim.wait_exit(10s), 0) << sim.stderr_so_far();
}

TEST(GdbServer, ADebuggerThatNeverReadsIsDroppedAndTheRunGoesOn) {
    SimProcess sim({"--fast", "--gdb", "0", "--gdb-wait", "--seconds", "1", image_path("release")});
    const std::uint16_t port = gdb_port(sim);
    ASSERT_NE(port, 0) << sim.stderr_so_far();
    Client greedy(port, 4096);
    ASSERT_TRUE(greedy.connected());
    // Reads of 2 KiB each, far more replies than any buffer holds, none read.
    std::string packets;
    for (int i = 0; i < 6000; ++i) packets += gdb::frame("m20000000,800");
    greedy.send_within(packets, 10s);
    EXPECT_EQ(sim.wait_exit(20s), 0) << sim.stderr_so_far();
    EXPECT_NE(sim.stderr_so_far().find("GDB server: dropped the debugger: it sends but reads none of the replies"),
              std::string::npos)
        << sim.stderr_so_far();
}

}  // namespace
}  // namespace tw::test
