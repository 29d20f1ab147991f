/*
 * Turns the console option's text into a ConsoleTarget and makes the matching port from it. The
 * parser takes the part before the first comma as the kind, then walks the options after it, and
 * one bad piece refuses the whole text. The caller owns the port that open_console returns.
 */
#include "console/console_port.h"

#include <unistd.h>

#include <charconv>
#include <thread>

#include "console/pty_console.h"
#include "console/stdio_console.h"
#include "console/tcp_console.h"

namespace tw {

std::optional<ConsoleTarget> parse_console_target(std::string_view text) {
    const auto comma = text.find(',');
    const std::string_view kind = text.substr(0, comma);
    ConsoleTarget target;
    if (kind == "stdio") {
        target.kind = ConsoleTarget::Kind::Stdio;
    } else if (kind == "pty") {
        target.kind = ConsoleTarget::Kind::Pty;
    } else if (kind.starts_with("tcp:")) {
        const std::string_view digits = kind.substr(4);
        unsigned port = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // The whole of the digits must be used up: "tcp:80x" stops at the x and is refused, as is
        // a bare "tcp:". 65536 fits an unsigned, so the range check has to come before the cast to
        // 16 bits, which would make it 0.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port > 65535)
            return std::nullopt;
        target.kind = ConsoleTarget::Kind::Tcp;
        target.port = static_cast<std::uint16_t>(port);
    } else {
        return std::nullopt;
    }
    // The options after the kind, each once: stdout has none.
    std::string_view rest = comma == std::string_view::npos ? std::string_view() : text.substr(comma);
    // At the top of each round rest is empty or begins with a comma. A trailing comma, as in
    // "pty,", therefore gives an empty item, which is refused.
    while (!rest.empty()) {
        rest.remove_prefix(1);
        const std::string_view item = rest.substr(0, rest.find(','));
        rest.remove_prefix(item.size());
        if (target.kind == ConsoleTarget::Kind::Stdio) return std::nullopt;
        if (item == "wait" && !target.wait) {
            target.wait = true;
        } else if (item.starts_with("link=") && item.size() > 5 && target.link.empty() &&
                   target.kind == ConsoleTarget::Kind::Pty) {
            target.link = item.substr(5);
        } else {
            return std::nullopt;
        }
    }
    return target;
}

void ConsolePort::wait_for_client(std::chrono::milliseconds timeout) {
    // With no client to watch for here, the whole timeout is slept out.
    std::this_thread::sleep_for(timeout);
}

std::unique_ptr<ConsolePort> open_console(const ConsoleTarget& target, bool stdout_closed) {
    switch (target.kind) {
        case ConsoleTarget::Kind::Pty: return std::make_unique<PtyConsole>(target.link);
        case ConsoleTarget::Kind::Tcp: return std::make_unique<TcpConsole>(target.port);
        case ConsoleTarget::Kind::Stdio: break;
    }
    return std::make_unique<StdioConsole>(STDOUT_FILENO, stdout_closed);
}

}  // namespace tw
