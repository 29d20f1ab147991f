// What --console accepts, and the console on a file descriptor: written by
// line, and a write error is kept for the run loop to stop on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "console/console_port.h"
#include "console/stdio_console.h"

namespace tw {
namespace {

// Checks console target parsing and the stdio console against fixed inputs and real descriptors.
// The two parsing tests walk tables of texts through parse_console_target, first comparing whether
// a target came back, then its fields. The StdioConsole tests push bytes in one at a time and
// watch the far end of a pipe, or the error text when the descriptor cannot take them.
TEST(ConsoleTarget, AcceptsStdioPtyAndATcpPortAndNothingElse) {
    using Kind = ConsoleTarget::Kind;
    struct Case {
        const char* text;
        bool ok;
        Kind kind;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"stdio", true, Kind::Stdio, 0},
        {"pty", true, Kind::Pty, 0},
        {"tcp:0", true, Kind::Tcp, 0},
        {"tcp:4000", true, Kind::Tcp, 4000},
        {"tcp:65535", true, Kind::Tcp, 65535},
        {"tcp:65536", false, {}, 0},
        {"tcp:", false, {}, 0},
        {"tcp:-1", false, {}, 0},
        {"tcp:80x", false, {}, 0},
        {"tcp: 80", false, {}, 0},
        {"PTY", false, {}, 0},
        {"", false, {}, 0},
        {"udp:80", false, {}, 0},
        {"pty:1", false, {}, 0},
    };
    for (const auto& c : cases) {
        const auto target = parse_console_target(c.text);
        ASSERT_EQ(target.has_value(), c.ok) << c.text;
        // A refused text gives an empty optional, so the kind and port in its row are placeholders
        // and must not be compared.
        if (!target) continue;
        EXPECT_EQ(target->kind, c.kind) << c.text;
        EXPECT_EQ(target->port, c.port) << c.text;
    }
}

// The options may come in either order: link=console,wait and wait,link=console must give the same
// target. An empty option, as in "pty," or "pty,,wait", refuses the whole text.
TEST(ConsoleTarget, APtyOrPortTakesWaitAndAPtyALinkEachOnce) {
    struct Case {
        const char* text;
        bool ok;
        bool wait;
        const char* link;
    };
    const Case cases[] = {
        {"pty,wait", true, true, ""},
        {"tcp:0,wait", true, true, ""},
        {"pty,link=/tmp/tw-console", true, false, "/tmp/tw-console"},
        {"pty,link=console,wait", true, true, "console"},
        {"pty,wait,link=console", true, true, "console"},
        {"stdio,wait", false, false, ""},
        {"tcp:0,link=x", false, false, ""},
        {"pty,wait,wait", false, false, ""},
        {"pty,link=a,link=b", false, false, ""},
        {"pty,link=", false, false, ""},
        {"pty,", false, false, ""},
        {"pty,,wait", false, false, ""},
        {"pty,Wait", false, false, ""},
        {"tcp:,wait", false, false, ""},
    };
    for (const auto& c : cases) {
        const auto target = parse_console_target(c.text);
        ASSERT_EQ(target.has_value(), c.ok) << c.text;
        if (!target) continue;
        EXPECT_EQ(target->wait, c.wait) << c.text;
        EXPECT_EQ(target->link, c.link) << c.text;
    }
}

// Reads until the pipe is empty. The descriptor must be non-blocking: the write end is still open,
// so a blocking read would wait forever instead of returning -1.
std::string drain(int fd) {
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
}

TEST(StdioConsole, WritesWholeLinesAndTheRestOnFlush) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    {
        StdioConsole console(fds[1]);
        for (const char c : std::string("RTC\r\npart")) console.put(static_cast<std::uint8_t>(c));
        // Ten bytes went in, but "part" has no newline yet, so just the five up to and including
        // \n have come out.
        EXPECT_EQ(drain(fds[0]), "RTC\r\n");
        console.flush();
        EXPECT_EQ(drain(fds[0]), "part");
        EXPECT_EQ(console.error(), "");
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(StdioConsole, AWriteErrorOrAClosedStreamIsKeptWithItsCause) {
    // Linux fails each write to /dev/full with ENOSPC, which gives the "No space left" text looked
    // for below.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    StdioConsole on_full(full);
    for (const char c : std::string("line\n")) on_full.put(static_cast<std::uint8_t>(c));
    EXPECT_NE(on_full.error().find("No space left"), std::string::npos) << on_full.error();
    EXPECT_NE(on_full.error().find("stdout"), std::string::npos) << on_full.error();
    ::close(full);

    // The error must be there straight after construction, before a byte is put.
    StdioConsole never_open(-1, true);
    EXPECT_NE(never_open.error().find("closed"), std::string::npos) << never_open.error();
}

}  // namespace
}  // namespace tw
