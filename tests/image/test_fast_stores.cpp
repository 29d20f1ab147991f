// Fast RAM stores (core/fast_stores.h) must change nothing the firmware
// sees. The product and an image that runs code from RAM and rewrites it
// run side by side with the fast path on and off; at every stop both boards
// agree on board time, instruction count, registers, RAM and every
// peripheral register, and over the whole run on the console bytes with
// their board times and on the I2C trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "board_snapshot.h"
#include "core/fast_stores.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

std::string describe(const I2cEvent& e) {
    return std::to_string(e.time) + " " + std::to_string(static_cast<int>(e.kind)) + " " + std::to_string(e.address) +
           (e.read ? "r" : "w") + " " + std::to_string(e.byte) + (e.ack ? " ack" : " nack");
}

struct SideBySide {
    std::unique_ptr<Board> board;
    std::vector<std::string> bus;
    std::ostringstream diagnostics;

    SideBySide(const std::string& path, bool fast_stores) {
        BoardConfig config;
        config.fast_stores = fast_stores;
        config.diagnostics = &diagnostics;
        board = std::make_unique<Board>(config);
        board->load(path);
        board->i2c_bus().add_observer([this](const I2cEvent& e) { bus.push_back(describe(e)); });
    }
};

struct Case {
    std::string build;
    std::string image;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.build << " " << c.image;
}

class FastStoresExact : public ::testing::TestWithParam<Case> {};

TEST_P(FastStoresExact, OnAndOffAgreeAtEveryStop) {
    const Case c = GetParam();
    SideBySide fast(image_path(c.build, c.image), true);
    SideBySide slow(image_path(c.build, c.image), false);
    ASSERT_NE(fast.board->cpu().fast_stores(), nullptr) << fast.diagnostics.str();
    ASSERT_EQ(slow.board->cpu().fast_stores(), nullptr);

    run_in_lockstep(*fast.board, *slow.board, 7, seconds(3));
    if (HasFailure()) return;

    const auto& fc = fast.board->console_bytes();
    const auto& sc = slow.board->console_bytes();
    ASSERT_EQ(fc.size(), sc.size());
    for (std::size_t i = 0; i < fc.size(); ++i) {
        ASSERT_EQ(fc[i].byte, sc[i].byte) << "console byte " << i;
        ASSERT_EQ(fc[i].time, sc[i].time) << "console byte " << i;
    }
    EXPECT_EQ(fast.bus, slow.bus);
    EXPECT_GT(fc.size(), 100u) << "the image printed too little for the comparison to mean much";
    EXPECT_EQ(fast.diagnostics.str(), slow.diagnostics.str());

    // The fast path was taken, and on the RAM-code image the engine's own
    // invalidation ran for the page that holds code.
    const FastStores::Counts& n = fast.board->cpu().fast_stores()->counts();
    EXPECT_GT(n.answered, 0u);
    if (c.image == "ram-code") {
        EXPECT_GT(n.ram_translations, 0u);
        EXPECT_GT(n.forwarded, 1000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, FastStoresExact,
                         ::testing::Values(Case{"debug", "tickwell"}, Case{"release", "tickwell"},
                                           Case{"debug", "ram-code"}, Case{"release", "ram-code"}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             std::string name = param.param.build + "_" + param.param.image;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

class RamCode : public ImageTest {};

// Code run from RAM and then rewritten runs as rewritten, with the fast
// path on and off: a copy over older code, one changed instruction, a
// routine that plants its own next instruction, and rounds that rewrite the
// code while data in the same page changes.
TEST_P(RamCode, RewrittenCodeRunsAsRewritten) {
    for (const bool fast_stores : {true, false}) {
        BoardConfig config;
        config.fast_stores = fast_stores;
        boot(config, "ram-code");
        ASSERT_EQ(board().run_for(seconds(2)).reason, StopReason::TimeReached);
        const std::string text = board().console_text();
        const std::string expected_start =
            "copied A: 11\n"
            "copied B over A: 22\n"
            "changed B's first instruction: 32\n"
            "rewrote itself: 77\n"
            "round 2000: 208\n"
            "round 4000: 160\n";
        EXPECT_EQ(text.substr(0, expected_start.size()), expected_start) << "fast stores " << fast_stores;
        EXPECT_EQ(text.find("stale"), std::string::npos) << text;
        EXPECT_NE(text.find("round 20000: 32\n"), std::string::npos) << "fast stores " << fast_stores;
    }
}

TW_INSTANTIATE_BUILDS(RamCode);

// The probe on an engine where the fast path cannot work leaves it off and
// says why; where it works it puts back what it borrowed.
TEST(FastStoresProbe, RefusesRamItCannotPlaceAndRestoresWhatItBorrows) {
    auto open = [] {
        uc_engine* uc = nullptr;
        EXPECT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), UC_ERR_OK);
        EXPECT_EQ(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), UC_ERR_OK);
        return uc;
    };
    constexpr std::uint32_t kRam = 0x20000000, kCode = 0x00001000;
    std::vector<std::uint8_t> ram(4096, 0x5A), code(1024, 0xC3);

    {
        // RAM mapped by the engine itself: no host buffer of ours to place.
        uc_engine* uc = open();
        ASSERT_EQ(uc_mem_map(uc, kRam, ram.size(), UC_PROT_ALL), UC_ERR_OK);
        ASSERT_EQ(uc_mem_map_ptr(uc, kCode, code.size(), UC_PROT_READ | UC_PROT_EXEC, code.data()), UC_ERR_OK);
        {
            FastStores stores(uc, {kRam, ram.data(), ram.size()}, {kCode, code.data(), code.size()});
            EXPECT_FALSE(stores.enabled());
            EXPECT_NE(stores.unavailable_reason().find("RAM"), std::string::npos) << stores.unavailable_reason();
        }
        uc_close(uc);
    }
    {
        uc_engine* uc = open();
        ASSERT_EQ(uc_mem_map_ptr(uc, kRam, ram.size(), UC_PROT_ALL, ram.data()), UC_ERR_OK);
        ASSERT_EQ(uc_mem_map_ptr(uc, kCode, code.size(), UC_PROT_READ | UC_PROT_EXEC, code.data()), UC_ERR_OK);
        const std::uint32_t r1 = 0x12345678;
        uc_reg_write(uc, UC_ARM_REG_R1, &r1);
        {
            FastStores stores(uc, {kRam, ram.data(), ram.size()}, {kCode, code.data(), code.size()});
            EXPECT_TRUE(stores.enabled()) << stores.unavailable_reason();
            EXPECT_TRUE(stores.marks_dirty());
        }
        EXPECT_TRUE(std::all_of(ram.begin(), ram.end(), [](std::uint8_t b) { return b == 0x5A; }));
        EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](std::uint8_t b) { return b == 0xC3; }));
        std::uint32_t r1_after = 0;
        uc_reg_read(uc, UC_ARM_REG_R1, &r1_after);
        EXPECT_EQ(r1_after, r1);
        uc_close(uc);
    }
}

TEST(FastStoresProbe, TheBoardUsesItUnlessTurnedOff) {
    std::ostringstream diagnostics;
    BoardConfig config;
    config.diagnostics = &diagnostics;
    Board on(config);
    ASSERT_NE(on.cpu().fast_stores(), nullptr) << diagnostics.str();
    EXPECT_TRUE(on.cpu().fast_stores()->marks_dirty());
    EXPECT_TRUE(on.cpu().direct_registers()) << "with the fast stores, the registers are read directly";
    config.fast_stores = false;
    Board off(config);
    EXPECT_EQ(off.cpu().fast_stores(), nullptr);
    EXPECT_FALSE(off.cpu().direct_registers());
    EXPECT_EQ(diagnostics.str(), "");
}

// The command line's switch: console and bus trace the same, byte for byte,
// and no warning on this engine.
TEST(FastStoresCommandLine, SlowStoresPrintsTheSame) {
    auto run = [](const std::string& extra) {
        const std::string cmd = std::string(TW_SIM_BINARY) + " --fast --seconds 2 --trace-i2c " + extra + " " +
                                image_path("debug") + " 2>&1 </dev/null";
        std::string out;
        FILE* pipe = popen(cmd.c_str(), "r");
        if (!pipe) return std::pair<std::string, int>{"", -1};
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        return std::pair<std::string, int>{out, pclose(pipe)};
    };
    const auto [fast, fast_status] = run("");
    const auto [slow, slow_status] = run("--slow-stores");
    EXPECT_EQ(fast_status, 0);
    EXPECT_EQ(slow_status, 0);
    EXPECT_NE(fast.find("RTC time is"), std::string::npos) << fast;
    EXPECT_EQ(fast.find("warning"), std::string::npos) << fast;
    EXPECT_TRUE(fast == slow) << "the outputs differ";
}

}  // namespace
}  // namespace tw::test
