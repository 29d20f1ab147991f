/*
 * Runs a measurement in a forked child, which sends its Figures back as raw bytes over a pipe. The
 * parent reads until it has the whole struct or the pipe ends, then reaps the child and turns a
 * short result into a note.
 */
#include "figures.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <exception>

namespace tw::bench {

void Figures::set_note(const std::string& text) {
    // strncpy adds no terminator when it cuts, so the last byte is set by hand; 199 characters
    // fit.
    std::strncpy(note, text.c_str(), sizeof note - 1);
    note[sizeof note - 1] = '\0';
}

Figures in_child(const std::function<Figures()>& measure) {
    Figures out;
    int fds[2];
    if (pipe(fds) != 0) {
        out.set_note("cannot create a pipe");
        return out;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        out.set_note("cannot fork");
        return out;
    }
    if (pid == 0) {
        close(fds[0]);
        Figures f;
        try {
            f = measure();
        } catch (const std::exception& e) {
            f = Figures{};
            f.set_note(e.what());
        }
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        f.peak_kib = usage.ru_maxrss;
        const ssize_t n = write(fds[1], &f, sizeof f);
        close(fds[1]);
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run and flush twice.
        _exit(n == static_cast<ssize_t>(sizeof f) ? 0 : 1);
    }
    // While the parent held a write end, read() would never see the end of a dead child's pipe.
    close(fds[1]);
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&out);
    while (got < sizeof out) {
        const ssize_t n = read(fds[0], bytes + got, sizeof out - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != sizeof out) {
        out = Figures{};
        out.set_note(WIFSIGNALED(status) ? "the measuring process died of signal " + std::to_string(WTERMSIG(status))
                                         : std::string("the measuring process reported nothing"));
    }
    return out;
}

}  // namespace tw::bench
