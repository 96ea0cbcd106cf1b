// Temporary stand-in: a receive that returns at once.
#include "protocol/receiver.h"

void ReceiveFile(const std::string&) {}
