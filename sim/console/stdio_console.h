// The console on a file descriptor the user gave us (stdout): buffered by
// line, and a write error (a reader gone, a full disk, a closed stream)
// stops the run instead of passing unseen.
#pragma once

#include <string>
#include <vector>

#include "console/console_port.h"

namespace tw {

class StdioConsole : public ConsolePort {
public:
    // `fd` is written, never closed; `closed` says it was never open.
    explicit StdioConsole(int fd, bool closed = false, std::string name = "stdout");

    void put(std::uint8_t byte) override;
    void flush() override;

private:
    static constexpr std::size_t kBufferSize = 4096;

    int fd_;
    std::string name_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace tw
