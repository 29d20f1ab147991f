// The core's system control space (0xE000E000-0xE000EFFF) as register
// models on the system bus: the interrupt controller type and auxiliary
// control registers, the NVIC, the system control block and the software
// trigger, as the ARMv7-M Architecture Reference Manual (B3.2, B3.4) and the
// STM32F10xxx programming manual give them for the F103's Cortex-M3 r1p1;
// with them the debug blocks firmware touches (core/debug_trace.h). The
// space the core serves is the whole private peripheral bus
// (0xE0000000-0xE00FFFFF): where no block answers, it reads 0 and is reported.
//
// The exception model (core/exception_model.h) holds the state they show:
// pending, enabled and active exceptions, priorities, the priority grouping,
// the fault status. A write goes to it; its changes are copied into the
// registers before their next access, so that a read and a debugger's look
// see the same.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/debug_trace.h"
#include "core/exception_model.h"
#include "core/registers.h"
#include "core/systick.h"
#include "time/scheduler.h"

namespace tw {

// ICTR and ACTLR (0xE000E000).
class SystemControlId : public RegisterBlock {
public:
    static constexpr std::uint32_t kBase = 0xE000E000;
    explicit SystemControlId(Diagnostics& diag);
};

// A block whose registers show the exception model's state. They lag it
// until their next access: the model changes several times at each
// exception, and nothing reads them between.
class ExceptionStateView : public RegisterBlock {
public:
    // The model's state into the registers, now.
    void publish();

    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::uint32_t peek(std::uint32_t offset) const override;

protected:
    ExceptionStateView(std::string name, std::uint32_t base, std::uint32_t size, std::span<const Register> table,
                       Diagnostics& diag, ExceptionModel& exceptions);
    ExceptionModel& exceptions_;

private:
    // Each block's own registers from the model's state.
    virtual void show(const ExceptionModel& e) = 0;
    bool stale_ = false;
    void bring_up_to_date() const;
};

// The NVIC (0xE000E100): the enable, pending, active and priority registers
// of the chip's interrupt lines.
class Nvic : public ExceptionStateView {
public:
    static constexpr std::uint32_t kBase = 0xE000E100;
    // The STM32F103's medium-density lines: 0 (WWDG) to 42 (USBWakeup).
    static constexpr unsigned kLines = 43;
    enum Offset : std::uint32_t { ISER = 0x000, ICER = 0x080, ISPR = 0x100, ICPR = 0x180, IABR = 0x200, IPR = 0x300 };

    Nvic(Diagnostics& diag, ExceptionModel& exceptions);

private:
    void show(const ExceptionModel& e) override;
};

// The system control block (0xE000ED00): CPUID, ICSR, VTOR, AIRCR, SCR,
// CCR, SHPR1-3, SHCSR and the fault status and address registers.
class SystemControlBlock : public ExceptionStateView {
public:
    static constexpr std::uint32_t kBase = 0xE000ED00;
    enum Offset : std::uint32_t {
        CPUID = 0x00,
        ICSR = 0x04,
        VTOR = 0x08,
        AIRCR = 0x0C,
        SCR = 0x10,
        CCR = 0x14,
        SHPR1 = 0x18,
        SHPR2 = 0x1C,
        SHPR3 = 0x20,
        SHCSR = 0x24,
        CFSR = 0x28,
        HFSR = 0x2C,
        DFSR = 0x30,
        MMFAR = 0x34,
        BFAR = 0x38,
        AFSR = 0x3C,
    };
    static constexpr std::uint32_t kCpuid = 0x411FC231;  // Cortex-M3 r1p1

    // `system_reset`: AIRCR.SYSRESETREQ asks the chip for a reset.
    SystemControlBlock(Diagnostics& diag, ExceptionModel& exceptions, std::function<void()> system_reset);

private:
    std::function<void()> system_reset_;
    void show(const ExceptionModel& e) override;
};

// STIR (0xE000EF00): a write pends the interrupt line it names.
class SoftwareTrigger : public RegisterBlock {
public:
    static constexpr std::uint32_t kBase = 0xE000EF00;
    SoftwareTrigger(Diagnostics& diag, ExceptionModel& exceptions);
};

// The blocks together, as the core holds them.
class SystemControlSpace {
public:
    SystemControlSpace(Diagnostics& diag, Scheduler& time, ExceptionModel& exceptions,
                       std::function<void()> system_reset);
    std::array<Peripheral*, 7> blocks() { return {&id_, &systick_, &nvic_, &scb_, &stir_, &dwt_, &debug_}; }
    // Registers to their reset values, then the exception model's state (reset first) into them.
    void reset();

private:
    SystemControlId id_;
    SysTick systick_;
    Nvic nvic_;
    SystemControlBlock scb_;
    SoftwareTrigger stir_;
    Dwt dwt_;
    CoreDebug debug_;
};

}  // namespace tw
