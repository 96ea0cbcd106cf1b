// Temporary stand-in; replaced by the driver.
#include "serial/serial_port.h"

uint8_t PortNumber = 0;
uint16_t PortBase = 0;
uint8_t PortIrq = 0;
std::string PortName;
uint16_t LsrPort = 0;
uint16_t MsrPort = 0;
uint8_t RxBuffer[RxBufferSize + 1];
volatile uint16_t RxHead = 1;
volatile uint16_t RxTail = 1;
volatile uint16_t RxCount = 0;
volatile bool RxReady = false;
uint8_t SavedIer = 0;
uint8_t SavedMsr = 0;
uint8_t SavedPicMask = 0;
InterruptVector SavedVector;
bool PortSaved = false;
void SelectPort() {}
bool CarrierOn() { return false; }
void FlushRx() {}
void SavePort() {}
void OpenPort() {}
void RestorePort() {}
void ReadByte(int16_t& value, int16_t) { value = -1; }
void SendRaw(uint8_t) {}
void SendRepeat(uint8_t, uint8_t) {}
void RxInterrupt() {}
