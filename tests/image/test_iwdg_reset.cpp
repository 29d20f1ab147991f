// The independent watchdog resets the chip when the firmware stops
// refreshing it: at the board time its count gives, to the LSI cycle, with
// IWDGRSTF in RCC_CSR afterwards beside the flags kept from power-up.
#include <gtest/gtest.h>

#include <sstream>

#include "board/board.h"
#include "elf_builder.h"

namespace tw::test {
namespace {

TEST(IwdgReset, AnImageThatStartsItAndParksIsResetWhenTheCountRunsOut) {
    std::ostringstream log;
    BoardConfig config;
    config.diagnostics = &log;
    Board board(config);
    // Starts the watchdog (KR = 0xCCCC) and never refreshes it.
    const std::string bytes = one_access_image(0x40003000, true, 0xCCCC);
    board.load(ElfImage::parse(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), "iwdg.elf"));
    auto& iwdg = board.model<Iwdg>("IWDG");
    constexpr std::uint32_t kCsr = 0x24, kPin = 1u << 26, kPor = 1u << 27, kIwdg = 1u << 29;
    board.run_for(microseconds(10));
    // Counting from 0xFFF at /4 from the store, a few cycles after reset:
    // 4096 ticks of 4 LSI periods, 409.6 ms.
    const Cycles due = iwdg.reset_due();
    const Cycles started = due - 4096 * 4 * Iwdg::kLsiPeriod;
    EXPECT_LT(started, 20u);
    board.run_for(due - 1 - board.time().now());
    EXPECT_EQ(board.rcc().peek(kCsr), kPor | kPin) << "not yet";
    EXPECT_EQ(iwdg.reset_due(), due);
    board.run_for(2);
    EXPECT_EQ(board.rcc().peek(kCsr), kPor | kPin | kIwdg);
    // Reset at `due`: the image ran again from its reset vector and started
    // the watchdog anew, as many cycles after the reset as the first time.
    EXPECT_EQ(iwdg.reset_due(), due + due);
    EXPECT_EQ(log.str(), "");
}

}  // namespace
}  // namespace tw::test
