// From reset to main, and what becomes of a fault or a returning main.
#include <elf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "elf_builder.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

class Reset : public ImageTest {};

TEST_P(Reset, MainStartsWithBssZeroDataCopiedAndTheRestOfRamUntouched) {
    boot_to_main();
    const std::uint32_t sbss = sym("_sbss"), ebss = sym("_ebss"), sdata = sym("_sdata"), edata = sym("_edata");
    ASSERT_GT(ebss, sbss);
    for (std::uint32_t a = sbss; a < ebss; ++a) ASSERT_EQ(read8(a), 0u) << std::hex << a;
    EXPECT_EQ(board().cpu().read_memory(sym("rtc_data"), 3), (std::vector<std::uint8_t>{0, 0, 0}));

    ASSERT_GT(edata, sdata);
    EXPECT_EQ(board().cpu().read_memory(sdata, edata - sdata),
              board().cpu().read_memory(sym("_sidata"), edata - sdata));

    // Above .bss, RAM still holds its power-up pattern: nothing but the few
    // words of stack the init runner used at the very top.
    EXPECT_GT(board().cpu().reg(Reg::SP), 0x20005000u - 64);
    for (std::uint32_t a = ebss; a < 0x20005000u - 256; a += 4)
        ASSERT_EQ(read32(a), MemoryMap::kRamPattern) << std::hex << a;
}

TEST_P(Reset, TheResetRoutineReloadsTheStackPointerFromTheLinkMap) {
    boot();
    board().cpu().set_reg(Reg::SP, 0x20001000);  // whatever the core loaded
    const RunResult r = board().run_until("main", milliseconds(100));
    ASSERT_EQ(r.reason, StopReason::Breakpoint);
    EXPECT_GT(board().cpu().reg(Reg::SP), 0x20005000u - 64);
}

TEST_P(Reset, AFaultParksInDefaultHandlerWithItsFrameAndTheConsoleFallsSilent) {
    boot();
    board().run_for(milliseconds(300));  // the scan is done and time lines flow
    ASSERT_FALSE(board().console_text().empty());

    // A routine in RAM that loads from where nothing answers: ldr r0, [r1]; bx lr.
    const std::uint32_t code = 0x20004000;
    write_bytes(code, {0x08, 0x68, 0x70, 0x47});
    board().cpu().set_reg(Reg::R1, 0x60000000);
    board().cpu().set_reg(Reg::PC, code);
    const RunResult r = board().run_for(milliseconds(10));
    ASSERT_EQ(r.reason, StopReason::Parked) << r.detail;
    EXPECT_EQ(r.pc, sym("Default_Handler") & ~1u);
    EXPECT_NE(r.detail.find("Default_Handler"), std::string::npos) << r.detail;
    EXPECT_NE(r.detail.find("0x60000000"), std::string::npos) << r.detail;
    EXPECT_NE(r.detail.find("0x20004000"), std::string::npos) << r.detail;

    // Entered as HardFault, with the frame of the faulting instruction.
    EXPECT_EQ(board().cpu().reg(Reg::XPSR) & 0x1FFu, 3u);
    EXPECT_EQ(board().cpu().reg(Reg::LR), 0xFFFFFFF9u);
    const std::uint32_t sp = board().cpu().reg(Reg::SP);
    EXPECT_EQ(read32(sp + 4), 0x60000000u);  // stacked r1
    EXPECT_EQ(read32(sp + 24), code);        // stacked return address

    const std::size_t shown = board().console_bytes().size();
    const RunResult later = board().run_for(seconds(2));
    EXPECT_EQ(later.reason, StopReason::Parked);
    EXPECT_EQ(board().console_bytes().size(), shown);
}

TEST_P(Reset, EveryKindOfFaultAndUnhandledExceptionEntersItsVectorWithAFrame) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> code;
        std::uint32_t r1;
        unsigned exception;
        std::uint32_t stacked_pc_offset;  // from the code's start
        bool stacked_pc_is_r1 = false;    // the branch's target instead
    };
    const Case cases[] = {
        {"load from nowhere", {0x08, 0x68}, 0x60000000, 3, 0},  // ldr r0, [r1]
        {"store to flash", {0x08, 0x60}, 0x08000000, 3, 0},     // str r0, [r1]
        // The frame holds the faulting instruction, not the start of its block.
        {"load from nowhere, third in its block",
         {0x01, 0x22, 0x02, 0x23, 0x08, 0x68},
         0x60000000,
         3,
         4},                                                                                  // movs; movs; ldr
        {"store to flash, second in its block", {0x01, 0x22, 0x08, 0x60}, 0x08000000, 3, 2},  // movs; str
        {"undefined instruction", {0x00, 0xDE}, 0, 3, 0},                                     // udf #0
        {"breakpoint without debugger", {0x00, 0xBE}, 0, 3, 0},                               // bkpt #0
        {"jump to nowhere", {0x08, 0x47}, 0x60000001, 3, 0, true},                            // bx r1
        {"supervisor call", {0x00, 0xDF}, 0, 11, 2},  // svc #0: returns after it
    };
    // In RAM every instruction is followed; in flash the registers tell which made the access.
    for (const std::uint32_t code : {0x20004000u, 0x0800F000u}) {
        for (const auto& c : cases) {
            boot_to_main();
            write_bytes(code, c.code);
            board().cpu().set_reg(Reg::R1, c.r1);
            board().cpu().set_reg(Reg::PC, code);
            const RunResult r = board().run_for(milliseconds(1));
            ASSERT_EQ(r.reason, StopReason::Parked) << c.what << ": " << r.detail;
            EXPECT_EQ(r.pc, sym("Default_Handler") & ~1u) << c.what;
            EXPECT_EQ(board().cpu().reg(Reg::XPSR) & 0x1FFu, c.exception) << c.what;
            EXPECT_EQ(board().cpu().reg(Reg::LR), 0xFFFFFFF9u) << c.what;
            const std::uint32_t sp = board().cpu().reg(Reg::SP);
            EXPECT_EQ(read32(sp + 4), c.r1) << c.what;
            EXPECT_EQ(read32(sp + 24), c.stacked_pc_is_r1 ? c.r1 & ~1u : code + c.stacked_pc_offset) << c.what;
            EXPECT_TRUE(read32(sp + 28) & (1u << 24)) << c.what << ": stacked xPSR keeps the Thumb bit";
        }
    }
}

TEST_P(Reset, AHandlerThatReturnsResumesTheInterruptedCodeWithItsRegisters) {
    boot_to_main();
    // Point the SVC vector at a handler in RAM that clobbers r0-r3 and r12,
    // leaves its mark in r4 (not stacked) and returns; the thread code calls
    // svc, then spins.
    const std::uint32_t handler = 0x20004100, thread = 0x20004000;
    write_bytes(handler,
                {0x00, 0x20, 0x01, 0x21, 0x02, 0x22, 0x03, 0x23, 0x4F, 0xF0, 0x00, 0x0C,  // movs r0..r3, mov.w r12
                 0x07, 0x24, 0x70, 0x47});                                                // movs r4, #7; bx lr
    const std::uint32_t vector = handler | 1;
    write_bytes(0x08000000 + 11 * 4,
                {static_cast<std::uint8_t>(vector), static_cast<std::uint8_t>(vector >> 8),
                 static_cast<std::uint8_t>(vector >> 16), static_cast<std::uint8_t>(vector >> 24)});
    write_bytes(thread, {0x00, 0xDF, 0xFE, 0xE7});  // svc #0; b .
    for (Reg r : {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R12})
        board().cpu().set_reg(r, 0xC0DE0000u + static_cast<unsigned>(r));
    const std::uint32_t sp = board().cpu().reg(Reg::SP);
    board().cpu().set_reg(Reg::R4, 0);
    board().cpu().set_reg(Reg::PC, thread);
    const RunResult r = board().run_until("Default_Handler", milliseconds(1));
    EXPECT_EQ(board().cpu().reg(Reg::R4), 7u) << "the handler ran";
    EXPECT_EQ(r.reason, StopReason::TimeReached) << r.detail;  // spinning at b ., in thread mode
    EXPECT_EQ(board().cpu().reg(Reg::PC), thread + 2);
    EXPECT_EQ(board().cpu().reg(Reg::XPSR) & 0x1FFu, 0u);
    EXPECT_EQ(board().cpu().reg(Reg::SP), sp);
    for (Reg reg : {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R12})
        EXPECT_EQ(board().cpu().reg(reg), 0xC0DE0000u + static_cast<unsigned>(reg));
}

TEST_P(Reset, AFaultThatCannotPushItsFrameLocksTheCoreUp) {
    boot_to_main();
    write_bytes(0x20004000, {0x00, 0xDE});
    board().cpu().set_reg(Reg::SP, 0x30000000);
    board().cpu().set_reg(Reg::PC, 0x20004000);
    const RunResult r = board().run_for(milliseconds(1));
    EXPECT_EQ(r.reason, StopReason::Lockup) << r.detail;
    EXPECT_NE(r.detail.find("frame could not be pushed"), std::string::npos) << r.detail;
}

TEST_P(Reset, ALockupLeavesMemoryAsItWas) {
    struct Case {
        const char* where;
        std::uint32_t sp;
    };
    const Case cases[] = {
        {"in flash", 0x08001000},
        {"straddling the end of RAM", 0x20005010},
        {"straddling the start of RAM", 0x20000010},
        {"where nothing is", 0x30000000},
    };
    for (const auto& c : cases) {
        boot_to_main();
        write_bytes(0x20004000, {0x00, 0xDE});  // udf #0
        const MemoryMap& map = board().cpu().memory_map();
        const auto flash = board().cpu().read_memory(map.flash.base, map.flash.size);
        const auto ram = board().cpu().read_memory(map.ram.base, map.ram.size);
        board().cpu().set_reg(Reg::SP, c.sp);
        board().cpu().set_reg(Reg::PC, 0x20004000);
        const RunResult r = board().run_for(milliseconds(1));
        EXPECT_EQ(r.reason, StopReason::Lockup) << c.where << ": " << r.detail;
        EXPECT_TRUE(board().cpu().read_memory(map.flash.base, map.flash.size) == flash) << c.where;
        EXPECT_TRUE(board().cpu().read_memory(map.ram.base, map.ram.size) == ram) << c.where;
    }
}

TEST_P(Reset, AMainThatReturnsParksInLoopForever) {
    boot({}, "main-returns");
    const RunResult r = board().run_for(milliseconds(10));
    ASSERT_EQ(r.reason, StopReason::Parked) << r.detail;
    EXPECT_EQ(r.pc, sym("LoopForever"));
    EXPECT_NE(r.detail.find("LoopForever"), std::string::npos) << r.detail;
    EXPECT_EQ(board().cpu().reg(Reg::XPSR) & 0x1FFu, 0u);  // thread mode: no fault on the way
}

TW_INSTANTIATE_BUILDS(Reset);

TEST(Lockup, AnImageWithErasedVectorsLocksUpAtOnceWhateverTheTimeAsked) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("tw-lockup-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path image = dir / "stack-only.elf";
    std::ofstream(image, std::ios::binary) << stack_word_only_image();
    ASSERT_EQ(fs::file_size(image), 88u);

    // A spinning core would run into the time-out (exit 124) instead.
    const std::string cmd = "timeout 20 " + std::string(TW_SIM_BINARY) + " --fast --seconds 100000 " + image.string() +
                            " >/dev/null 2>" + (dir / "err").string();
    const int status = std::system(cmd.c_str());
    std::ifstream err_in(dir / "err");
    const std::string err((std::istreambuf_iterator<char>(err_in)), std::istreambuf_iterator<char>());
    fs::remove_all(dir);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 6) << err;
    EXPECT_NE(err.find("locked up"), std::string::npos) << err;
    EXPECT_NE(err.find("0xfffffffe"), std::string::npos) << err;
}

}  // namespace
}  // namespace tw::test
