// --strict: the first access by the firmware to a register, a field or an
// address the emulator does not model ends the run with exit code 7 and one
// line naming it; without it the access is reported once and the run goes on.
#include "cli_process.h"
#include "elf_builder.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

TEST(CliStrict, TheFirstUnmodelledAccessEndsTheRunWithItsLine) {
    ScratchDir dir;
    struct Case {
        const char* what;
        std::uint32_t address;
        bool write;
        std::uint32_t value;
        const char* notice;  // without --strict, once
        const char* line;    // with it
    };
    const Case cases[] = {
        {"a register the block lacks (RCC's reserved 0x28)", 0x40021028, false, 0,
         "RCC: read from reserved offset 0x28 (reads 0)",
         "--strict: RCC: read from reserved offset 0x28 at PC 0x800000c: the model has no register there"},
        {"a field of a modelled register (RCC_CFGR.MCO)", 0x40021004, true, 0x04000000,
         "RCC: CFGR.MCO = 0x4 is not modelled",
         "--strict: RCC: write of 0x4 to CFGR.MCO (offset 0x4) at PC 0x800000c: a field not modelled (the clock "
         "output pin"},
        {"an address where no block is (bxCAN)", 0x40006400, true, 1,
         "write to unmodelled peripheral address 0x40006400 at PC 0x800000c (reads 0, writes ignored)",
         "--strict: write to unmodelled peripheral address 0x40006400 at PC 0x800000c: the emulator models no block "
         "there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path image = dir / "access.elf";
        std::ofstream(image, std::ios::binary) << one_access_image(c.address, c.write, c.value);
        // Without --strict: the notice, and the core parks after it (exit 5).
        Outcome o = run_script(dir, "\"$SIM\" --fast --seconds 1 " + image.string());
        EXPECT_EQ(o.exit_code, 5) << o.err;
        EXPECT_NE(o.err.find(c.notice), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("--strict"), std::string::npos) << o.err;
        // With it: exit 7 and the one line, and nothing of the park.
        o = run_script(dir, "\"$SIM\" --fast --strict --seconds 1 " + image.string());
        EXPECT_EQ(o.exit_code, 7) << o.err;
        EXPECT_NE(o.err.find("tickwell-sim: " + std::string(c.line)), std::string::npos) << o.err;
        EXPECT_EQ(line_count(o.err), 1u) << o.err;
    }
}

// The product images touch nothing the emulator lacks: they run their time
// out under --strict, with nothing on stderr.
TEST(CliStrict, TheProductImagesRunCleanForTwentyBoardSeconds) {
    ScratchDir dir;
    for (const char* build : {"release", "debug"}) {
        SCOPED_TRACE(build);
        const Outcome o = run_script(dir, "\"$SIM\" --fast --strict --seconds 20 " + image_path(build));
        EXPECT_EQ(o.exit_code, 0) << o.err;
        EXPECT_EQ(o.err, "") << o.err;
        EXPECT_NE(o.out.find("\r\n"), std::string::npos) << o.out;
    }
}

TEST(CliStrict, ItsHelpAndExitCodeAreListed) {
    ScratchDir dir;
    const Outcome o = run_script(dir, "\"$SIM\" --help");
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_NE(o.out.find("  --strict "), std::string::npos);
    EXPECT_NE(o.out.find("  7   --strict"), std::string::npos);
    // Given twice it is refused, as every option is.
    EXPECT_EQ(run_script(dir, "\"$SIM\" --strict --strict " + image_path("release")).exit_code, 2);
}

}  // namespace
}  // namespace tw::test
