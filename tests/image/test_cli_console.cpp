// The console where a terminal expects it: on a pseudo-terminal that a
// serial terminal program opens, or on a TCP port of 127.0.0.1. Readers
// come and go; nobody listening never holds the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "cli_process.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;

// Both limits are wall-clock time. The sims started through SimProcess here run without --fast, so
// board seconds pass at about the pace of real ones.
constexpr auto kNoticeWait = 5s;  // the sim starts and prints where the console is
constexpr auto kLineWait = 8s;    // a paced board second or two, with room to spare

// The bytes as the firmware sends them, CR included, so a terminal layer that translated line ends
// would break the match.
const std::string kScanLine = "Found I2C device at address 0x68 (hexadecimal), or 104 (decimal)\r\n";

std::string console_where(SimProcess& sim) {
    const auto line = sim.stderr_line("console on ", kNoticeWait);
    if (!line) return {};
    return line->substr(line->find("console on ") + 11);
}

// Returns a connected descriptor that the caller closes, or -1 with the socket already closed.
// `host` has to be a dotted IPv4 address, as inet_pton looks up no names.
int connect_to(const char* host, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t port_of(const std::string& where) {
    const auto colon = where.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoul(where.substr(colon + 1)));
}

TEST(CliConsole, APseudoTerminalCarriesTheConsoleRawToEachReaderInTurn) {
    SimProcess sim({"--seconds", "30", "--console", "pty", image_path("release")});
    const std::string path = console_where(sim);
    ASSERT_TRUE(path.starts_with("/dev/")) << sim.stderr_so_far();

    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal, and O_NONBLOCK
    // keeps a read on a quiet console from blocking past the deadline.
    const int first = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(first, 0) << path;
    // Raw mode: the "\r\n" of each line arrives as the firmware sent it.
    const std::string seen = read_until(first, "RTC time is: 0:0:1\r\n", kLineWait);
    ::close(first);
    EXPECT_NE(seen.find(kScanLine), std::string::npos) << seen;
    EXPECT_NE(seen.find("RTC time is: 0:0:1\r\n"), std::string::npos) << seen;

    // The terminal program quits and starts again: the console goes on.
    const int second = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(second, 0) << path;
    const std::string later = read_until(second, "RTC time is: 0:0:2\r\n", kLineWait);
    ::close(second);
    // The first reader stopped at 0:0:1, so a line for 0:0:2 shows the console still being served
    // after that reader closed it.
    EXPECT_NE(later.find("RTC time is: 0:0:2\r\n"), std::string::npos) << later;
}

TEST(CliConsole, ATcpPortOn127001ServesTheConsoleToOneClientAfterAnother) {
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // real number comes from the notice.
    SimProcess sim({"--seconds", "30", "--console", "tcp:0", image_path("release")});
    const std::string where = console_where(sim);
    ASSERT_TRUE(where.starts_with("127.0.0.1:")) << sim.stderr_so_far();
    const std::uint16_t port = port_of(where);
    ASSERT_NE(port, 0) << where;

    // Bound to the loopback address itself, not to every address.
    EXPECT_EQ(connect_to("127.0.0.2", port), -1);

    const int first = connect_to("127.0.0.1", port);
    ASSERT_GE(first, 0);
    const std::string seen = read_until(first, "RTC time is: 0:0:1\r\n", kLineWait);
    EXPECT_NE(seen.find("RTC time is: 0:0:1\r\n"), std::string::npos) << seen;
    ::close(first);

    // The first client has to be closed by now: one that comes while another holds the console is
    // turned away.
    const int second = connect_to("127.0.0.1", port);
    ASSERT_GE(second, 0);
    const std::string later = read_until(second, "RTC time is: 0:0:2\r\n", kLineWait);
    EXPECT_NE(later.find("RTC time is: 0:0:2\r\n"), std::string::npos) << later;
    ::close(second);
}

TEST(CliConsole, AChosenTcpPortIsUsedAndABusyOneIsAClearError) {
    // Hold a port, so that it is known to be busy.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero from the initialiser, so bind picks a free one and getsockname then
    // writes it back into `addr`, in network byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string busy = std::to_string(ntohs(addr.sin_port));

    ScratchDir dir;
    const Outcome o =
        run_script(dir, "\"$SIM\" --fast --seconds 0.1 --console tcp:" + busy + " " + image_path("release"));
    ::close(holder);
    // 74 stands for a console that could not be set up; a mistake on the command line gives 2
    // instead.
    EXPECT_EQ(o.exit_code, 74) << o.err;
    EXPECT_NE(o.err.find("127.0.0.1:" + busy), std::string::npos) << o.err;
    EXPECT_EQ(line_count(o.err), 1u) << o.err;

    // Now free: the sim takes that very port.
    SimProcess sim({"--seconds", "30", "--console", "tcp:" + busy, image_path("release")});
    // The holder never accepted a connection, so closing it leaves none in TIME_WAIT to keep the
    // port from being bound again.
    EXPECT_EQ(console_where(sim), "127.0.0.1:" + busy) << sim.stderr_so_far();
}

TEST(CliConsole, NobodyAttachedNeverHoldsTheRun) {
    ScratchDir dir;
    for (const char* where : {"pty", "tcp:0"}) {
        // Twenty board seconds flat out: far more console than a pty's queue holds.
        const auto start = std::chrono::steady_clock::now();
        const Outcome o = run_script(
            dir, "\"$SIM\" --fast --seconds 20 --console " + std::string(where) + " " + image_path("release"));
        EXPECT_EQ(o.exit_code, 0) << where << ": " << o.err;
        // The limit is generous for a run at full speed. What it catches is a write that blocks on
        // a full queue with no reader to empty it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 25s) << where;
        EXPECT_NE(o.err.find("console on "), std::string::npos) << where << ": " << o.err;
        // The console goes to the pty or the port instead of stdout, not to both.
        EXPECT_EQ(o.out, "") << where;
    }
}

TEST(CliConsole, WithWaitTheBoardHoldsAtPowerUpSoTheFirstClientGetsTheScanLine) {
    ScratchDir dir;
    const fs::path link = dir / "console";
    struct Case {
        std::string where;
        bool tcp;
    };
    for (const Case& c : {Case{"tcp:0,wait", true}, Case{"pty,wait,link=" + link.string(), false}}) {
        SCOPED_TRACE(c.where);
        // One board second, paced, is shorter than the sleep below. A sim that did not hold at
        // power-up would have finished before the client came.
        SimProcess sim({"--seconds", "1", "--console", c.where, image_path("release")});
        const std::string where = console_where(sim);
        ASSERT_FALSE(where.empty()) << sim.stderr_so_far();
        EXPECT_TRUE(sim.stderr_line("the board waits at power-up for the console's first client", kNoticeWait));
        // Long after the scan would have gone out unheard.
        std::this_thread::sleep_for(1500ms);
        int fd = -1;
        if (c.tcp) {
            fd = connect_to("127.0.0.1", port_of(where));
        } else {
            // With a link the notice reads "<link> (<device>)". The first comparison takes the
            // link and the two characters " (", the second takes the rest, which must be the
            // link's real target and the closing bracket.
            EXPECT_EQ(where.substr(0, link.string().size() + 2), link.string() + " (") << where;
            EXPECT_EQ(fs::read_symlink(link).string() + ")", where.substr(link.string().size() + 2)) << where;
            fd = ::open(link.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        }
        ASSERT_GE(fd, 0);
        const std::string seen = read_until(fd, "RTC time is: 0:0:0\r\n", kLineWait);
        ::close(fd);
        // The scan line must be the very first text, not just somewhere in it: nothing was sent
        // and lost before the client came.
        EXPECT_TRUE(seen.starts_with(kScanLine)) << seen;
        // The board second runs from the client's coming, then the run ends.
        EXPECT_EQ(sim.wait_exit(kLineWait), 0) << sim.stderr_so_far();
        // Checked only after wait_exit, since the link stays in place for as long as the sim runs.
        if (!c.tcp) {
            EXPECT_FALSE(fs::is_symlink(link)) << "the link goes with the pty";
        }
    }
}

TEST(CliConsole, ASecondTcpClientIsTurnedAwayWithAMessageAndTheFirstKeepsTheConsole) {
    SimProcess sim({"--seconds", "30", "--console", "tcp:0", image_path("release")});
    const std::uint16_t port = port_of(console_where(sim));
    ASSERT_NE(port, 0) << sim.stderr_so_far();
    const int first = connect_to("127.0.0.1", port);
    ASSERT_GE(first, 0);
    // Console text arriving here proves that the sim has taken this client on before the second
    // one connects.
    EXPECT_NE(read_until(first, "RTC time is: ", kLineWait).find("RTC time is: "), std::string::npos);
    const int second = connect_to("127.0.0.1", port);
    ASSERT_GE(second, 0);
    // The whole message, then the end of the connection.
    const std::string told = read_until(second, "\n\n", 2s);
    ::close(second);
    // The message holds no empty line, so the read for one goes on until the connection closes or
    // 2 s pass. Comparing the whole text shows that no console output slipped in with it.
    EXPECT_EQ(told, "tickwell-sim: the console already has a client; try again when it leaves\r\n");
    EXPECT_NE(read_until(first, "RTC time is: 0:0:1\r\n", kLineWait).find("RTC time is: 0:0:1\r\n"), std::string::npos);
    ::close(first);
}

TEST(CliConsole, APtyLinkReplacesAStaleLinkButNeverAFile) {
    ScratchDir dir;
    const fs::path link = dir / "console";
    // The target does not exist, so this link dangles, as one left behind by a vanished pty would.
    fs::create_symlink("/dev/pts/nothing-there", link);
    Outcome o = run_script(
        dir, "\"$SIM\" --fast --seconds 0.1 --console pty,link=" + link.string() + " " + image_path("release"));
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_NE(o.err.find("console on " + link.string() + " (/dev/pts/"), std::string::npos) << o.err;
    // is_symlink looks at the link itself and not at its target, so a dangling link left behind
    // would still fail this. The next step also needs the name free: opening it through a leftover
    // link would not make a plain file there.
    EXPECT_FALSE(fs::is_symlink(link)) << "gone at the end";

    // The temporary stream is flushed and closed at the end of this statement, so the text is on
    // disk before the sim starts.
    std::ofstream(link) << "keep me";
    o = run_script(dir,
                   "\"$SIM\" --fast --seconds 0.1 --console pty,link=" + link.string() + " " + image_path("release"));
    EXPECT_EQ(o.exit_code, 74) << o.err;
    // The whole of stderr is compared, so the refusal comes with no "console on" notice before it.
    EXPECT_EQ(o.err, "tickwell-sim: cannot make the console's link " + link.string() +
                         ": something that is not a link is there\n");
    EXPECT_EQ(slurp_file(link), "keep me");
}

}  // namespace
}  // namespace tw::test
