// Temporary stand-in: a send that returns at once.
#include "protocol/sender.h"

void PollAcks(int16_t) {}
void SendEncoded(uint8_t) {}
void SendFile(const std::string&) {}
