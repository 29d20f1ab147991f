#include "console/tcp_console.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tw {

TcpConsole::TcpConsole(std::uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw ConsoleError(std::string("cannot make the console socket: ") + std::strerror(errno));
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // close() may change errno, so it is saved first; the destructor does not run after a
        // throw here, so the listener must be closed by hand.
        const int err = errno;
        ::close(listener_);
        throw ConsoleError("cannot serve the console on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err));
    }
    // For port 0 the kernel chose the port in bind(), and getsockname() wrote it over addr.
    port_ = ntohs(addr.sin_port);
}

TcpConsole::~TcpConsole() {
    drop_client();
    ::close(listener_);
}

std::string TcpConsole::where() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void TcpConsole::accept_client() {
    if (client_ >= 0) return;
    // With nobody waiting this returns -1 at once, which is also the "no client" value.
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void TcpConsole::refuse_others() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        (void)::send(fd, kTaken.data(), kTaken.size(), MSG_NOSIGNAL);
        // What it sent is read first: a close with bytes unread resets the
        // connection, and the reset can take the message with it.
        ::shutdown(fd, SHUT_WR);
        char sink[256];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
    }
}

bool TcpConsole::has_client() {
    accept_client();
    return client_ >= 0;
}

void TcpConsole::wait_for_client(std::chrono::milliseconds timeout) {
    pollfd p{listener_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(timeout.count()));
}

void TcpConsole::drop_client() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
}

void TcpConsole::put(std::uint8_t byte) {
    if (client_ < 0) accept_client();
    if (client_ < 0) return;
    ssize_t n;
    while ((n = ::send(client_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    // A full socket buffer loses the byte (a reader far behind); a reset or
    // closed connection ends this client.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) drop_client();
}

void TcpConsole::service() {
    // The client first: one that has just left is not there to turn the
    // next one away.
    std::uint8_t typed[256];
    while (client_ >= 0) {
        const ssize_t n = ::recv(client_, typed, sizeof typed, MSG_DONTWAIT);
        if (n > 0) {
            input_.insert(input_.end(), typed, typed + n);  // for the console's RX
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) drop_client();
        break;
    }
    accept_client();
    if (client_ >= 0) refuse_others();
}

}  // namespace tw
