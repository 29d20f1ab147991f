// Where the console's bytes (USART2 TX) go on the host, and where the keys
// typed for its RX come from: stdout (and the terminal on stdin, when told
// to read it), a pseudo-terminal that a serial terminal program attaches to
// as to a USB serial adapter, or a TCP port on the loopback interface.
//
// A port never blocks the run when nobody listens: like a UART with no
// cable, bytes nobody can take are lost. Only stdout, which the user chose
// as the console's destination, stops the run when it cannot be written.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw {

class ConsoleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ConsoleTarget {
    enum class Kind { Stdio, Pty, Tcp } kind = Kind::Stdio;
    std::uint16_t port = 0;  // Tcp: 0 picks a free port
    bool wait = false;       // the board waits at power-up for the first client
    std::string link;        // Pty: a symbolic link to the pty made at this path
};

// "stdio", "pty" or "tcp:PORT" (PORT 0 to 65535), a pty or port followed by
// ",wait", a pty by ",link=PATH" too; nullopt for anything else.
std::optional<ConsoleTarget> parse_console_target(std::string_view text);

class ConsolePort {
public:
    virtual ~ConsolePort() = default;

    // Takes one byte; never blocks for a reader that is not there.
    virtual void put(std::uint8_t byte) = 0;
    // Between slices of the run: take a new client, read what it typed.
    virtual void service() {}
    // The bytes typed since the last call, in order.
    std::vector<std::uint8_t> take_input() { return std::exchange(input_, {}); }
    // Pushes out what is buffered, at the end of the run.
    virtual void flush() {}
    // Where the console can be found, for the notice on stderr; empty for stdout.
    virtual std::string where() const { return {}; }
    // Whether a client has the console now (stdout always has).
    virtual bool has_client() { return true; }
    // Waits up to `timeout` for a client to come.
    virtual void wait_for_client(std::chrono::milliseconds timeout);

    // The write error that must stop the run ("" while there is none).
    const std::string& error() const { return error_; }

protected:
    std::string error_;
    std::vector<std::uint8_t> input_;
};

// Throws ConsoleError when the pseudo-terminal or the socket cannot be made.
// `stdout_closed`: the process started with no stdout at all.
std::unique_ptr<ConsolePort> open_console(const ConsoleTarget& target, bool stdout_closed);

}  // namespace tw
