// Vectors that hold addresses of the exception-return range (erased flash
// reads 0xFFFFFFFF): taking one is a fetch from a region that never executes,
// so the core faults and, in the HardFault handler, locks up, within the
// board time asked for.
#include "image_fixture.h"

namespace tw::test {
namespace {

constexpr std::uint32_t kVectors = 0x08000000;
constexpr unsigned kReset = 1, kHardFault = 3;

class ErasedVectors : public ImageTest {
protected:
    void set_vector(unsigned number, std::uint32_t value) {
        write_bytes(kVectors + 4 * number,
                    {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                     static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
    }
};

TEST_P(ErasedVectors, ResetAndHardFaultErasedLockUpWithinTheTimeAsked) {
    for (const std::uint32_t erased : {0xFFFFFFFFu, 0xFFFFFFF9u, 0xFFFFFFE1u}) {
        boot();
        set_vector(kReset, erased);
        set_vector(kHardFault, erased);
        board().reset();
        const Cycles start = board().time().now();
        const RunResult r = board().run_for(milliseconds(5));
        EXPECT_EQ(r.reason, StopReason::Lockup) << std::hex << erased << ": " << r.detail;
        EXPECT_EQ(r.exception, 3u) << r.detail;
        EXPECT_NE(r.detail.find("execute-never address 0x" +
                                [&] {
                                    std::ostringstream s;
                                    s << std::hex << (erased & ~1u);
                                    return s.str();
                                }()),
                  std::string::npos)
            << r.detail;
        EXPECT_EQ(board().time().now(), start + milliseconds(5));
        EXPECT_EQ(board().cpu().instructions(), 0u);  // not one instruction ran
    }
}

TEST_P(ErasedVectors, AFaultWhoseHandlerVectorIsAnExceptionReturnValueLocksUp) {
    boot_to_main();
    set_vector(kHardFault, 0xFFFFFFF1);
    write_bytes(0x20004000, {0x00, 0xDE});  // udf
    board().cpu().set_reg(Reg::PC, 0x20004000);
    const RunResult r = board().run_for(milliseconds(1));
    // Not an exception return to the faulting instruction, again and again.
    EXPECT_EQ(r.reason, StopReason::Lockup) << r.detail;
    EXPECT_EQ(r.exception, 3u) << r.detail;
    EXPECT_NE(r.detail.find("execute-never address 0xfffffff0"), std::string::npos) << r.detail;
}

TW_INSTANTIATE_BUILDS(ErasedVectors);

}  // namespace
}  // namespace tw::test
