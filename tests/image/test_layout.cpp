// The image as it lies in flash: vector table, section layout, link symbols.
#include "image_fixture.h"

namespace tw::test {
namespace {

constexpr std::uint32_t kFlash = 0x08000000;
constexpr unsigned kWords = 76;
// Words that hold 0 by design: the reserved exception slots and line 42.
const std::vector<unsigned> kZeroWords = {7, 8, 9, 10, 13, 58};

class Layout : public ImageTest {
protected:
    std::uint32_t word(unsigned n) { return read32(kFlash + 4 * n); }
    bool is_zero_word(unsigned n) { return std::find(kZeroWords.begin(), kZeroWords.end(), n) != kZeroWords.end(); }
};

TEST_P(Layout, VectorTableLeadsFlashAndEveryNamedWordReachesDefaultHandler) {
    boot();
    EXPECT_EQ(sym("g_pfnVectors"), kFlash);
    const auto& syms = board().image().symbols();
    const auto table =
        std::find_if(syms.begin(), syms.end(), [](const ElfSymbol& s) { return s.name == "g_pfnVectors"; });
    ASSERT_NE(table, syms.end());
    EXPECT_EQ(table->size, kWords * 4);

    EXPECT_EQ(word(0), 0x20005000u);
    EXPECT_EQ(word(0), sym("_estack"));
    EXPECT_EQ(word(1), sym("Reset_Handler") | 1u);
    EXPECT_EQ(word(1) & 1u, 1u);
    const std::uint32_t default_handler = sym("Default_Handler") & ~1u;
    for (unsigned n = 2; n < kWords; ++n) {
        if (is_zero_word(n))
            EXPECT_EQ(word(n), 0u) << "word " << n;
        else
            EXPECT_EQ(word(n), default_handler + 1) << "word " << n;
    }
    // The flash alias at 0 is where the core fetches the table at reset.
    EXPECT_EQ(read32(0), word(0));
    EXPECT_EQ(read32(4), word(1));
}

TEST_P(Layout, LinkSymbolsHoldTheirInvariants) {
    boot();
    EXPECT_EQ(sym("_estack"), 0x20005000u);
    EXPECT_EQ(sym("_Min_Heap_Size"), 0x200u);
    EXPECT_EQ(sym("_Min_Stack_Size"), 0x400u);
    EXPECT_EQ(sym("_sdata"), 0x20000000u);
    for (const char* name : {"_sidata", "_sdata", "_edata", "_sbss", "_ebss"}) EXPECT_EQ(sym(name) % 4, 0u) << name;
    EXPECT_EQ(sym("_end") % 8, 0u);
    EXPECT_GE(sym("_end"), sym("_ebss"));
    EXPECT_LT(sym("_end") - sym("_ebss"), 8u);
    EXPECT_EQ(sym("_sbss"), sym("_edata"));
    EXPECT_EQ(sym("__bss_start__"), sym("_sbss"));
    EXPECT_EQ(sym("__bss_end__"), sym("_ebss"));
    EXPECT_EQ(sym("__exidx_start"), sym("__exidx_end"));
    EXPECT_EQ(sym("__preinit_array_start"), sym("__preinit_array_end"));
    EXPECT_EQ(sym("__init_array_end") - sym("__init_array_start"), 4u);
    EXPECT_EQ(sym("_etext"), sym("_etext") & ~3u);
    // The initial values of .data follow the arrays in flash and fit in it.
    EXPECT_GE(sym("_sidata"), sym("__fini_array_end"));
    EXPECT_LE(sym("_sidata") + (sym("_edata") - sym("_sdata")), kFlash + 64 * 1024);
    // The reservation: heap and stack minimums fit below the end of RAM.
    EXPECT_LE(sym("_end") + 0x200 + 0x400, sym("_estack"));
    // Our own objects live in .bss.
    for (const char* name : {"rtc_data", "__sbrk_heap_end"}) {
        EXPECT_GE(sym(name), sym("_sbss")) << name;
        EXPECT_LT(sym(name), sym("_ebss")) << name;
    }
}

TEST_P(Layout, ASpecificHandlerTakesItsWordAloneAndForeignNamesTakeNone) {
    boot({}, "irq-override");
    const std::uint32_t default_handler = sym("Default_Handler") & ~1u;
    const std::uint32_t usart2 = sym("USART2_IRQHandler");
    EXPECT_NE(usart2 & ~1u, default_handler);
    for (unsigned n = 2; n < kWords; ++n) {
        if (n == 54)
            EXPECT_EQ(word(n), usart2 | 1u);
        else if (is_zero_word(n))
            EXPECT_EQ(word(n), 0u) << "word " << n;
        else
            EXPECT_EQ(word(n), default_handler + 1) << "word " << n;
    }
}

TEST_P(Layout, TheUnsuppliedEarlySetUpHookLinksAsANoOp) {
    boot();
    EXPECT_FALSE(board().find_symbol("SystemSetupHook").value_or(0)) << "weak and undefined";
    // ldr r0, =_estack; mov sp, r0; then the 4-byte call site holds nop.w.
    const std::uint32_t reset = sym("Reset_Handler") & ~1u;
    EXPECT_EQ(board().cpu().read_memory(reset + 4, 4), (std::vector<std::uint8_t>{0xAF, 0xF3, 0x00, 0x80}));
}

TEST_P(Layout, ApplicationObjectsHaveTheirPlainNames) {
    boot();
    for (const char* name : {"main", "bcd_to_decimal", "rtc_data", "uart2_init", "uart2_write", "__io_putchar",
                             "i2c_init", "i2c1_scan_bus", "i2c1_readMemoryMulti", "i2c1_writeMemoryMulti",
                             "compute_uart_bd", "uart_set_baudrate", "delay", "_sbrk", "_write", "_read"})
        EXPECT_TRUE(board().find_symbol(name).has_value()) << name;
}

TEST_P(Layout, EveryFunctionIsBuiltIntoItsOwnSectionAndUnusedOnesAreDropped) {
    boot();
    // The single-byte operations are called by nothing: the link drops them.
    for (const char* name : {"i2c1_MemoryWrite_Byte", "i2c1_Write_Byte", "i2c1_readMemoryByte", "i2c1_readByte"})
        EXPECT_FALSE(board().find_symbol(name).has_value()) << name;
}

TW_INSTANTIATE_BUILDS(Layout);

}  // namespace
}  // namespace tw::test
