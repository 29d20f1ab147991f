/*
 * Gathers console bytes in a buffer and writes them out at each newline or when the buffer is
 * full. The first error stays in error_, and bytes put after it are dropped.
 */
#include "console/stdio_console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tw {

StdioConsole::StdioConsole(int fd, bool closed, std::string name) : fd_(fd), name_(std::move(name)) {
    if (closed) error_ = "cannot write the console: " + name_ + " is closed";
    buffer_.reserve(kBufferSize);
}

void StdioConsole::put(std::uint8_t byte) {
    if (!error_.empty()) return;
    buffer_.push_back(byte);
    if (byte == '\n' || buffer_.size() >= kBufferSize) flush();
}

void StdioConsole::flush() {
    std::size_t done = 0;
    // write() may take only a part: if 60 of 100 bytes go out, the next round starts at byte 60.
    // An error ends the loop, and the unwritten rest is cleared with the buffer.
    while (error_.empty() && done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking stdout: wait for room, as a blocking one would.
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, -1);
        } else {
            error_ = "cannot write the console to " + name_ + ": " + std::strerror(n < 0 ? errno : EIO);
        }
    }
    buffer_.clear();
}

}  // namespace tw
