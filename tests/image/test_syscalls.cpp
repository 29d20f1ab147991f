// The system calls under the C library, called in the image itself.
#include "image_fixture.h"

namespace tw::test {
namespace {

constexpr std::uint32_t kEnomem = 12, kEinval = 22;
constexpr std::uint32_t kRefused = 0xFFFFFFFFu;   // (void *)-1
constexpr std::uint32_t kHeapLimit = 0x20004C00;  // _estack - _Min_Stack_Size
constexpr std::uint32_t kScratch = 0x20003000;    // free RAM between heap and stack

// Each test starts from a boot, because the break lives in the image's RAM and carries over from
// one call to the next.
class Syscalls : public ImageTest {
protected:
    // The cast keeps the bit pattern: -4 travels as 0xFFFFFFFC. A granted call returns the break
    // as it was before the move, so sbrk(0) reads it without changing it.
    std::uint32_t sbrk(std::int32_t incr) { return call("_sbrk", {static_cast<std::uint32_t>(incr)}); }
    std::uint32_t heap_start() { return sym("_end"); }
};

TEST_P(Syscalls, SbrkStartsAtEndAndMovesByExactlyTheIncrement) {
    boot_to_main();
    EXPECT_EQ(sbrk(0), heap_start());
    // Asking twice shows that the first query did not move the break.
    EXPECT_EQ(sbrk(0), heap_start());
    // An odd increment would expose rounding: the next query must give exactly _end + 5.
    EXPECT_EQ(sbrk(5), heap_start());
    EXPECT_EQ(sbrk(0), heap_start() + 5);
}

TEST_P(Syscalls, SbrkGrantsTheWholeHeapExactlyAndNotOneByteMore) {
    boot_to_main();
    // Taken from the image's own _end, so the size follows whatever each build places below the
    // heap.
    const auto whole = static_cast<std::int32_t>(kHeapLimit - heap_start());

    // One byte past the whole heap is refused from a fresh start.
    set_image_errno(0);
    EXPECT_EQ(sbrk(whole + 1), kRefused);
    EXPECT_EQ(image_errno(), kEnomem);
    EXPECT_EQ(sbrk(0), heap_start());

    // The limit itself is a legal break; only going past it is refused.
    EXPECT_EQ(sbrk(whole), heap_start());
    EXPECT_EQ(sbrk(0), kHeapLimit);
    // The earlier refusal left 12 in errno, which would let the check below pass on a stale value.
    set_image_errno(0);
    EXPECT_EQ(sbrk(1), kRefused);
    EXPECT_EQ(image_errno(), kEnomem);
    EXPECT_EQ(sbrk(0), kHeapLimit);
    // A refusal leaves room for a later, smaller request.
    EXPECT_EQ(sbrk(-16), kHeapLimit);
    // The 16 bytes just given back cover these 8, and the result is the break after the shrink.
    EXPECT_EQ(sbrk(8), kHeapLimit - 16);
}

TEST_P(Syscalls, SbrkRefusesToGoBelowTheHeapOrRoundTheAddressSpace) {
    boot_to_main();
    struct Case {
        const char* what;
        // Bytes granted before the refused call; 0 skips that step. With 64 first, -68 aims 4
        // bytes below _end.
        std::int32_t grow_first;
        std::int32_t incr;
    };
    const Case cases[] = {
        {"below _end from a fresh start", 0, -4},
        {"below _end after growing", 64, -68},
        {"most negative increment", 64, INT32_MIN},
        {"largest increment, which would wrap", 0, INT32_MAX},
    };
    for (const auto& c : cases) {
        // Without a fresh boot, growth from the previous case would remain and the heap_start()
        // check would fail.
        boot_to_main();
        if (c.grow_first) {
            ASSERT_EQ(sbrk(c.grow_first), heap_start()) << c.what;
        }
        const std::uint32_t before = sbrk(0);
        set_image_errno(0);
        EXPECT_EQ(sbrk(c.incr), kRefused) << c.what;
        EXPECT_EQ(image_errno(), kEnomem) << c.what;
        EXPECT_EQ(sbrk(0), before) << c.what;
    }
    // Shrinking back to the very start is allowed.
    boot_to_main();
    sbrk(64);
    // Landing exactly on _end is the lower boundary; the old break, 64 above it, is returned.
    EXPECT_EQ(sbrk(-64), heap_start() + 64);
    EXPECT_EQ(sbrk(0), heap_start());
}

TEST_P(Syscalls, WriteHandsEveryByteToTheConsoleInOrderWhateverTheDescriptor) {
    boot_to_main();
    call("uart2_init");
    std::vector<std::uint32_t> stored;
    // The lambda holds stored by reference, so the loop clears that vector rather than making a
    // new one.
    board().mmio().add_observer([&](const RegisterAccess& a) {
        if (a.write && a.address == 0x40004404) stored.push_back(a.value);
    });
    write_bytes(kScratch, {0x61, 0x62, 0x0D, 0x0A, 0xFF});
    for (std::uint32_t fd : {1u, 2u, 7u}) {
        stored.clear();
        EXPECT_EQ(call("_write", {fd, kScratch, 4}), 4u);
        EXPECT_EQ(stored, (std::vector<std::uint32_t>{0x61, 0x62, 0x0D, 0x0A})) << "fd " << fd;
    }
    stored.clear();
    // The fifth byte was left out of the four-byte writes so it can be sent alone here.
    EXPECT_EQ(call("_write", {1, kScratch + 4, 1}), 1u);
    EXPECT_EQ(stored, std::vector<std::uint32_t>{0xFF});  // 255, not -1
    stored.clear();
    EXPECT_EQ(call("_write", {1, kScratch, 0}), 0u);
    EXPECT_TRUE(stored.empty());

    board().time().advance(milliseconds(2));  // let the last frames out
    EXPECT_EQ(board().console_text(), std::string("ab\r\nab\r\nab\r\n\xFF"));
}

TEST_P(Syscalls, FixedAnswersOfTheOtherCalls) {
    boot_to_main();
    // struct stat: st_mode is the 32-bit word at offset 4 of 88 bytes.
    write_bytes(kScratch, std::vector<std::uint8_t>(88, 0x5A));
    // The 0x5A fill makes a store outside the st_mode word visible in the loop below.
    EXPECT_EQ(call("_fstat", {7, kScratch}), 0u);
    // 0x2000 is S_IFCHR, a character device.
    EXPECT_EQ(read32(kScratch + 4), 0x2000u);
    auto after = board().cpu().read_memory(kScratch, 88);
    for (std::size_t i = 0; i < after.size(); ++i)
        if (i < 4 || i >= 8) {
            ASSERT_EQ(after[i], 0x5A) << "byte " << i;
        }

    // A nonzero marker shows up a call that clears errno as well as one that sets it.
    set_image_errno(77);
    EXPECT_EQ(call("_isatty", {0xFFFFFFFFu}), 1u);
    EXPECT_EQ(call("_lseek", {0, 100, 0}), 0u);
    EXPECT_EQ(call_signed("_close", {1}), -1);
    EXPECT_EQ(call("_getpid"), 1u);
    EXPECT_EQ(image_errno(), 77u);  // none of these touch errno

    // Called after the errno check because this one does change it.
    EXPECT_EQ(call_signed("_kill", {1, 6}), -1);
    EXPECT_EQ(image_errno(), kEinval);

    // With no input hook there is no input: end of file, nothing stored.
    write_bytes(kScratch, {0x11, 0x22});
    EXPECT_EQ(call("_read", {0, kScratch, 2}), 0u);
    EXPECT_EQ(board().cpu().read_memory(kScratch, 2), (std::vector<std::uint8_t>{0x11, 0x22}));
}

TEST_P(Syscalls, ExitNeverReturnsAndLeavesErrnoAtEinval) {
    boot_to_main();
    set_image_errno(0);
    // The call can't finish, so it needs its own short time limit, and running out of it raises
    // the SimError.
    EXPECT_THROW(board().call("_exit", {0}, milliseconds(5)), SimError);
    EXPECT_EQ(image_errno(), kEinval);
}

TEST_P(Syscalls, AfterTheFirstLineAndSrandTheBreakStands1500BytesAboveEnd) {
    boot();
    const std::uint32_t heap_end = sym("__sbrk_heap_end");
    board().run_for(milliseconds(400));  // scan, srand(1), several time lines
    // Stops here if no time line was printed, since the break would then be read too early.
    ASSERT_NE(board().console_text().find("RTC time is"), std::string::npos);
    // Read from the variable, so the running program is not interrupted by a call to _sbrk.
    EXPECT_EQ(read32(heap_end), sym("_end") + 1500);
    board().run_for(milliseconds(500));
    // Another 500 ms of running must not raise the break: later lines take no more heap.
    EXPECT_EQ(read32(heap_end), sym("_end") + 1500);
}

TW_INSTANTIATE_BUILDS(Syscalls);

}  // namespace
}  // namespace tw::test
