// The mode a scripted peer (scripted_sender.h, scripted_receiver.h) plays the far end in.
#pragma once

namespace testing_peers {

enum class PeerMode { Windowed, Crc, Checksum };

}  // namespace testing_peers
