#include "gdb/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace tw::gdb {

Server::Server(DebugTarget& target, std::uint16_t port) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) throw ListenError(std::string("GDB server: cannot open a socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(listen_, 1) < 0) {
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
    if (listen_ >= 0) ::close(listen_);
}

void Server::accept_client() {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    session_ = std::make_unique<Session>(target_);
}

void Server::drop_client() {
    ::close(client_);
    client_ = -1;
    session_.reset();
}

bool Server::write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void Server::poll(int timeout_ms) {
    if (client_ < 0) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN)) accept_client();
        // A debugger that attaches finds the target stopped: the owner
        // runs the board no more while one is attached.
        if (client_ < 0) return;
    }
    const bool running = session_->running();
    pollfd p{client_, POLLIN, 0};
    const int ready = ::poll(&p, 1, running ? 0 : timeout_ms);
    if (ready > 0) {
        char buf[4096];
        const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
        if (n <= 0) {  // gone, mid-packet or not: the target runs on
            target_.detach();
            drop_client();
            return;
        }
        session_->receive(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    session_->run_slice();
    const std::string out = session_->take_output();
    if (!out.empty() && !write_all(out)) {
        target_.detach();
        drop_client();
        return;
    }
    if (session_->end() != Session::End::None) {
        killed_ = session_->end() == Session::End::Killed;
        drop_client();
    }
}

void serve(Board& board, const ServeOptions& options, std::ostream& report) {
    RunControl control(board);
    BoardTarget target(control);
    Server server(target, options.port);
    report << "tickwell-sim: GDB server listening on 127.0.0.1:" << server.port() << std::endl;

    bool held = options.wait;  // waits for a debugger's first continue
    auto wall_start = std::chrono::steady_clock::now();
    Cycles board_start = board.time().now();
    while (board.time().now() < options.end) {
        if (options.service) options.service();
        const bool was_connected = server.connected();
        if (server.connected() || held) {
            server.poll(20);
            if (server.connected()) held = false;
            if (held) continue;
            if (was_connected && !server.connected()) {
                // Killed: the emulated board is switched off. Detached, or
                // the debugger went away: the run goes on.
                if (server.killed()) return;
                wall_start = std::chrono::steady_clock::now();
                board_start = board.time().now();
            }
            continue;
        }
        // Free running, with an ear for a debugger.
        const Cycles step = std::min<Cycles>(milliseconds(10), options.end - board.time().now());
        control.run_for(step);
        server.poll(0);
        if (options.realtime && !server.connected()) {
            const auto due =
                wall_start + std::chrono::nanoseconds((board.time().now() - board_start) * 1'000'000'000ull / kCoreHz);
            std::this_thread::sleep_until(due);
        }
    }
}

}  // namespace tw::gdb
