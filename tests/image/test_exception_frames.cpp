// Exception entry and return as the architecture manual gives them: the
// frame's 8-byte alignment and xPSR bit 9, EXC_RETURN by the mode an
// exception interrupts, the return values no entry leaves, the Thumb bit a
// vector lacks, and a fault in the HardFault handler. Handlers and thread
// code are small routines written into RAM; the vectors point at them.
#include "image_fixture.h"

namespace tw::test {
namespace {

constexpr std::uint32_t kVectors = 0x08000000;
constexpr unsigned kResetVector = 1, kHardFault = 3, kSvc = 11;
constexpr std::uint32_t kThread = 0x20004000, kSvcHandler = 0x20004100, kFaultHandler = 0x20004200;
constexpr std::uint32_t kThumb = 1u << 24, kAligned = 1u << 9;

// Thumb encodings.
using Code = std::vector<std::uint8_t>;
const Code kUdf = {0x00, 0xDE};
const Code kSvc0 = {0x00, 0xDF};
const Code kSpin = {0xFE, 0xE7};            // b .
const Code kMarkR4 = {0x07, 0x24};          // movs r4, #7
const Code kReturn = {0x70, 0x47};          // bx lr
const Code kSkipStackedUdf = {0x06, 0x98,   // ldr r0, [sp, #24]: the stacked return address
                              0x02, 0x30,   // adds r0, #2: past the udf there
                              0x06, 0x90,   // str r0, [sp, #24]
                              0x70, 0x47};  // bx lr

Code operator+(Code a, const Code& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// mvn r0, #imm; bx r0: a branch to ~imm.
Code branch_to_inverse_of(std::uint8_t imm) {
    return {0x6F, 0xF0, imm, 0x00, 0x00, 0x47};
}

class ExceptionFrames : public ImageTest {
protected:
    void set_vector(unsigned number, std::uint32_t value) {
        write_bytes(kVectors + 4 * number,
                    {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                     static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
    }
    Cpu& cpu() { return board().cpu(); }
    RunResult run_to(std::uint32_t address) {
        return board().run_core(board().time().now() + milliseconds(1), address);
    }
};

TEST_P(ExceptionFrames, TheFrameEndsOnAnEightByteBoundaryAndBit9OfItsXpsrUndoesThePadding) {
    struct Case {
        std::uint32_t sp;
        std::uint32_t frame;  // where r0 is stacked
        bool padded;
    };
    const Case cases[] = {
        {0x20004F00, 0x20004F00 - 32, false},
        {0x20004F04, 0x20004F00 - 32, true},
        {0x20004F08, 0x20004F08 - 32, false},
        {0x20004F0C, 0x20004F08 - 32, true},
    };
    for (const Case& c : cases) {
        boot_to_main();
        set_vector(kHardFault, kFaultHandler | 1);
        write_bytes(kFaultHandler, kSkipStackedUdf);
        write_bytes(kThread, kUdf + kSpin);
        cpu().set_reg(Reg::SP, c.sp);
        cpu().set_reg(Reg::PC, kThread);
        const RunResult in = run_to(kFaultHandler);
        ASSERT_EQ(in.reason, StopReason::Breakpoint) << std::hex << c.sp << ": " << in.detail;
        EXPECT_EQ(cpu().reg(Reg::SP), c.frame) << std::hex << c.sp;
        EXPECT_EQ(read32(c.frame + 24), kThread) << std::hex << c.sp;
        EXPECT_EQ((read32(c.frame + 28) & kAligned) != 0, c.padded) << std::hex << c.sp;
        if (c.padded) {
            EXPECT_EQ(read32(c.frame + 32), MemoryMap::kRamPattern) << "the padding word is not written";
        }

        // The return takes the padding back: the thread spins on its old stack.
        const RunResult back = board().run_for(milliseconds(1));
        EXPECT_EQ(back.reason, StopReason::TimeReached) << back.detail;
        EXPECT_EQ(cpu().reg(Reg::PC), kThread + 2);
        EXPECT_EQ(cpu().reg(Reg::SP), c.sp) << std::hex << c.sp;
        EXPECT_EQ(cpu().reg(Reg::XPSR) & (0x1FFu | kAligned), 0u);
    }
}

TEST_P(ExceptionFrames, AFaultInAHandlerIsEnteredWithExcReturnToHandlerModeAndReturnsThere) {
    boot_to_main();
    set_vector(kSvc, kSvcHandler | 1);
    set_vector(kHardFault, kFaultHandler | 1);
    write_bytes(kThread, kSvc0 + kSpin);
    write_bytes(kSvcHandler, kUdf + kMarkR4 + kReturn);
    write_bytes(kFaultHandler, kSkipStackedUdf);
    const std::uint32_t sp = cpu().reg(Reg::SP);
    cpu().set_reg(Reg::R4, 0);
    cpu().set_reg(Reg::PC, kThread);

    ASSERT_EQ(run_to(kSvcHandler).reason, StopReason::Breakpoint);
    EXPECT_EQ(cpu().reg(Reg::LR), 0xFFFFFFF9u) << "taken from Thread mode on MSP";
    const RunResult in = run_to(kFaultHandler);
    ASSERT_EQ(in.reason, StopReason::Breakpoint) << in.detail;
    EXPECT_EQ(in.exception, 3u);
    EXPECT_EQ(cpu().reg(Reg::LR), 0xFFFFFFF1u) << "taken from Handler mode";
    const std::uint32_t frame = cpu().reg(Reg::SP);
    EXPECT_EQ(read32(frame + 24), kSvcHandler);
    EXPECT_EQ(read32(frame + 28) & 0x1FFu, kSvc) << "the stacked IPSR is the SVC's";

    // Back in the SVC handler past its udf, then back in Thread mode.
    const RunResult back = board().run_for(milliseconds(1));
    EXPECT_EQ(back.reason, StopReason::TimeReached) << back.detail;
    EXPECT_EQ(cpu().reg(Reg::R4), 7u) << "the SVC handler ran on after the fault";
    EXPECT_EQ(cpu().reg(Reg::PC), kThread + 2);
    EXPECT_EQ(cpu().reg(Reg::XPSR) & 0x1FFu, 0u);
    EXPECT_EQ(cpu().reg(Reg::SP), sp);
}

TEST_P(ExceptionFrames, AReturnValueThatNoEntryLeftHereIsAFault) {
    struct Case {
        const char* what;
        std::uint8_t inverse;  // the EXC_RETURN is ~inverse
    };
    const Case cases[] = {
        {"to Handler mode with nothing to go back to (0xfffffff1)", 0x0E},
        {"a reserved value (0xffffffe9)", 0x16},
        {"a reserved value (0xfffffff5)", 0x0A},
    };
    for (const Case& c : cases) {
        boot_to_main();
        set_vector(kSvc, kSvcHandler | 1);
        write_bytes(kThread, kSvc0 + kSpin);
        write_bytes(kSvcHandler, branch_to_inverse_of(c.inverse));
        cpu().set_reg(Reg::PC, kThread);
        const RunResult r = board().run_for(milliseconds(1));
        ASSERT_EQ(r.reason, StopReason::Parked) << c.what << ": " << r.detail;
        EXPECT_EQ(r.pc, sym("Default_Handler") & ~1u) << c.what;
        EXPECT_EQ(r.exception, 3u) << c.what;
        EXPECT_EQ(cpu().reg(Reg::LR), 0xFFFFFFF1u) << c.what << ": the fault is the SVC handler's";
        EXPECT_EQ(read32(cpu().reg(Reg::SP) + 24), kSvcHandler + 4) << c.what << ": at the branch";
    }
}

TEST_P(ExceptionFrames, AFaultInTheHardFaultHandlerLocksUpAtOnceWithOneFramePushed) {
    boot_to_main();
    set_vector(kHardFault, kFaultHandler | 1);
    write_bytes(kFaultHandler, kUdf);
    write_bytes(kThread, kUdf);
    const std::uint32_t sp = 0x20004F00;
    cpu().set_reg(Reg::SP, sp);
    cpu().set_reg(Reg::PC, kThread);
    const MemoryRegion& memory = cpu().memory_map().ram;
    const auto ram = cpu().read_memory(memory.base, memory.size);
    const RunResult r = board().run_for(milliseconds(1));
    ASSERT_EQ(r.reason, StopReason::Lockup) << r.detail;
    EXPECT_EQ(r.pc, kFaultHandler);
    EXPECT_EQ(r.exception, 3u);
    EXPECT_EQ(cpu().reg(Reg::SP), sp - 32);
    EXPECT_EQ(read32(sp - 32 + 24), kThread);
    // Nothing but that one frame was written.
    auto after = cpu().read_memory(memory.base, memory.size);
    const std::size_t frame = sp - 32 - memory.base;
    std::copy(ram.begin() + frame, ram.begin() + frame + 32, after.begin() + frame);
    EXPECT_TRUE(after == ram);
}

TEST_P(ExceptionFrames, AVectorWithoutTheThumbBitFaultsAtItsFirstInstruction) {
    // The reset vector: HardFault before the reset routine's first
    // instruction, its frame holding the routine's address and EPSR.T clear.
    boot();
    const std::uint32_t entry = sym("Reset_Handler") & ~1u;
    set_vector(kResetVector, entry);
    board().reset();
    const RunResult r = board().run_for(milliseconds(1));
    ASSERT_EQ(r.reason, StopReason::Parked) << r.detail;
    EXPECT_EQ(r.pc, sym("Default_Handler") & ~1u);
    EXPECT_EQ(r.exception, 3u);
    EXPECT_NE(r.detail.find("INVSTATE"), std::string::npos) << r.detail;
    const std::uint32_t frame = cpu().reg(Reg::SP);
    EXPECT_EQ(read32(frame + 24), entry);
    EXPECT_EQ(read32(frame + 28) & kThumb, 0u);
    EXPECT_EQ(cpu().instructions(), 0u) << "not one instruction of the reset routine ran";

    // An SVC handler's: the SVC is taken, its handler's first instruction
    // faults, and that HardFault is taken from Handler mode.
    boot_to_main();
    set_vector(kSvc, kSvcHandler);
    write_bytes(kSvcHandler, kMarkR4 + kReturn);
    write_bytes(kThread, kSvc0 + kSpin);
    cpu().set_reg(Reg::R4, 0);
    cpu().set_reg(Reg::PC, kThread);
    const RunResult svc = board().run_for(milliseconds(1));
    ASSERT_EQ(svc.reason, StopReason::Parked) << svc.detail;
    EXPECT_EQ(svc.exception, 3u);
    EXPECT_EQ(cpu().reg(Reg::R4), 0u) << "the handler's first instruction did not run";
    EXPECT_EQ(cpu().reg(Reg::LR), 0xFFFFFFF1u);
    EXPECT_EQ(read32(cpu().reg(Reg::SP) + 24), kSvcHandler);
    EXPECT_EQ(read32(cpu().reg(Reg::SP) + 28) & (kThumb | 0x1FFu), kSvc) << "stacked IPSR 11, EPSR.T clear";

    // HardFault's own: its entry pushes one frame, then the core locks up.
    boot_to_main();
    set_vector(kHardFault, kFaultHandler);
    write_bytes(kThread, kUdf);
    const std::uint32_t sp = cpu().reg(Reg::SP);
    cpu().set_reg(Reg::PC, kThread);
    const RunResult locked = board().run_for(milliseconds(1));
    ASSERT_EQ(locked.reason, StopReason::Lockup) << locked.detail;
    EXPECT_NE(locked.detail.find("INVSTATE"), std::string::npos) << locked.detail;
    EXPECT_EQ(cpu().reg(Reg::SP), (sp - 32) & ~7u);
}

TW_INSTANTIATE_BUILDS(ExceptionFrames);

}  // namespace
}  // namespace tw::test
