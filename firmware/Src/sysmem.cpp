// The heap: from the end of the zeroed data up to a reserve kept for the
// stack, handed out by _sbrk to the C library's allocator.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {

extern uint8_t _end;              // first free byte after .bss (link map)
extern uint8_t _estack;           // end of RAM (link map)
extern uint32_t _Min_Stack_Size;  // a size carried as the symbol's value

// Current break; null until the first call. Named in the symbol table as is.
static uint8_t* __sbrk_heap_end __asm__("__sbrk_heap_end") = nullptr;

void* _sbrk(ptrdiff_t incr) {
    const uint32_t stack_limit = reinterpret_cast<uint32_t>(&_estack) - reinterpret_cast<uint32_t>(&_Min_Stack_Size);
    const uintptr_t max_heap = stack_limit;

    if (__sbrk_heap_end == nullptr) __sbrk_heap_end = &_end;

    // Neither past the stack's reserve, nor below the start of the heap, nor
    // round the end of the address space.
    const uintptr_t brk = reinterpret_cast<uintptr_t>(__sbrk_heap_end);
    const uintptr_t heap_start = reinterpret_cast<uintptr_t>(&_end);
    const bool refused = incr >= 0 ? static_cast<uintptr_t>(incr) > max_heap - brk
                                   : uintptr_t{0} - static_cast<uintptr_t>(incr) > brk - heap_start;
    if (refused) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }

    uint8_t* prev_heap_end = __sbrk_heap_end;
    __sbrk_heap_end += incr;
    return prev_heap_end;
}

}  // extern "C"
