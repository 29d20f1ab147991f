#include "gdb/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gdb/rsp_packet.h"

namespace tw::gdb {

namespace {

// How long a refused debugger has to read why before its socket closes.
constexpr std::chrono::seconds kRefusalLinger{2};
// How often the sockets are looked at while the core runs.
constexpr std::chrono::milliseconds kLookEvery{1};

}  // namespace

Server::Server(DebugTarget& target, std::uint16_t port, std::ostream& report, bool hold)
    : target_(target), report_(report), waiting_(hold) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_ < 0) throw ListenError(std::string("GDB server: cannot open a socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(listen_, 4) < 0) {
        const std::string why = std::strerror(errno);
        ::close(listen_);
        throw ListenError("GDB server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

Server::~Server() {
    if (client_ >= 0) ::close(client_);
    for (const Refused& r : refused_) ::close(r.fd);
    if (listen_ >= 0) ::close(listen_);
}

bool Server::holds() const {
    // Held for the first debugger, or stopped by the one attached.
    return client_ >= 0 ? !session_->running() : waiting_;
}

void Server::accept_clients() {
    for (;;) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (client_ >= 0) {
            refuse(fd);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        client_ = fd;
        waiting_ = false;
        session_ = std::make_unique<Session>(target_);
    }
}

void Server::refuse(int fd) {
    // The acknowledgement and error reply of GDB's first packet (it shows
    // the error as it connects), then the end of the connection.
    const std::string no = "+" + frame("E.another debugger is attached to this tickwell-sim");
    (void)::send(fd, no.data(), no.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    refused_.push_back({fd, std::chrono::steady_clock::now() + kRefusalLinger});
    report_ << "tickwell-sim: GDB server: refused a second debugger (one is attached)" << std::endl;
}

void Server::drain_refused() {
    // Closed only once the client has closed too (or after a while): a
    // close with its packet unread would reset the connection, and the
    // reset can take the refusal with it.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(refused_, [now](const Refused& r) {
        char sink[512];
        ssize_t n;
        while ((n = ::recv(r.fd, sink, sizeof sink, 0)) > 0) {
        }
        const bool done = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || now >= r.until;
        if (done) ::close(r.fd);
        return done;
    });
}

void Server::drop_client(const std::string& why) {
    if (!why.empty()) report_ << "tickwell-sim: GDB server: " << why << std::endl;
    // The target runs on without the debugger.
    if (!killed_) target_.detach();
    ::close(client_);
    client_ = -1;
    session_.reset();
    unsent_.clear();
}

void Server::read_client() {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
        if (n > 0) {
            session_->receive(std::string_view(buf, static_cast<std::size_t>(n)));
            if (session_->end() != Session::End::None) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        drop_client();  // gone, mid-packet or not: the target runs on
        return;
    }
}

void Server::write_client() {
    unsent_ += session_->take_output();
    while (!unsent_.empty()) {
        const ssize_t n = ::send(client_, unsent_.data(), unsent_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            unsent_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        drop_client();
        return;
    }
    if (unsent_.size() > kMaxUnread)
        drop_client("dropped the debugger: it sends but reads none of the replies (" +
                    std::to_string(unsent_.size() / 1024) + " KiB unread); the run goes on");
}

void Server::serve() {
    // While the core runs, slices follow each other in microseconds: the
    // sockets are looked at once a millisecond of wall time, soon enough
    // for a Ctrl-C.
    if (drives()) {
        const auto now = std::chrono::steady_clock::now();
        if (now < next_look_) return;
        next_look_ = now + kLookEvery;
    }
    // The client first: one that has just left is not there to refuse the
    // next one that connects.
    if (client_ >= 0) read_client();
    accept_clients();
    drain_refused();
    if (client_ < 0) return;
    write_client();
    if (client_ < 0) return;
    if (session_->end() != Session::End::None) {
        killed_ = session_->end() == Session::End::Killed;
        drop_client();
    }
}

void Server::run_slice() {
    session_->run_slice();
    // A stop goes out at once: the next slice may be a held one.
    write_client();
}

void Server::wait(std::chrono::milliseconds timeout) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {client_, POLLIN, 0}};
    if (client_ >= 0 && !unsent_.empty()) p[1].events |= POLLOUT;
    ::poll(p, client_ >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
}

void Server::report_exit(int code) {
    if (client_ < 0) return;
    if (session_->running()) {
        // As a process that exits: GDB says "exited with code N".
        unsent_ += frame("W" + to_hex({static_cast<std::uint8_t>(code)}));
        write_client();
        if (client_ < 0) return;
    }
    killed_ = true;  // the board is gone: nothing to detach from
    drop_client();
}

}  // namespace tw::gdb
