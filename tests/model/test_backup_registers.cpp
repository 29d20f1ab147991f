// PWR and BKP as the backup domain's firmware sees them: DBP guarding every
// write to the domain, the data registers 16 bits wide keeping their values
// through a reset of the chip or of the interface, lost only with the domain.
#include <gtest/gtest.h>

#include <sstream>

#include "periph/bkp.h"
#include "periph/pwr.h"

namespace tw {
namespace {

class BackupRegisters : public ::testing::Test {
protected:
    BackupRegisters() : diag_(log_), pwr_(0x40007000, diag_), bkp_(0x40006C00, diag_) {
        pwr_.reset();
        bkp_.domain_reset();
        bkp_.guard_writes([this] { return pwr_.backup_writable(); });
    }
    std::ostringstream log_;
    Diagnostics diag_;
    Pwr pwr_;
    Bkp bkp_;
};

TEST_F(BackupRegisters, DbpGuardsEveryWriteToTheDomainButTheTamperInterruptsControls) {
    struct Case {
        std::uint32_t offset, written, read_back;
    };
    // Each data register holds 16 bits; RTCCR 10, CR 2; CSR's clear bits read 0.
    const Case cases[] = {{Bkp::DR1, 0xFFFF1234, 0x1234}, {0x18, 0xABCD, 0xABCD}, {Bkp::DR10, 0x10000, 0},
                          {Bkp::RTCCR, 0xFFFF, 0x3FF},    {Bkp::CR, 0xFF, 0x3},   {Bkp::CSR, 0x7, 0x4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << std::hex << c.offset);
        pwr_.write(Pwr::CR, 0);
        bkp_.write(c.offset, c.written);
        EXPECT_EQ(bkp_.read(c.offset), c.offset == Bkp::CSR ? c.read_back : 0u) << "without DBP";
        pwr_.write(Pwr::CR, Pwr::kCrDbp);
        bkp_.write(c.offset, c.written);
        EXPECT_EQ(bkp_.read(c.offset), c.read_back) << "with DBP";
    }
    EXPECT_NE(log_.str().find("BKP: DR1 written while PWR_CR.DBP is 0 (the backup domain is write-protected)"),
              std::string::npos)
        << log_.str();
    // DR11 on lies past the medium-density chip's ten.
    EXPECT_EQ(bkp_.peek(0x40), 0u);
}

TEST_F(BackupRegisters, TheDomainKeepsItsContentsThroughResetsOfTheChipAndLosesThemWithItsOwn) {
    pwr_.write(Pwr::CR, Pwr::kCrDbp);
    for (std::uint32_t i = 0; i < Bkp::kDataRegisters; ++i) bkp_.write(Bkp::DR1 + 4 * i, 0x100 + i);
    bkp_.write(Bkp::RTCCR, 0x7F);
    bkp_.write(Bkp::CSR, 1u << 2);  // TPIE
    const Bkp::Contents kept = bkp_.contents();
    EXPECT_EQ(kept[0], 0x100u);
    EXPECT_EQ(kept[9], 0x109u);
    EXPECT_EQ(kept[10], 0x7Fu);
    // A reset of the chip: DBP back to 0, the data kept, BKP_CSR cleared.
    pwr_.reset();
    bkp_.reset();
    EXPECT_FALSE(pwr_.backup_writable());
    EXPECT_EQ(bkp_.contents(), kept);
    EXPECT_EQ(bkp_.read(Bkp::CSR), 0u);
    // The domain's reset, and the contents put back (a battery's).
    bkp_.domain_reset();
    EXPECT_EQ(bkp_.contents(), Bkp::Contents{});
    Bkp::Contents odd = kept;
    odd[10] = 0xFFFF;  // RTCCR's reserved bits are dropped
    bkp_.restore(odd);
    EXPECT_EQ(bkp_.read(Bkp::DR1 + 4 * 9), 0x109u);
    EXPECT_EQ(bkp_.read(Bkp::RTCCR), 0x3FFu);
}

TEST_F(BackupRegisters, PwrClearBitsReadZeroAndTheVoltageDetectorNeverTripsAtTheBoardsVdd) {
    for (std::uint32_t pls = 0; pls < 8; ++pls) {
        pwr_.write(Pwr::CR, Pwr::kCrCwuf | Pwr::kCrCsbf | 1u << 4 | pls << 5 | Pwr::kCrDbp);
        EXPECT_EQ(pwr_.read(Pwr::CR), 1u << 4 | pls << 5 | Pwr::kCrDbp) << pls;
        EXPECT_EQ(pwr_.read(Pwr::CSR), 0u) << "PVDO 0 at 3.3 V, PLS " << pls;
    }
    EXPECT_EQ(log_.str(), "") << "nothing unmodelled touched";
    pwr_.write(Pwr::CR, 1u << 1);
    EXPECT_NE(log_.str().find("PDDS"), std::string::npos) << log_.str();
}

}  // namespace
}  // namespace tw
