// Linked into a test image only: one handler of the vector table's own name,
// and two of the device's names for lines the table names otherwise.
#include <stdint.h>

extern "C" {

volatile uint32_t usart2_irq_count;

void USART2_IRQHandler(void) {
    usart2_irq_count++;
}
void USB_HP_CAN1_TX_IRQHandler(void) {
    usart2_irq_count += 2;
}
void USBWakeUp_IRQHandler(void) {
    usart2_irq_count += 3;
}

}  // extern "C"
