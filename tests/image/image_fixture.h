// Runs the real cross-built firmware on the emulated board: one fixture, run
// once for each build type of the image.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"

namespace tw::test {

// "debug" is build/, "release" build/release/.
inline std::string image_path(const std::string& build, const std::string& name = "tickwell") {
    std::string dir = TW_FIRMWARE_DIR;
    if (build == "release") dir += "/release";
    if (name != "tickwell") dir += "/test-images";
    return dir + "/" + name + ".elf";
}

inline std::string build_name(const ::testing::TestParamInfo<std::string>& info) {
    return info.param;
}

// With TW_COVERAGE_DIR set (make coverage), each board the image tests run
// records coverage and leaves one file there, named after the test.
inline void save_coverage(const Board& board) {
    const char* dir = std::getenv("TW_COVERAGE_DIR");
    if (!dir || !*dir || !board.coverage()) return;
    static unsigned runs = 0;
    std::string name = "run";
    if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info())
        name = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : name)
        if (c == '/') c = '_';
    try {
        board.coverage()->write_file(std::string(dir) + "/" + name + "-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(++runs) + ".cov");
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
}

inline void record_coverage_if_asked(Board& board) {
    const char* dir = std::getenv("TW_COVERAGE_DIR");
    if (dir && *dir) board.record_coverage();
}

class ImageTest : public ::testing::TestWithParam<std::string> {
protected:
    ~ImageTest() override {
        if (board_) save_coverage(*board_);
    }

    // A board with the product image loaded, sitting at its reset vector.
    void boot(const BoardConfig& config = {}, const std::string& image = "tickwell") {
        BoardConfig c = config;
        c.diagnostics = &diagnostics_;
        if (board_) save_coverage(*board_);
        board_ = std::make_unique<Board>(c);
        board_->load(image_path(GetParam(), image));
        record_coverage_if_asked(*board_);
    }

    // Runs from reset to the first instruction of main.
    void boot_to_main(const BoardConfig& config = {}) {
        boot(config);
        const RunResult r = board().run_until("main", milliseconds(100));
        ASSERT_EQ(r.reason, StopReason::Breakpoint) << r.detail;
    }

    Board& board() { return *board_; }
    std::uint32_t sym(const char* name) { return board_->symbol(name); }
    std::uint32_t read32(std::uint32_t address) { return board_->cpu().read32(address); }
    std::uint8_t read8(std::uint32_t address) { return board_->cpu().read_memory(address, 1)[0]; }
    void write_bytes(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
        board_->cpu().write_memory(address, bytes);
    }
    std::uint32_t call(const char* name, const std::vector<std::uint32_t>& args = {}) {
        return board_->call(name, args);
    }
    std::int32_t call_signed(const char* name, const std::vector<std::uint32_t>& args = {}) {
        return static_cast<std::int32_t>(call(name, args));
    }
    // The C library's errno of the image.
    std::uint32_t image_errno() { return read32(call("__errno")); }
    void set_image_errno(std::uint32_t value) { board_->cpu().write32(call("__errno"), value); }

    // Emulator reports (unmodelled addresses, guest errors).
    std::string diagnostics() const { return diagnostics_.str(); }

    std::ostringstream diagnostics_;
    std::unique_ptr<Board> board_;
};

#define TW_INSTANTIATE_BUILDS(Suite) \
    INSTANTIATE_TEST_SUITE_P(Builds, Suite, ::testing::Values("debug", "release"), ::tw::test::build_name)

}  // namespace tw::test
