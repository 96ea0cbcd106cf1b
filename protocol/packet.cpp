// Temporary stand-in; replaced by the line coding.
#include "protocol/packet.h"

const uint16_t CrcTable[256] = {};
uint16_t CrcUpdate(uint16_t crc, uint8_t) { return crc; }
int16_t ReadDecoded(int16_t) { return -1; }
