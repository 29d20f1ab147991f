// The console on a file descriptor the user gave us (stdout): buffered by
// line, and a write error (a reader gone, a full disk, a closed stream)
// stops the run instead of passing unseen. Keys typed on a terminal (stdin)
// are read for the console's RX once asked for.
#pragma once

#include <termios.h>

#include <optional>
#include <string>
#include <vector>

#include "console/console_port.h"

namespace tw {

class StdioConsole : public ConsolePort {
public:
    // `fd` is written, never closed; `closed` says it was never open.
    explicit StdioConsole(int fd, bool closed = false, std::string name = "stdout");
    ~StdioConsole() override;
    StdioConsole(const StdioConsole&) = delete;
    StdioConsole& operator=(const StdioConsole&) = delete;

    // Reads the keys typed on the terminal `fd` from now on, each as it is
    // typed (no line editing, no echo: the firmware echoes, as through a
    // serial terminal; Ctrl-C still ends the run). The terminal's mode comes
    // back when this console goes. False when `fd` is not a terminal.
    bool read_terminal(int fd);
    void service() override;

    void put(std::uint8_t byte) override;
    void flush() override;

private:
    static constexpr std::size_t kBufferSize = 4096;

    int fd_;
    std::string name_;
    std::vector<std::uint8_t> buffer_;
    int terminal_ = -1;
    std::optional<termios> saved_mode_;
};

}  // namespace tw
