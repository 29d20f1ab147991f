/* I2C1 as a polled standard-mode (100 kHz) master on PB6 (SCL) and PB7 (SDA).
 *
 * Every wait on the peripheral is bounded. A transfer that meets a time-out or
 * an acknowledge failure withdraws a START still pending, requests a STOP if
 * it is master, clears the failure flag and returns false; true means the
 * whole transfer was acknowledged. A transfer that finds the bus busy while
 * it is not master (a line held low, a lost arbitration) recovers the bus
 * before it returns false: SCL clocked by hand until SDA is let go, a STOP,
 * and I2C1 reset and set up again. A recovery is bounded too: at most nine
 * clocks and a few milliseconds. */
#ifndef I2C_H_
#define I2C_H_

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void i2c_init(void);
void i2c1_scan_bus(void);

bool i2c1_readMemoryMulti(uint8_t saddr, uint8_t maddr, uint8_t* data, uint8_t length);
bool i2c1_writeMemoryMulti(uint8_t saddr, uint8_t maddr, const uint8_t* data, uint8_t length);

bool i2c1_MemoryWrite_Byte(uint8_t saddr, uint8_t maddr, uint8_t data);
bool i2c1_Write_Byte(uint8_t saddr, uint8_t data);
bool i2c1_readMemoryByte(uint8_t saddr, uint8_t maddr, uint8_t* data);
bool i2c1_readByte(uint8_t saddr, uint8_t* data);

#ifdef __cplusplus
}
#endif

#endif /* I2C_H_ */
