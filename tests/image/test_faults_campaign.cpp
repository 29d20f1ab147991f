// Seeded random schedules of device and line faults and resets on the Release image, each run
// checked by FaultWatch. TW_FAULT_SEEDS sets the number of seeds (200 when
// unset; `make soak SEEDS=N`); each seed's faults are printed on failure as
// --fault options that replay it with tickwell-sim.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "board/faults.h"
#include "fault_watch.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

constexpr unsigned kShards = 20;  // ctest runs them side by side

unsigned seed_count() {
    const char* text = std::getenv("TW_FAULT_SEEDS");
    if (!text || !*text) return 200;
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (*end != '\0' || n == 0 || n > 10'000'000) {
        ADD_FAILURE() << "TW_FAULT_SEEDS wants a whole number of seeds from 1, not '" << text << "'";
        return 0;
    }
    return static_cast<unsigned>(n);
}

std::string ms(std::uint64_t value) {
    return std::to_string(value) + "ms";
}

std::string hex_byte(unsigned b) {
    static constexpr char kHex[] = "0123456789abcdef";
    return {kHex[b >> 4], kHex[b & 15u]};
}

// One to three faults between 0.3 s and 2.5 s, on the clock chip, on the
// lines, or a reset of the chip.
struct Schedule {
    BoardConfig config;
    std::vector<std::string> faults;
};

Schedule random_schedule(unsigned seed) {
    std::mt19937 rng(seed);
    const auto pick = [&](unsigned low, unsigned high) {
        return std::uniform_int_distribution<unsigned>(low, high)(rng);
    };
    Schedule s;
    s.config.rtc_hours = pick(0, 23), s.config.rtc_minutes = pick(0, 59),
    s.config.rtc_seconds = pick(2, 5);  // a writing pass within the faults' span
    const unsigned count = pick(1, 3);
    for (unsigned i = 0; i < count; ++i) {
        const unsigned from = pick(300, 2500), to = from + pick(50, 1200);
        const std::string window = "from=" + ms(from) + ",to=" + ms(to);
        switch (pick(0, 12)) {
            case 0: s.faults.push_back("absent@0x68:" + window); break;
            case 1: s.faults.push_back("nack-address@0x68:" + window); break;
            case 2:
                s.faults.push_back("nack-address@0x68:from=" + ms(from) + ",tries=" + std::to_string(pick(1, 4)));
                break;
            case 3:
                s.faults.push_back("nack-data@0x68:byte=1,from=" + ms(from) + ",tries=" + std::to_string(pick(1, 3)));
                break;
            case 4: s.faults.push_back("nack-data@0x68:byte=" + std::to_string(pick(2, 4)) + "," + window); break;
            case 5: {
                std::string bytes;
                for (int b = 0; b < 3; ++b) {
                    // Half plain BCD times (seconds 5 among them), half any byte.
                    const unsigned value = pick(0, 1) ? to_bcd(static_cast<int>(pick(0, 9))) : pick(0, 255);
                    bytes += (bytes.empty() ? "" : ":") + hex_byte(value);
                }
                s.faults.push_back("rtc-bytes:bytes=" + bytes + "," + window);
                break;
            }
            case 6: s.faults.push_back("rtc-power-loss:at=" + ms(from)); break;
            case 7: s.faults.push_back("absent@0x68:from=" + ms(from) + ",to=" + ms(from + pick(1, 30))); break;
            case 8: s.faults.push_back("stuck-sda:at=" + ms(from)); break;
            case 9:
                // From a moment inside one byte up to a few passes.
                s.faults.push_back("scl-low:at=" + ms(from) + ",for=" + std::to_string(pick(20, 600'000)) + "us");
                break;
            case 10:
                s.faults.push_back("glitch:at=" + ms(from) + ",condition=" + (pick(0, 1) ? "start" : "stop"));
                break;
            case 11: s.faults.push_back("arbitration:at=" + ms(from)); break;
            default:
                // To the microsecond: anywhere in a transfer's bits.
                s.faults.push_back("reset:at=" + std::to_string(from * 1000 + pick(0, 999)) + "us");
                break;
        }
    }
    return s;
}

std::string replay(const Schedule& s) {
    std::string out = "--rtc-time " + std::to_string(s.config.rtc_hours) + ":" + std::to_string(s.config.rtc_minutes) +
                      ":" + std::to_string(s.config.rtc_seconds);
    for (const auto& f : s.faults) out += " --fault " + f;
    return out;
}

// What the seeds of a shard came to.
struct Tally {
    unsigned runs = 0, faults = 0, line_faults = 0;
    std::size_t failed_lines = 0, time_lines = 0, writing_passes = 0;
};

// Runs one schedule on the Release image and checks it with FaultWatch;
// adds to `tally` when every check held.
void run_schedule(const Schedule& schedule, Tally& tally) {
    std::ostringstream diagnostics;
    BoardConfig config = schedule.config;
    config.diagnostics = &diagnostics;
    Board board(config);
    board.load(image_path("release"));
    FaultWatch watch(board);
    for (const auto& f : schedule.faults) {
        board.faults().add(f);
        if (const ScriptedFault parsed = parse_fault(f); parsed.kind == FaultKind::Reset) watch.reset_at(parsed.from);
    }
    // Runs until 1.5 s after the last fault, in steps, so that a fault
    // counted in tries ends when its tries are spent.
    for (;;) {
        const Cycles ended = board.faults().ended_at();
        if (ended != kNever && board.time().now() >= ended + milliseconds(1500)) break;
        if (board.time().now() >= seconds(12)) break;
        const RunResult r = board.run_for(milliseconds(100));
        if (r.reason != StopReason::TimeReached) {
            ADD_FAILURE() << "the core stopped: " << r.detail;
            return;
        }
    }
    const Cycles ended = board.faults().ended_at();
    ASSERT_NE(ended, kNever) << "a fault still acted after 12 s";
    watch.check(ended);
    // A recovery disables I2C1 in the middle of a byte that a held SCL
    // stalled, and the emulator says so: expected under a line fault
    // only, and the only note then.
    const auto on_lines = [](const std::string& f) { return is_line_fault(parse_fault(f).kind); };
    const bool line_fault = std::any_of(schedule.faults.begin(), schedule.faults.end(), on_lines);
    std::string notes = diagnostics.str();
    if (line_fault) {
        const std::string stalled_disable =
            "tickwell-sim: I2C1: PE cleared during a transfer; the interface stops after the current byte\n";
        if (const auto at = notes.find(stalled_disable); at != std::string::npos)
            notes.erase(at, stalled_disable.size());
    }
    EXPECT_EQ(notes, "");
    if (::testing::Test::HasFailure()) return;
    ++tally.runs, tally.faults += static_cast<unsigned>(schedule.faults.size());
    tally.line_faults += static_cast<unsigned>(std::count_if(schedule.faults.begin(), schedule.faults.end(), on_lines));
    for (const auto& l : watch.lines()) {
        tally.failed_lines += l.text == "RTC read failed";
        tally.time_lines += l.text.starts_with("RTC time is: ");
    }
    tally.writing_passes += watch.writing_passes();
}

class FaultCampaign : public ::testing::TestWithParam<unsigned> {};

TEST_P(FaultCampaign, RandomDeviceAndLineFaultsKeepEveryInvariant) {
    const unsigned seeds = seed_count();
    Tally tally;
    for (unsigned seed = GetParam(); seed < seeds; seed += kShards) {
        const Schedule schedule = random_schedule(seed);
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + replay(schedule));
        run_schedule(schedule, tally);
        if (HasFailure()) return;  // the first failing seed says enough
    }
    std::cout << "shard " << GetParam() << ": " << tally.runs << " seeds, " << tally.faults << " faults ("
              << tally.line_faults << " on the lines), " << tally.failed_lines << " failed passes, " << tally.time_lines
              << " time lines, " << tally.writing_passes << " writing passes\n";
}

// Seeds beyond the ones make test runs that once failed, each run on every
// build. 714873: a stuck SDA over the seconds byte of a writing pass the
// chip refuses: I2C1 sees the slave's 0 as the acknowledge and the pass
// goes on, its later bytes taken by the chip from its register 0 on.
// 7770: three rivals due before the same transfer win it once, not one
// transfer each.
TEST(FaultCampaignSeeds, OnceFailedSeedsKeepEveryInvariant) {
    struct Case {
        unsigned seed;
        const char* replay;
    };
    const Case cases[] = {
        {714873,
         "--rtc-time 12:7:3 --fault scl-low:at=2118ms,for=120961us --fault stuck-sda:at=2100ms --fault "
         "nack-data@0x68:byte=2,from=1412ms,to=2384ms"},
        {7770,
         "--rtc-time 13:42:4 --fault arbitration:at=946ms --fault arbitration:at=952ms --fault "
         "arbitration:at=854ms"},
    };
    for (const Case& c : cases) {
        const Schedule schedule = random_schedule(c.seed);
        SCOPED_TRACE("seed " + std::to_string(c.seed) + ": " + replay(schedule));
        ASSERT_EQ(replay(schedule), c.replay) << "the campaign draws its schedules otherwise now";
        Tally tally;
        run_schedule(schedule, tally);
        EXPECT_EQ(tally.runs, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, FaultCampaign, ::testing::Range(0u, kShards));

TEST(FaultCampaignReference, TheWritingPassDrawsAreNewlibsRandAfterSrand1) {
    // The first writing passes' times, as the clock monitor's tests know them.
    const int known[][2] = {{3, 13}, {9, 2}, {8, 0}, {6, 12}};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(writing_pass_bytes(i),
                  (std::vector<std::uint8_t>{0x00, 0x00, to_bcd(known[i][1]), to_bcd(known[i][0])}));
}

}  // namespace
}  // namespace tw::test
