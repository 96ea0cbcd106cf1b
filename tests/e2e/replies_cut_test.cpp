// A send whose replies stop reaching it: the receive wire cut after a few blocks, the
// send wire intact. The sender runs into its error limit (eleven ack timeouts of 24 s)
// and must then end as a cancel does, with CANs and no EOT: a receiver holding part of
// the file would take an EOT for its end and keep a truncated file as complete.
//
// The error limit is what costs the time, so every mode runs at once, each pair of
// programs on a cable of its own: the whole test takes one give-up, about 4.5 minutes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

struct CutCase {
    const char* Name;
    std::vector<std::string> SenderArgs;
    std::vector<std::string> Receiver;  // rx's argv, or kestrel's arguments
    bool Rx;                            // the receiver is lrzsz's rx
    int RepliesPassed;                  // bytes of replies before the cut
    bool Windowed;
    bool Crc;
};

// The bytes the sender put on the line between its packets (EOT, CAN, ...), found by
// walking the packets: in windowed mode SYN, then SOH, number, complement, 128 data
// bytes and two CRC bytes, stuffed; in the plain modes SOH or STX, number, complement,
// 128 or 1024 data bytes and one or two check bytes.
std::vector<uint8_t> BetweenPackets(const std::vector<uint8_t>& sent, bool windowed, bool crc) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < sent.size()) {
        const uint8_t b = sent[i];
        if (windowed && b == Ctl::SYN) {
            ++i;
            continue;
        }
        if (b != Ctl::SOH && !(b == Ctl::STX && !windowed)) {
            out.push_back(b);
            ++i;
            continue;
        }
        size_t decoded = (b == Ctl::STX ? 1024 : 128) + 2 + (crc ? 2 : 1);
        ++i;
        while (decoded > 0 && i < sent.size()) {
            if (windowed && sent[i] == Ctl::DLE) ++i;
            ++i;
            --decoded;
        }
    }
    return out;
}

struct CutRun {
    const CutCase* Case = nullptr;
    std::unique_ptr<TempDir> Dir;
    std::unique_ptr<Cable> Line;
    std::optional<Process> Sender;
    std::optional<Process> KestrelReceiver;
    std::unique_ptr<PipedTool> RxReceiver;
};

TEST(RepliesCut, SenderGivesUpWithCansAndNoEotAndTheReceiverKeepsNothing) {
    const bool haveRx = HaveProgram("rx");
    const std::vector<CutCase> cases = {
        // 'C' or NAK, then one ACK a block; windowed 'W', then ACK and its number.
        {"ToRxCrc", {"S1", "send.bin"}, {"rx", "-c", "recv.bin"}, true, 4, false, true},
        {"ToRxChecksum", {"S1", "send.bin"}, {"rx", "recv.bin"}, true, 4, false, false},
        {"ToRx1K", {"S1", "send.bin", "/K"}, {"rx", "-c", "recv.bin"}, true, 4, false, true},
        {"ToKestrelWindowed", {"S1", "send.bin"}, {"R1", "recv.bin"}, false, 7, true, true},
        {"ToKestrelCrc", {"S1", "send.bin"}, {"R1", "recv.bin", "/C"}, false, 4, false, true},
        {"ToKestrel1K", {"S1", "send.bin", "/K"}, {"R1", "recv.bin", "/C"}, false, 4, false, true},
        // The header's ACK and 'C', then the blocks'.
        {"ToKestrelYmodem", {"S1", "send.bin", "/Y"}, {"R1", "recv.bin", "/C"}, false, 6, false, true},
    };
    std::vector<CutRun> runs;
    for (const CutCase& c : cases) {
        if (c.Rx && !haveRx) continue;
        CutRun& r = runs.emplace_back();
        r.Case = &c;
        r.Dir = std::make_unique<TempDir>();
        r.Line = std::make_unique<Cable>(
            *r.Dir,
            std::vector<std::string>{"--cut", "B->A", "--cut-after-bytes", std::to_string(c.RepliesPassed)});
        ASSERT_TRUE(r.Line->Ready()) << c.Name;
        WriteFile(*r.Dir / "send.bin", RandomBytes(40000, 31));
        r.Sender = StartKestrel(*r.Dir, c.SenderArgs, r.Line->A(), "sender",
                                {"KESTREL_TRACE=" + (*r.Dir / "send.trace")});
    }
    Pause(1s);
    for (CutRun& r : runs) {
        if (r.Case->Rx) {
            SpawnOptions o;  // as StartLrzsz starts it
            o.Argv = r.Case->Receiver;
            o.Cwd = r.Dir->Path().string();
            o.StderrPath = *r.Dir / "rx.err";
            r.RxReceiver = std::make_unique<PipedTool>(o, r.Line->B());
        } else {
            r.KestrelReceiver = StartKestrel(*r.Dir, r.Case->Receiver, r.Line->B(), "receiver");
        }
    }
    for (CutRun& r : runs) {
        SCOPED_TRACE(r.Case->Name);
        const TempDir& dir = *r.Dir;
        // Eleven ack timeouts of 24 s each, and the ending.
        EXPECT_EQ(r.Sender->WaitOrKill(360s), 1) << ReadText(dir / "sender.out");
        EXPECT_NE(ReadText(dir / "sender.out").find("(too many errors)"), std::string::npos)
            << ReadText(dir / "sender.out");
        if (r.Case->Rx) {
            // rx stops on the CANs: never "Transfer complete" and exit 0.
            const int rx = r.RxReceiver->WaitOrKill(30s);
            EXPECT_NE(rx, 0) << ReadText(dir / "rx.err");
            EXPECT_NE(rx, -1) << "rx was still running: " << ReadText(dir / "rx.err");
        } else {
            EXPECT_EQ(r.KestrelReceiver->WaitOrKill(60s), 1) << ReadText(dir / "receiver.out");
            EXPECT_FALSE(FileExists(dir / "recv.bin"));
        }
        EXPECT_TRUE(r.Line->WaitForLog("B->A cut (--cut-after-bytes)", 1s));
        // What the sender put on the line besides its packets: no EOT, and the CAN
        // bursts of the ending last.
        const ByteLog trace = ReadByteLog(dir / "send.trace");
        const auto sent = trace.Bytes.find("COM1->line");
        ASSERT_NE(sent, trace.Bytes.end());
        const std::vector<uint8_t> controls = BetweenPackets(sent->second, r.Case->Windowed, r.Case->Crc);
        EXPECT_EQ(std::count(controls.begin(), controls.end(), Ctl::EOT), 0);
        ASSERT_GE(controls.size(), 6u);
        EXPECT_EQ(std::vector<uint8_t>(controls.end() - 6, controls.end()),
                  std::vector<uint8_t>(6, Ctl::CAN));
    }
}

}  // namespace
}  // namespace e2e
