// kestrel sending to a bootloader: a receiver played over TCP as U-Boot's loadx and
// loady behave on a board's console. It prints its banner line before the first 'C',
// asks with 'C' every 4.25 s, answers an EOT with two ACKs and, for a YMODEM batch, asks
// for the next header with 'C' half a second later and waits 4.25 s for the empty
// block 0. Its verdict is "ok" when the transfer closed as the bootloader would report
// it done, with the file's bytes (and, for YMODEM, its length) in memory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "protocol/batch.h"
#include "protocol/packet.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

// The receiver's side of the console line. One connection; its thread runs the
// download once kestrel has connected.
class BootloaderPeer {
public:
    // damageAck: the ACK of that packet of the file (from 0) reaches kestrel damaged.
    BootloaderPeer(bool ymodem, int bannerDelayMs, int damageAck = -1)
        : Ymodem(ymodem), BannerDelayMs(bannerDelayMs), DamageAck(damageAck) {
        if (Listener.Fd() < 0) {
            Verdict = "no listener";
            return;
        }
        Port = Listener.Port();
        Worker = std::thread([this] { Run(); });
    }
    ~BootloaderPeer() {
        if (Worker.joinable()) Worker.join();
        if (Fd >= 0) ::close(Fd);
    }
    BootloaderPeer(const BootloaderPeer&) = delete;
    BootloaderPeer& operator=(const BootloaderPeer&) = delete;

    // Waits for the download to end; its verdict.
    std::string Finish() {
        if (Worker.joinable()) Worker.join();
        return Verdict;
    }

    int Port = 0;
    std::vector<uint8_t> Memory;  // the bytes stored, as ${filesize} counts them
    int64_t HeaderSize = -1;

private:
    static constexpr int AskMs = 4250;
    static constexpr int Asks = 10;
    static constexpr int ByteMs = 1000;

    void Put(const std::vector<uint8_t>& bytes) const {
        if (::write(Fd, bytes.data(), bytes.size()) < 0) return;
    }

    // A byte within ms, or -1.
    int Get(int ms) {
        pollfd p{Fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return -1;
        uint8_t b = 0;
        return ::read(Fd, &b, 1) == 1 ? b : -1;
    }

    // The rest of a packet after its marker; false when it came short or damaged.
    bool Packet(int marker, uint8_t& number, std::vector<uint8_t>& data) {
        const size_t size = marker == Ctl::STX ? 1024 : 128;
        std::vector<uint8_t> body;
        for (size_t i = 0; i < 2 + size + 2; ++i) {
            const int b = Get(ByteMs);
            if (b < 0) return false;
            body.push_back(static_cast<uint8_t>(b));
        }
        uint16_t crc = 0;
        for (size_t i = 2; i < body.size(); ++i) crc = CrcUpdate(crc, body[i]);
        if ((body[0] ^ 0xFF) != body[1] || crc != 0) return false;
        number = body[0];
        data.assign(body.begin() + 2, body.begin() + 2 + static_cast<long>(size));
        return true;
    }

    // Asks with 'C' every 4.25 s for a packet; its marker, or -1 after the asks ran out.
    int AskForPacket(int asks) {
        for (int i = 0; i < asks; ++i) {
            Put({Ctl::StartCrc});
            const auto until = Clock::now() + std::chrono::milliseconds(AskMs);
            while (Clock::now() < until) {
                const int left = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
                const int b = Get(left > 0 ? left : 1);
                if (b == Ctl::SOH || b == Ctl::STX) return b;
            }
        }
        return -1;
    }

    void Abort(const char* why) {
        Put({Ctl::ACK, Ctl::CAN, Ctl::CAN, Ctl::CAN, Ctl::CAN, 0x08, 0x08, 0x08, 0x08});
        Verdict = why;
    }

    void Run() {
        pollfd p{Listener.Fd(), POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) {
            Verdict = "no connection";
            return;
        }
        Fd = ::accept(Listener.Fd(), nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(BannerDelayMs));
        const std::string banner = std::string("## Ready for binary (") + (Ymodem ? "ymodem" : "xmodem") +
                                   ") download to 0x40200000 at 115200 bps...\r\n";
        Put(std::vector<uint8_t>(banner.begin(), banner.end()));

        int marker = AskForPacket(Asks);
        uint8_t number = 0;
        std::vector<uint8_t> data;
        if (Ymodem) {
            if (marker < 0 || !Packet(marker, number, data) || number != 0) return Abort("no header");
            BatchHeader header;
            if (ParseBatchHeader(data.data(), static_cast<int>(data.size()), header) != HeaderKind::File) {
                return Abort("bad header");
            }
            HeaderSize = header.Size;
            Put({Ctl::ACK});
            marker = AskForPacket(Asks);
        }
        uint8_t expected = 1;
        std::vector<uint8_t> last;
        for (;;) {
            if (marker == Ctl::EOT) break;
            if (marker != Ctl::SOH && marker != Ctl::STX) return Abort("lost the sender");
            if (!Packet(marker, number, data)) {
                Put({Ctl::NAK});
            } else if (number == expected) {
                Memory.insert(Memory.end(), data.begin(), data.end());
                last = data;
                ++expected;
                Put({acks++ == DamageAck ? static_cast<uint8_t>(Ctl::ACK ^ 0x80) : Ctl::ACK});
            } else {
                Put({Ctl::ACK});  // a repeat
            }
            marker = Get(5000);
        }
        // One ACK from the header reader, one from the stream reader.
        Put({Ctl::ACK, Ctl::ACK});
        if (Ymodem) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            Put({Ctl::StartCrc});
            marker = Get(AskMs);
            if (marker != Ctl::SOH && marker != Ctl::STX) return Abort("timed out waiting for the batch end");
            if (!Packet(marker, number, data) || number != 0) return Abort("bad batch end");
            BatchHeader end;
            if (ParseBatchHeader(data.data(), static_cast<int>(data.size()), end) != HeaderKind::End) {
                return Abort("a second file");
            }
            Put({Ctl::ACK});
            if (HeaderSize >= 0 && static_cast<size_t>(HeaderSize) <= Memory.size())
                Memory.resize(HeaderSize);
        } else if (!last.empty()) {
            // ${filesize} leaves out a run of three or more 0x1A at the end of the last block.
            size_t run = 0;
            while (run < last.size() && last[last.size() - 1 - run] == Ctl::Filler) ++run;
            if (run >= 3) Memory.resize(Memory.size() - run);
        }
        Verdict = "ok";
    }

    bool Ymodem;
    int BannerDelayMs;
    int DamageAck;
    int acks = 0;
    testing_loopback::Listener Listener;
    int Fd = -1;
    std::string Verdict = "running";
    std::thread Worker;
};

struct BootCase {
    const char* name;
    friend void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }
    const char* switches;
    int bannerDelayMs;   // after kestrel connects: 1000 reaches its start wait
    int damageAck = -1;  // the ACK of this packet damaged (06 -> 86)
};

class ToBootloader : public ::testing::TestWithParam<BootCase> {};

TEST_P(ToBootloader, CompletesWithTheBootloadersOk) {
    const BootCase& c = GetParam();
    const std::string switches = c.switches;
    const bool ymodem = switches.find('Y') != std::string::npos;
    TempDir dir;
    // Not a multiple of 128, and ending in fewer than three 0x1A after the padding is
    // removed: ${filesize} is then the file's own length.
    const auto bytes = RandomBytes(5000, 21);
    WriteFile(dir / "image.bin", bytes);
    BootloaderPeer peer(ymodem, c.bannerDelayMs, c.damageAck);
    ASSERT_NE(peer.Port, 0);
    Process sender = StartKestrel(dir, {"S1", "image.bin", switches},
                                  "tcp:127.0.0.1:" + std::to_string(peer.Port), "sender");
    const int code = sender.WaitOrKill(60s);
    EXPECT_EQ(peer.Finish(), "ok") << ReadText(dir / "sender.out");
    EXPECT_EQ(code, 0) << ReadText(dir / "sender.out");
    EXPECT_EQ(peer.Memory, bytes);
    if (ymodem) EXPECT_EQ(peer.HeaderSize, 5000);
}

INSTANTIATE_TEST_SUITE_P(
    Uboot, ToBootloader,
    ::testing::Values(BootCase{"B", "/B", 1000}, BootCase{"BK", "/BK", 1000}, BootCase{"BY", "/BY", 1000},
                      BootCase{"BYK", "/BYK", 1000},
                      // The banner and the first 'C' while kestrel takes the port: dropped with
                      // what waits on the line, so the next 'C' starts.
                      BootCase{"BYBannerAtOnce", "/BY", 0},
                      // A damaged ACK: the packet goes again, and the repeat is acknowledged.
                      BootCase{"BDamagedAck", "/B", 1000, 10}, BootCase{"BYKDamagedAck", "/BYK", 1000, 2}),
    [](const ::testing::TestParamInfo<BootCase>& info) { return info.param.name; });

}  // namespace
