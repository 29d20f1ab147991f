// --strict: the first access by the firmware to a register, a field or an
// address the emulator does not model ends the run with exit code 7 and one
// line naming it; without it the access is reported once and the run goes on.
#include <optional>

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
        // Reads where no block is: each named after the chip's block there.
        {"TIM1's SR", 0x40012C10, false, 0,
         "read from unmodelled peripheral address 0x40012c10 at PC 0x800000c (reads 0, writes ignored): TIM1, "
         "offset 0x10, is not modelled",
         "--strict: read from unmodelled peripheral address 0x40012c10 at PC 0x800000c: the emulator models no block "
         "there (TIM1, offset 0x10, is not modelled)"},
        {"ADC1's SR", 0x40012400, false, 0, "(reads 0, writes ignored): ADC1, offset 0x0, is not modelled",
         "--strict: read from unmodelled peripheral address 0x40012400 at PC 0x800000c: the emulator models no block "
         "there (ADC1, offset 0x0, is not modelled)"},
        {"SPI1's SR", 0x40013008, false, 0, "(reads 0, writes ignored): SPI1, offset 0x8, is not modelled",
         "--strict: read from unmodelled peripheral address 0x40013008 at PC 0x800000c: the emulator models no block "
         "there (SPI1, offset 0x8, is not modelled)"},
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
        EXPECT_EQ(o.err.find("has been reading"), std::string::npos) << "one read is no wait: " << o.err;
        // With it: exit 7 and the one line, and nothing of the park.
        o = run_script(dir, "\"$SIM\" --fast --strict --seconds 1 " + image.string());
        EXPECT_EQ(o.exit_code, 7) << o.err;
        EXPECT_NE(o.err.find("tickwell-sim: " + std::string(c.line)), std::string::npos) << o.err;
        EXPECT_EQ(line_count(o.err), 1u) << o.err;
    }
}

// A field a model keeps but does not read as the chip would (the DWT's PC
// sampler reads 0): a read of its register is said only under --strict.
TEST(CliStrict, AReadOfAFieldNotModelledIsSaidOnlyUnderStrict) {
    ScratchDir dir;
    const fs::path image = dir / "pcsr.elf";
    std::ofstream(image, std::ios::binary) << one_access_image(0xE000101C, false);
    Outcome o = run_script(dir, "\"$SIM\" --fast --seconds 1 " + image.string());
    EXPECT_EQ(o.exit_code, 5) << o.err;
    EXPECT_EQ(o.err.find("PCSR"), std::string::npos) << o.err;
    o = run_script(dir, "\"$SIM\" --fast --strict --seconds 1 " + image.string());
    EXPECT_EQ(o.exit_code, 7) << o.err;
    EXPECT_EQ(o.err,
              "tickwell-sim: --strict: DWT: read of PCSR.EIASAMPLE (offset 0x1c, 0xe000101c) at PC 0x800000c: a field "
              "not modelled (0, not the sampled PC: the PC sampler is not modelled)\n");
}

// The core polls `first` (and `second` in the same round, where given) for ever.
std::string poll_image(std::uint32_t first, std::optional<std::uint32_t> second = std::nullopt) {
    const std::uint32_t vectors[2] = {0x20005000, 0x08000008 | 1};
    // ldr r0, =first; ldr r2, =second; 1: ldr r1, [r0]; ldr r3, [r2] (or nop); b 1b; nop
    const std::uint16_t code[6] = {0x4802, 0x4A03, 0x6801, static_cast<std::uint16_t>(second ? 0x6813 : 0xBF00),
                                   0xE7FC, 0xBF00};
    const std::uint32_t literals[2] = {first, second.value_or(0)};
    std::string body(reinterpret_cast<const char*>(vectors), sizeof vectors);
    body.append(reinterpret_cast<const char*>(code), sizeof code);
    body.append(reinterpret_cast<const char*>(literals), sizeof literals);
    return arm_exec_with_symbols(body, {function_symbol(1, 0x08000009, 12)}, std::string("\0poll\0", 6));
}

// A run that ends while the core waits on what is not modelled says so
// (without --strict, which would have ended it at the first read); a poll
// of modelled registers, or one that reaches another block each round, does not.
TEST(CliStrict, ARunEndingInAWaitOnWhatIsNotModelledSaysSo) {
    ScratchDir dir;
    struct Case {
        const char* what;
        std::string image;
        const char* line;  // none: no line about a wait
    };
    const Case cases[] = {
        // The first read comes after the two literal loads: 3 cycles, the second pipelined behind the first.
        {"TIM1's SR", poll_image(0x40012C10),
         "tickwell-sim: the core has been reading unmodelled peripheral address 0x40012c10 (TIM1, offset 0x10) at PC "
         "0x800000c since board time 0.000000375 s with no other peripheral access"},
        {"the PC sampler", poll_image(0xE000101C),
         "tickwell-sim: the core has been reading DWT's offset 0x1c (0xe000101c) at PC 0x800000c since board time "
         "0.000000375 s"},
        {"RCC's reserved 0x28", poll_image(0x40021028), "reading RCC's offset 0x28 (0x40021028) at PC 0x800000c"},
        {"RCC_CR, modelled", poll_image(0x40021000), nullptr},
        {"TIM1's SR and RCC_CR in turn", poll_image(0x40012C10, 0x40021000), nullptr},
        {"TIM1's SR and SPI1's in turn", poll_image(0x40012C10, 0x40013008), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path image = dir / "poll.elf";
        std::ofstream(image, std::ios::binary) << c.image;
        const Outcome o = run_script(dir, "\"$SIM\" --fast --seconds 500ms " + image.string());
        EXPECT_EQ(o.exit_code, 0) << o.err;
        if (c.line)
            EXPECT_NE(o.err.find(c.line), std::string::npos) << o.err;
        else
            EXPECT_EQ(o.err.find("has been reading"), std::string::npos) << o.err;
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
