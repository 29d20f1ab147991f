// tickwell-sim run as a user runs it: through a shell with redirections, or
// in the background with its stderr read line by line. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::test {

namespace fs = std::filesystem;

struct Outcome {
    int exit_code;
    std::string out, err;
};

inline std::string slurp_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::size_t line_count(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A scratch folder for one test.
class ScratchDir {
public:
    ScratchDir() {
        path_ = fs::temp_directory_path() / ("tw-cli-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Runs `script` with bash, with $SIM the emulator; stdout and stderr go to
// files unless the script redirects them itself. Killed after 30 s.
inline Outcome run_script(const ScratchDir& dir, const std::string& script) {
    const fs::path script_file = dir / "script.sh";
    std::ofstream(script_file) << "SIM=" << TW_SIM_BINARY << "\n" << script << "\n";
    const std::string cmd = "timeout -k 2 30 bash " + script_file.string() + " >" + (dir / "out").string() + " 2>" +
                            (dir / "err").string() + " </dev/null";
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp_file(dir / "out"), slurp_file(dir / "err")};
}

// Reads what `fd` gives until `want` shows up or `limit` passes; returns all
// that was read.
inline std::string read_until(int fd, std::string_view want, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    while (got.find(want) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;  // closed
    }
    return got;
}

// The emulator in the background, its stdout to /dev/null (or to the file
// `out`) and its stderr to a pipe this side reads. Killed (by its own pid)
// when the object goes.
class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
        int err_pipe[2];
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            ::dup2(err_pipe[1], 2);
            std::vector<char*> argv{const_cast<char*>(TW_SIM_BINARY)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(TW_SIM_BINARY, argv.data());
            ::_exit(127);
        }
        ::close(err_pipe[1]);
        err_ = err_pipe[0];
    }
    ~SimProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) ::close(err_);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The first whole stderr line that contains `want`, within `limit`.
    std::optional<std::string> stderr_line(std::string_view want, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (std::size_t nl; (nl = err_text_.find('\n', scanned_)) != std::string::npos; scanned_ = nl + 1) {
                const std::string line = err_text_.substr(scanned_, nl - scanned_);
                if (line.find(want) != std::string::npos) {
                    scanned_ = nl + 1;
                    return line;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            const std::string more = read_until(err_, "\n", left);
            if (more.empty()) return std::nullopt;
            err_text_ += more;
        }
    }
    const std::string& stderr_so_far() const { return err_text_; }
    pid_t pid() const { return pid_; }

    // Waits (bounded) for the run to end by itself: its exit code, 128 + the
    // signal that killed it, or -1 if it is still running.
    int wait_exit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // The rest of stderr, for the caller to look at.
                err_text_ += read_until(err_, "\n\n\n", std::chrono::milliseconds(200));
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            ::usleep(10'000);
        }
    }

private:
    pid_t pid_ = -1;
    int err_ = -1;
    std::string err_text_;
    std::size_t scanned_ = 0;
};

}  // namespace tw::test
