// The bench set-up for receiver tests: COM1 taken over as start-up does it, the
// program's globals at their load-time values, a scratch directory for the received
// file, and readers for the receive screen's fields.
//
// The receive window is closed (and the screen under it put back) before ReceiveFile
// returns, so a test that wants the last messages runs with too little heap for the
// window: the receiver goes on as usual and its fields land on the bare screen, where
// they stay. FieldLog records the fields as they change during the run.
//
// The receiver's test files put their tests inside namespace receiver_test, so that this
// bench and the scripted sender (scripted_sender.h) are at hand without a list of using
// lines in each.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "display/status.h"
#include "display/windows.h"
#include "platform/bench.h"
#include "platform/machine.h"
#include "protocol/receive_state.h"
#include "protocol/receiver.h"
#include "protocol/transfer_state.h"
#include "serial/serial_port.h"
#include "tests/protocol/scripted_sender.h"
#include "tests/protocol/testing_com1.h"

namespace receiver_test {

using testing_com1::TakeCom1;

class ReceiverBench : public ::testing::Test {
public:
    void SetUp() override {
        char pattern[] = "/tmp/kestrel-rx-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/in.dat";
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Runs ReceiveFile on COM1; the result is the exit code when the program ended
    // (a fatal run-time error), -1 when the receive returned.
    int Receive() {
        return bench.Run([&] {
            TakeCom1();
            if (bareScreen) platform::SetHeapLimit(0);
            ReceiveFile(path);
        });
    }

    bool FileExists() const { return std::filesystem::exists(path); }
    std::vector<uint8_t> FileBytes() const {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    // Field n of the receive screen, length characters from column 17.
    std::string Field(int n, int length = 26) const {
        return bareScreen ? bench.Text(17, n + 1, length) : bench.Text(18 + 17, 5 + 1 + n, length);
    }
    // Trailing blanks cut.
    std::string FieldTrimmed(int n, int length = 26) const {
        std::string s = Field(n, length);
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    }

    platform::Bench bench;
    bool bareScreen = false;
    std::string dir;
    std::string path;
};

// Records every distinct text that a field shows, checked whenever the receiver
// transmits a byte (it writes its fields before it answers). Chains to the line's
// existing transmit callback, so install it after the scripted sender.
class FieldLog {
public:
    FieldLog(ReceiverBench& owner, platform::ScriptedLine& line, int field, int length = 26)
        : line_(line), previous_(line.onTransmit) {
        line_.onTransmit = [this, &owner, field, length](uint8_t b) {
            if (previous_) previous_(b);
            std::string now = owner.Field(field, length);
            now.erase(now.find_last_not_of(' ') + 1);
            if (seen.empty() || seen.back() != now) seen.push_back(now);
        };
    }
    ~FieldLog() { line_.onTransmit = previous_; }
    FieldLog(const FieldLog&) = delete;
    FieldLog& operator=(const FieldLog&) = delete;

    // A field shows a text when it begins with it: status texts clear nothing behind
    // them, so a shorter one leaves the end of a longer one visible.
    bool Saw(const std::string& text) const {
        for (const auto& s : seen) {
            if (s.compare(0, text.size(), text) == 0) return true;
        }
        return false;
    }
    // The field showed `first` (as Saw) and later exactly `then`.
    bool SawThen(const std::string& first, const std::string& then) const {
        bool found = false;
        for (const auto& s : seen) {
            if (found && s == then) return true;
            if (s.compare(0, first.size(), first) == 0) found = true;
        }
        return false;
    }
    std::vector<std::string> seen;

private:
    platform::ScriptedLine& line_;
    std::function<void(uint8_t)> previous_;
};

// A receive that ended whole: done, every block counted, the file as sent.
inline void ExpectCompleteReceive(const ReceiverBench& t, const std::vector<uint8_t>& file) {
    EXPECT_TRUE(Receiving.ReceiveDone);
    EXPECT_FALSE(Transfer.TransferFailed);
    EXPECT_EQ(Receiving.BlocksReceived, static_cast<int32_t>(file.size() / kBlock));
    EXPECT_EQ(t.FileBytes(), file);
}

// A receive that failed: not done, and no file left.
inline void ExpectFailedReceive(const ReceiverBench& t) {
    EXPECT_FALSE(Receiving.ReceiveDone);
    EXPECT_TRUE(Transfer.TransferFailed);
    EXPECT_FALSE(t.FileExists());
}

}  // namespace receiver_test
