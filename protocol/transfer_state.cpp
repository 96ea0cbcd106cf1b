#include "protocol/transfer_state.h"

TransferState Transfer;
