// The GDB server of tickwell-sim: a TCP socket on 127.0.0.1 that serves one
// debugger at a time, and the board's run loop while it serves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>

#include "board/run_control.h"
#include "gdb/board_target.h"
#include "gdb/gdb_session.h"

namespace tw::gdb {

// The server's port cannot be had (taken, or not ours to take).
class ListenError : public SimError {
public:
    using SimError::SimError;
};

class Server {
public:
    // Listens on 127.0.0.1:port (0 picks a free port). Throws ListenError
    // if the port cannot be had.
    explicit Server(DebugTarget& target, std::uint16_t port);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const { return port_; }
    // While a debugger is connected it alone runs the target: the owner
    // must not run the board itself.
    bool connected() const { return client_ >= 0; }
    // The last debugger ended with a kill.
    bool killed() const { return killed_; }
    // Accepts a waiting client, reads what it sent, runs one slice of the
    // target if it is running, and writes the replies. Waits up to
    // `timeout_ms` for the client when there is nothing to do.
    void poll(int timeout_ms);

private:
    void accept_client();
    void drop_client();
    bool write_all(const std::string& bytes);

    DebugTarget& target_;
    int listen_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
    bool killed_ = false;
    std::unique_ptr<Session> session_;
};

struct ServeOptions {
    std::uint16_t port = 0;
    bool wait = false;              // the core waits at its reset vector for the debugger
    Cycles end = kNever;            // board time at which to stop serving
    bool realtime = false;          // pace free running to the wall clock
    std::function<void()> service;  // called between slices (the console's own work)
};

// The run loop with a debugger: the board runs on its own until a client
// attaches, the client runs it while attached, and it runs on after a
// detach. Returns when board time reaches `end`, or when a debugger kills
// the target.
void serve(Board& board, const ServeOptions& options, std::ostream& report);

}  // namespace tw::gdb
