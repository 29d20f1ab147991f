/*
 * Turns the text given to --console into a target, and a target into the port object that carries
 * the bytes, so that callers need only the ConsolePort interface.
 */
#include "console/console_port.h"

#include <unistd.h>

#include <charconv>

#include "console/pty_console.h"
#include "console/stdio_console.h"
#include "console/tcp_console.h"

namespace tw {

std::optional<ConsoleTarget> parse_console_target(std::string_view text) {
    if (text == "stdio") return ConsoleTarget{ConsoleTarget::Kind::Stdio, 0};
    if (text == "pty") return ConsoleTarget{ConsoleTarget::Kind::Pty, 0};
    if (!text.starts_with("tcp:")) return std::nullopt;
    const std::string_view digits = text.substr(4);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The port is parsed into a wider type, so 65536 is still visible here and is refused; cast to
    // 16 bits it would become 0, a request for a free port. "tcp:80x" fails because `end` stops at
    // the x.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port > 65535)
        return std::nullopt;
    return ConsoleTarget{ConsoleTarget::Kind::Tcp, static_cast<std::uint16_t>(port)};
}

std::unique_ptr<ConsolePort> open_console(const ConsoleTarget& target, bool stdout_closed) {
    switch (target.kind) {
        case ConsoleTarget::Kind::Pty: return std::make_unique<PtyConsole>();
        case ConsoleTarget::Kind::Tcp: return std::make_unique<TcpConsole>(target.port);
        case ConsoleTarget::Kind::Stdio: break;
    }
    return std::make_unique<StdioConsole>(STDOUT_FILENO, stdout_closed);
}

}  // namespace tw
