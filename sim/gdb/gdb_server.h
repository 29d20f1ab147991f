// The GDB server of tickwell-sim: a TCP socket on 127.0.0.1 that serves one
// debugger at a time, as a party of the board's run loop.
//
// A second debugger that connects while one is attached is refused at once
// with an error reply. Replies go out without blocking: a debugger that
// sends but never reads has its replies queued up to kMaxUnread, past which
// it is dropped (the run goes on as after a detach).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "board/run_loop.h"
#include "gdb/board_target.h"
#include "gdb/gdb_session.h"

namespace tw::gdb {

// The server's port cannot be had (taken, or not ours to take).
class ListenError : public SimError {
public:
    using SimError::SimError;
};

class Server : public RunLoop::Party {
public:
    // Replies a debugger may leave unread before it is dropped: far more
    // than any exchange of GDB's, which reads each reply before it sends on.
    static constexpr std::size_t kMaxUnread = std::size_t{1} << 20;

    // Listens on 127.0.0.1:port (0 picks a free port). Throws ListenError
    // if the port cannot be had. `hold`: the board waits for a debugger
    // before it runs at all. Its own reports go to `report`.
    Server(DebugTarget& target, std::uint16_t port, std::ostream& report, bool hold = false);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const { return port_; }
    bool connected() const { return client_ >= 0; }
    // The last debugger ended with a kill.
    bool killed() const { return killed_; }

    // The run loop's party: a debugger attached with the core stopped holds
    // the board; with the core running it runs the slices.
    void serve() override;
    bool holds() const override;
    void wait(std::chrono::milliseconds timeout) override;
    bool drives() const override { return client_ >= 0 && session_->running(); }
    void run_slice() override;
    bool ended() const override { return killed_; }

    // The run is over with exit code `code`: a debugger waiting for the
    // running core is told the process exited; the connection closes.
    void report_exit(int code);

private:
    void accept_clients();
    void refuse(int fd);
    void drain_refused();
    void read_client();
    void write_client();
    void drop_client(const std::string& why = {});

    DebugTarget& target_;
    std::ostream& report_;
    int listen_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
    bool waiting_ = false;  // held for the first debugger
    bool killed_ = false;
    std::unique_ptr<Session> session_;
    std::chrono::steady_clock::time_point next_look_{};  // at the sockets, while the core runs
    std::string unsent_;                                 // replies the client has not taken yet
    struct Refused {
        int fd;
        std::chrono::steady_clock::time_point until;
    };
    std::vector<Refused> refused_;  // told no, closed once they have read it
};

}  // namespace tw::gdb
