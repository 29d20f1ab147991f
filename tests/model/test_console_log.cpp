// The console log keeps the recent bytes with their times and stays flat
// however long the run.
#include <gtest/gtest.h>

#include <string>

#include "board/console_log.h"

namespace tw {
namespace {

TEST(ConsoleLog, KeepsEveryByteOfAShortRunInOrderWithItsTime) {
    ConsoleLog log(8);
    const std::string line = "RTC\r\n";
    for (std::size_t i = 0; i < line.size(); ++i) log.append(static_cast<std::uint8_t>(line[i]), 100 * i);
    EXPECT_EQ(log.text(), line);
    ASSERT_EQ(log.bytes().size(), line.size());
    for (std::size_t i = 0; i < line.size(); ++i) EXPECT_EQ(log.bytes()[i].time, 100 * i);
    EXPECT_EQ(log.total(), line.size());
    EXPECT_EQ(log.dropped(), 0u);
}

TEST(ConsoleLog, ABoardWeekOfConsoleStaysWithinItsBoundAndKeepsTheLatestBytes) {
    // About 90 console bytes per board second, for a week.
    constexpr std::uint64_t kBytes = 90ull * 7 * 24 * 3600;
    constexpr std::size_t kKeep = 4096;
    ConsoleLog log(kKeep);
    std::size_t largest = 0;
    for (std::uint64_t i = 0; i < kBytes; ++i) {
        log.append(static_cast<std::uint8_t>('a' + i % 26), i * 88'889);
        largest = std::max(largest, log.bytes().capacity());
    }
    EXPECT_LE(largest, 2 * kKeep);
    EXPECT_EQ(log.total(), kBytes);
    EXPECT_EQ(log.dropped() + log.bytes().size(), kBytes);
    ASSERT_GE(log.bytes().size(), kKeep);
    // The kept bytes are exactly the last ones sent, in order, with their times.
    for (std::size_t k = 0; k < log.bytes().size(); ++k) {
        const std::uint64_t i = log.dropped() + k;
        ASSERT_EQ(log.bytes()[k].byte, 'a' + i % 26) << k;
        ASSERT_EQ(log.bytes()[k].time, i * 88'889) << k;
    }
}

}  // namespace
}  // namespace tw
