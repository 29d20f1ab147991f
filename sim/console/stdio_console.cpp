/*
 * Gathers console bytes in a buffer and writes them out at each newline, when the buffer fills or
 * on an explicit flush. The first write error is kept in error_, and from then on put drops its
 * bytes. Once read_terminal has succeeded, service collects typed keys into input_, and the
 * destructor restores the terminal's mode.
 */
#include "console/stdio_console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tw {

StdioConsole::StdioConsole(int fd, bool closed, std::string name) : fd_(fd), name_(std::move(name)) {
    // Set before any byte comes, so nothing is ever written to a descriptor number that another
    // file may have taken since.
    if (closed) error_ = "cannot write the console: " + name_ + " is closed";
    buffer_.reserve(kBufferSize);
}

StdioConsole::~StdioConsole() {
    if (saved_mode_) ::tcsetattr(terminal_, TCSANOW, &*saved_mode_);
}

bool StdioConsole::read_terminal(int fd) {
    termios mode{};
    if (!::isatty(fd) || ::tcgetattr(fd, &mode) != 0) return false;
    // Copied before the edits below, as this is what the destructor puts back.
    saved_mode_ = mode;
    terminal_ = fd;
    // Byte by byte as typed, Enter as the CR a serial terminal sends; reads
    // return what is there without waiting.
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &mode);
    return true;
}

void StdioConsole::service() {
    if (terminal_ < 0) return;
    std::uint8_t typed[256];
    ssize_t n;
    while ((n = ::read(terminal_, typed, sizeof typed)) > 0) input_.insert(input_.end(), typed, typed + n);
}

void StdioConsole::put(std::uint8_t byte) {
    if (!error_.empty()) return;
    buffer_.push_back(byte);
    if (byte == '\n' || buffer_.size() >= kBufferSize) flush();
}

void StdioConsole::flush() {
    std::size_t done = 0;
    // A write may take only part: of 100 bytes it may accept 60, and the next round offers the
    // other 40.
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
            // A write that returns 0 sets no errno, so EIO stands in for it.
            error_ = "cannot write the console to " + name_ + ": " + std::strerror(n < 0 ? errno : EIO);
        }
    }
    // After an error this also discards the bytes not written.
    buffer_.clear();
}

}  // namespace tw
