// The start-up, the error log and the exit handler on the bench: the program's entry
// run whole in virtual time, files in a fresh directory.
#include "control/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "control/error_log.h"
#include "display/status.h"
#include "display/windows.h"
#include "platform/bench.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/ports.h"
#include "platform/program.h"
#include "platform/uart_regs.h"
#include "protocol/receive_state.h"
#include "protocol/send_state.h"
#include "protocol/transfer_state.h"
#include "serial/serial_port.h"
#include "tests/protocol/scripted_sender.h"
#include "tests/testing_program.h"

namespace fs = std::filesystem;

namespace {

std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One log entry for a run-time error: the location is wherever the error was raised,
// so only its form is checked (four upper-case hex digits, a colon, four more).
bool IsRunErrorEntry(const std::string& log, uint16_t code) {
    const std::string head = "\r\n1.08 02-NOV-92 \r\n  **** RunTime Error #" + std::to_string(code) + " at ";
    const std::string tail = ".\r\n";
    if (log.size() != head.size() + 9 + tail.size() || log.compare(0, head.size(), head) != 0 ||
        log.compare(log.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string location = log.substr(head.size(), 9);
    for (size_t i = 0; i < location.size(); ++i) {
        const char c = location[i];
        const bool ok = i == 4 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A fresh working directory per test, and the program's globals at their load-time
// values, as a new run would have them.
class ProgramControl : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrel-control-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        previous = fs::current_path();
        fs::current_path(dir);
        testing_program::ResetProgramState();
    }
    void TearDown() override {
        fs::current_path(previous);
        fs::remove_all(dir);
    }

    int RunMain(const std::vector<std::string>& params) {
        bench.SetParams(params);
        return bench.Run(KestrelMain);
    }

    platform::Bench bench;
    fs::path dir;
    fs::path previous;
};

TEST_F(ProgramControl, NoCarrierLeavesUartVectorsAndMaskAsTheyWere) {
    bench.Com(2).carrier = false;
    uint8_t maskBefore = 0;
    InterruptVector vectorsBefore[2];
    platform::UartState uartBefore;
    bench.Run([&] {
        maskBefore = platform::PicMask();
        vectorsBefore[0] = GetIntVec(0x0B);
        vectorsBefore[1] = GetIntVec(0x0C);
        uartBefore = platform::UartAt(2);
    });
    EXPECT_EQ(RunMain({"R2", "incoming.bin"}), 1);
    EXPECT_EQ(platform::PicMask(), maskBefore);
    EXPECT_EQ(GetIntVec(0x0B), vectorsBefore[0]);
    EXPECT_EQ(GetIntVec(0x0C), vectorsBefore[1]);
    const platform::UartState uartAfter = platform::UartAt(2);
    EXPECT_EQ(uartAfter.ier, uartBefore.ier);
    EXPECT_EQ(uartAfter.mcr, uartBefore.mcr);
    EXPECT_NE(bench.consoleText.find("Carrier NOT Detected!"), std::string::npos);
    EXPECT_NE(bench.consoleText.find("    COM2: Initialization Failed!"), std::string::npos);
    EXPECT_EQ(FileText("KESTREL.ERR"), "\r\n1.08 02-NOV-92 \r\nPort Initialization Failed!\r\n");
}

// The switch counts only on a command line of exactly three parameters, and then
// wherever its text holds a b. The file is missing, so each run ends at the file check.
TEST_F(ProgramControl, DirectVideoSwitchAppliesOnlyWithExactlyThreeParameters) {
    struct Case {
        std::vector<std::string> params;
        bool directVideo;
    };
    const std::vector<Case> cases = {
        {{"S1", "absent.bin", "/B"}, false},      {{"S1", "absent.bin", "/b"}, false},
        {{"S1", "absent.bin", "b"}, false},       {{"S1", "absent.bin", "nob"}, false},
        {{"S1", "absent.bin", "/X"}, true},       {{"S1", "absent.bin"}, true},
        {{"S1", "absent.bin", "/B", "/B"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.params));
        DirectVideo = !c.directVideo;
        EXPECT_EQ(RunMain(c.params), 1);
        EXPECT_EQ(DirectVideo, c.directVideo);
    }
}

// The protocol switches: letters after a slash, alone or together, in either case, on
// a command line of exactly three parameters; B keeps its own rule beside them.
TEST_F(ProgramControl, ProtocolSwitchesAreLettersAfterASlash) {
    struct Case {
        std::vector<std::string> params;
        bool crcFirst, longPackets, batch, directVideo;
    };
    const std::vector<Case> cases = {
        {{"R1", "absent.bin", "/C"}, true, false, false, true},
        {{"S1", "absent.bin", "/K"}, false, true, false, true},
        {{"S1", "absent.bin", "/y"}, false, false, true, true},
        {{"S1", "absent.bin", "/YK"}, false, true, true, true},
        {{"R1", "absent.bin", "/BC"}, true, false, false, false},
        {{"R1", "absent.bin", "/b/c"}, true, false, false, false},
        // No slash: only the B rule, as before.
        {{"R1", "absent.bin", "bc"}, false, false, false, false},
        {{"R1", "absent.bin", "/X"}, false, false, false, true},
        {{"R1", "absent.bin", "/C", "/K"}, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.params));
        testing_program::ResetProgramState();
        RunMain(c.params);
        EXPECT_EQ(Transfer.Given.CrcFirst, c.crcFirst);
        EXPECT_EQ(Transfer.Given.LongPackets, c.longPackets);
        EXPECT_EQ(Transfer.Given.Batch, c.batch);
        EXPECT_EQ(DirectVideo, c.directVideo);
    }
}

// The modes as users know them, a send's by its switches and a receive's by what came;
// a batch whose further files were refused says so.
TEST_F(ProgramControl, SummaryNamesOneKAndYmodem) {
    struct Case {
        bool sending;
        TransferMode mode;
        bool refused;
        const char* line;
    };
    const Case cases[] = {
        {true, TransferMode::OneK, false, "KESTREL: sent f.bin, 9 blocks, 1K Xmodem."},
        {true, TransferMode::Ymodem, false, "KESTREL: sent f.bin, 9 blocks, Ymodem."},
        {false, TransferMode::OneK, false, "KESTREL: received f.bin, 9 blocks, 1K Xmodem."},
        {false, TransferMode::Ymodem, false, "KESTREL: received f.bin, 9 blocks, Ymodem."},
        {false, TransferMode::Ymodem, true,
         "KESTREL: received f.bin, 9 blocks, Ymodem (the batch held more files: refused)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        testing_program::ResetProgramState();
        Transfer.WindowedMode = false;
        Sending.Started = true;
        Receiving.BlocksReceived = 9;
        Sending.Window.LastAcked = 9;
        Sending.TotalBlocks = 9;
        Transfer.FileOpened = true;
        Transfer.Mode = c.mode;
        Receiving.MoreFilesRefused = c.refused;
        CpsAverage = 0;
        SendMode = c.sending;
        FileName = "f.bin";
        bench.consoleText.clear();
        EXPECT_EQ(bench.Run(ShowSummary), -1);
        EXPECT_EQ(bench.consoleText, std::string(c.line) + "\r\n");
    }
}

TEST_F(ProgramControl, MonochromeDisplayGetsWhiteOnBlackWindows) {
    struct Case {
        uint8_t mode;
        uint8_t frameFg, frameBg, textFg, textBg;
    };
    // Colour: the frame keeps what WindInit chose (yellow on red), the inside is black on cyan.
    for (const Case c : {Case{7, 15, 0, 15, 0}, Case{3, 14, 4, 0, 3}}) {
        SCOPED_TRACE(int{c.mode});
        testing_program::ResetProgramState();
        platform::SetVideoMode(c.mode);
        EXPECT_EQ(RunMain({"S1", "absent.bin"}), 1);
        EXPECT_EQ(WindFrameFg, c.frameFg);
        EXPECT_EQ(WindFrameBg, c.frameBg);
        EXPECT_EQ(WindTextFg, c.textFg);
        EXPECT_EQ(WindTextBg, c.textBg);
    }
}

TEST(ErrorLogText, HexWordGivesFourUpperCaseDigits) {
    const std::vector<std::pair<uint16_t, std::string>> cases = {
        {0x0000, "0000"}, {0xFFFF, "FFFF"}, {0x1234, "1234"}, {0x00FF, "00FF"}, {0xABCD, "ABCD"}};
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(HexWord(value), text) << value;
    }
}

TEST(ErrorLogText, RunErrorTextNamesCodeAndLocation) {
    EXPECT_EQ(RunErrorText(101, {0x0A3F, 0x01C4}), "  **** RunTime Error #101 at 0A3F:01C4.");
    EXPECT_EQ(RunErrorText(200, {0, 0}), "  **** RunTime Error #200 at 0000:0000.");
    EXPECT_EQ(RunErrorText(65535, {0xFFFF, 0xFFFF}), "  **** RunTime Error #65535 at FFFF:FFFF.");
}

// A log that cannot be written is no reason for a run-time error: the entry is told on
// the error output and the program goes on to its own end.
TEST_F(ProgramControl, LogErrorCutsTheMessageAndAFailureIsToldOnTheErrorOutput) {
    EXPECT_EQ(bench.Run([] { LogError(std::string(50, 'm')); }), -1);
    EXPECT_EQ(FileText("KESTREL.ERR"), "\r\n1.08 02-NOV-92 \r\n" + std::string(40, 'm') + "\r\n");
    // The log lands where the run was started: the error output names the file, whole.
    EXPECT_EQ(bench.errorText, "kestrel: logged in " + (fs::current_path() / "KESTREL.ERR").string() + "\n");
    bench.errorText.clear();

    platform::FailNext(platform::FileOp::TextWrite, FileResult::DiskWriteError);
    EXPECT_EQ(bench.Run([] { LogError("Port Initialization Failed!"); }), -1);
    EXPECT_EQ(bench.errorText,
              "kestrel: the error log KESTREL.ERR cannot be written (disk write error); its entry: Port "
              "Initialization Failed!\n");
}

// A log that is there but fails the test-open (a read-protected file) is appended to,
// never created over: creating truncates, and the earlier entries would be lost.
TEST_F(ProgramControl, LogErrorNeverTruncatesALogItCannotRead) {
    const std::string earlier = "\r\n1.08 02-NOV-92 \r\nearlier\r\n";
    std::ofstream("KESTREL.ERR", std::ios::binary) << earlier;
    platform::FailNext(platform::FileOp::Open, FileResult::AccessDenied);
    EXPECT_EQ(bench.Run([] { LogError("later"); }), -1);
    EXPECT_EQ(FileText("KESTREL.ERR"), earlier + "\r\n1.08 02-NOV-92 \r\nlater\r\n");
}

// What a run leaves behind after it registered the handler: a partly received file,
// the port taken over, a window open.
class ExitHandlerRun : public ProgramControl {
protected:
    void TakeOver(bool sending, bool createdHere) {
        SavedExitHandler = ExitAction;
        ExitAction = ExitHandler;
        SendMode = sending;
        PortNumber = 1;
        SelectPort();
        FlushRx();
        SavePort();
        OpenPort();
        if (createdHere) {
            ASSERT_EQ(FileCreate(Transfer.DataFile, "data.bin", 128), FileResult::Ok);
            Transfer.FileCreatedHere = true;
            Transfer.FileOpened = true;
        } else {
            ASSERT_EQ(FileOpen(Transfer.DataFile, "data.bin", 128, false), FileResult::Ok);
        }
        uint8_t block[128] = {1, 2, 3};
        uint16_t moved = 0;
        if (createdHere) {
            ASSERT_EQ(BlockWrite(Transfer.DataFile, block, 1, moved), FileResult::Ok);
        }
        WindInit();
        WindOpen(18, 5, 62, 16);
    }
};

TEST_F(ExitHandlerRun, NormalEndWritesNothingAndDeletesNothing) {
    EXPECT_EQ(bench.Run([&] {
        TakeOver(false, true);
        Halt(1);
    }),
              1);
    EXPECT_TRUE(fs::exists("data.bin"));
    EXPECT_FALSE(fs::exists("KESTREL.ERR"));
}

// A run-time error: the entry is logged, the port and the window are given back, and
// only a file that this run created while receiving is removed.
TEST_F(ExitHandlerRun, RunTimeErrorLogsCleansUpAndRemovesOnlyAFileThisRunReceived) {
    struct Case {
        const char* name;
        bool sending;
        bool createdHere;
        bool receiveComplete;
        bool fileKept;
    };
    const Case cases[] = {
        {"receiving", false, true, false, false},
        {"sending", true, false, false, true},
        {"receive file not created here", false, false, false, true},
        {"after a complete receive", false, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove("KESTREL.ERR");
        fs::remove("data.bin");
        if (!c.createdHere) {
            std::ofstream("data.bin") << "not ours";
        }
        testing_program::ResetProgramState();
        uint8_t maskBefore = 0;
        InterruptVector vectorBefore;
        EXPECT_EQ(bench.Run([&] {
            maskBefore = platform::PicMask();
            vectorBefore = GetIntVec(0x0C);
            TakeOver(c.sending, c.createdHere);
            TransferComplete = c.receiveComplete;
            RunError(FileResult::DiskWriteError);
        }),
                  FileResult::DiskWriteError);
        EXPECT_EQ(fs::exists("data.bin"), c.fileKept);
        const std::string log = FileText("KESTREL.ERR");
        EXPECT_TRUE(IsRunErrorEntry(log, 101)) << log;
        EXPECT_EQ(platform::PicMask(), maskBefore);
        EXPECT_EQ(GetIntVec(0x0C), vectorBefore);
        EXPECT_EQ(WindDepth, 0) << "window closed";
    }
}

TEST_F(ExitHandlerRun, LogThatCannotBeWrittenDoesNotKeepTheHandlerFromCleaningUp) {
    uint8_t maskBefore = 0;
    EXPECT_EQ(bench.Run([&] {
        maskBefore = platform::PicMask();
        TakeOver(false, true);
        platform::FailNext(platform::FileOp::TextWrite, FileResult::DiskWriteError);
        RunError(RunErrorCodes::UserBreak);
    }),
              RunErrorCodes::UserBreak);
    EXPECT_FALSE(fs::exists("data.bin"));
    EXPECT_EQ(platform::PicMask(), maskBefore);
    EXPECT_EQ(WindDepth, 0);
}

TEST_F(ExitHandlerRun, RunTimeErrorBeforeTakeOverLeavesThePortAlone) {
    uint8_t maskBefore = 0;
    InterruptVector vectorBefore;
    EXPECT_EQ(bench.Run([&] {
        maskBefore = platform::PicMask();
        vectorBefore = GetIntVec(0x0C);
        SavedExitHandler = ExitAction;
        ExitAction = ExitHandler;
        PortNumber = 1;
        SelectPort();
        platform::StartPortTrace();
        RunError(RunErrorCodes::HeapOverflow);
    }),
              RunErrorCodes::HeapOverflow);
    platform::StopPortTrace();
    for (const platform::PortAccess& access : platform::PortTrace()) {
        EXPECT_FALSE(access.write) << "write to port " << access.address;
    }
    EXPECT_EQ(platform::PicMask(), maskBefore);
    EXPECT_EQ(GetIntVec(0x0C), vectorBefore);
    EXPECT_TRUE(IsRunErrorEntry(FileText("KESTREL.ERR"), RunErrorCodes::HeapOverflow));
}

// A scripted XMODEM-CRC receiver on COM1: it asks with 'C' once the port is taken,
// acknowledges every whole packet (SOH, block pair, 128 bytes, CRC pair) and the EOT,
// and after ackLimit packets falls silent.
void ScriptCrcReceiver(platform::Bench& bench, size_t ackLimit) {
    platform::ScriptedLine& line = bench.Com(1);
    line.FeedAt(2000, {'C'});
    auto packetBytes = std::make_shared<size_t>(0);
    auto acked = std::make_shared<size_t>(0);
    line.onTransmit = [&bench, &line, packetBytes, acked, ackLimit](uint8_t byte) {
        constexpr uint8_t Soh = 0x01, Eot = 0x04, Ack = 0x06;
        if (*packetBytes == 0 && byte == Eot) {
            line.FeedAt(bench.NowMs() + 1, {Ack});
            return;
        }
        if (*packetBytes > 0 || byte == Soh) {
            if (++*packetBytes == 133) {
                *packetBytes = 0;
                if (++*acked <= ackLimit) {
                    line.FeedAt(bench.NowMs() + 1, {Ack});
                }
            }
        }
    };
}

struct SendCase {
    size_t ackLimit;
    int exitCode;
    const char* summary;
};

class SendRun : public ProgramControl, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendRun, EndsWithThePortGivenBackASummaryAndItsOutcome) {
    const SendCase c = GetParam();
    std::ofstream("data.bin", std::ios::binary) << std::string(300, 'k');
    ScriptCrcReceiver(bench, c.ackLimit);
    uint8_t maskBefore = 0;
    InterruptVector vectorBefore;
    bench.Run([&] {
        maskBefore = platform::PicMask();
        vectorBefore = GetIntVec(0x0C);
    });
    EXPECT_EQ(RunMain({"S1", "data.bin"}), c.exitCode);
    EXPECT_NE(bench.consoleText.find(std::string(c.summary) + "\r\n"), std::string::npos)
        << bench.consoleText;
    EXPECT_EQ(platform::PicMask(), maskBefore);
    EXPECT_EQ(GetIntVec(0x0C), vectorBefore);
    EXPECT_EQ(FileText("data.bin"), std::string(300, 'k'));
    EXPECT_FALSE(fs::exists("KESTREL.ERR"));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SendRun,
    ::testing::Values(SendCase{100, 0, "KESTREL: sent data.bin, 3 blocks, CRC Xmodem."},
                      SendCase{
                          1, 1,
                          "KESTREL: send FAILED: data.bin, 1 of 3 blocks acknowledged, CRC Xmodem (too many "
                          "errors)."}));

// A send waits for its receiver for ever, as described, unless KESTREL_WAIT bounds the
// wait: then, with nobody there, it ends as one that found no start, having sent nothing,
// and the error output says nobody answered.
TEST_F(ProgramControl, SendWaitsForItsReceiverForEverOrAsLongAsKestrelWaitSays) {
    std::ofstream("data.bin", std::ios::binary) << std::string(300, 'k');
    bench.PressKeyAt(3'600'000, 24);  // an hour later: the user gives up
    EXPECT_EQ(RunMain({"S1", "data.bin"}), 1);
    EXPECT_GE(bench.NowMs(), 3'600'000u);
    EXPECT_NE(bench.consoleText.find("(cancelled with Ctrl-X)."), std::string::npos) << bench.consoleText;
    EXPECT_EQ(bench.errorText.find("no receiver answered"), std::string::npos) << bench.errorText;
}

TEST_F(ProgramControl, SendWithAWaitBoundEndsWhenNoReceiverAnswers) {
    std::ofstream("data.bin", std::ios::binary) << std::string(300, 'k');
    Transfer.StartWaitLimit = 30;
    EXPECT_EQ(RunMain({"S1", "data.bin"}), 1);
    EXPECT_GE(bench.NowMs(), 30'000u);
    EXPECT_LT(bench.NowMs(), 33'000u);
    EXPECT_TRUE(bench.Com(1).sent.empty()) << "nothing was sent, not even a cancel";
    EXPECT_NE(bench.consoleText.find(
                  "KESTREL: send FAILED: data.bin, 0 of 3 blocks acknowledged (no start signal)."),
              std::string::npos)
        << bench.consoleText;
    EXPECT_EQ(bench.errorText,
              "kestrel: no receiver answered within 30 s (KESTREL_WAIT); nothing was sent\n");
}

// A receive that gives up on a line where nothing ever came says that nobody answered,
// beside the described "Maximum errors exceeded." and the summary's "too many errors";
// one that heard something (noise) does not.
TEST_F(ProgramControl, ReceiveThatNeverHeardASenderSaysSo) {
    for (const bool noise : {false, true}) {
        SCOPED_TRACE(noise ? "noise" : "silence");
        testing_program::ResetProgramState();
        fs::remove("in.bin");
        platform::Bench fresh;
        if (noise) fresh.Com(1).FeedAt(100'000, {'?'});
        fresh.SetParams({"R1", "in.bin"});
        EXPECT_EQ(fresh.Run(KestrelMain), 1);
        EXPECT_NE(fresh.consoleText.find("(too many errors)."), std::string::npos) << fresh.consoleText;
        const bool told = fresh.errorText.find(
                              "kestrel: no sender answered: nothing arrived on COM1 during the "
                              "whole receive\n") != std::string::npos;
        EXPECT_EQ(told, !noise) << fresh.errorText;
    }
}

TEST_F(ProgramControl, ReceiveRunKeepsTheWholeFileAndEndsWithSuccess) {
    std::vector<uint8_t> data(3 * 128);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 13);
    }
    receiver_test::ScriptedSender sender(bench, receiver_test::PeerMode::Windowed, data);
    EXPECT_EQ(RunMain({"R1", "in.bin"}), 0);
    EXPECT_TRUE(sender.done);
    EXPECT_EQ(FileText("in.bin"), std::string(data.begin(), data.end()));
    EXPECT_TRUE(TransferComplete);
    EXPECT_NE(bench.consoleText.find("KESTREL: received in.bin, 3 blocks, Kestrel."), std::string::npos)
        << bench.consoleText;
    EXPECT_FALSE(fs::exists("KESTREL.ERR"));
}

// The line that outlives the status window.
TEST_F(ProgramControl, SummaryLineNamesOutcomeFileBlocksModeAndSpeed) {
    struct Case {
        bool sending, failed, windowed, crc, started;
        int32_t received, acked, total;
        uint16_t cps;
        const char* line;
        bool opened = true;  // the transfer had its file
        const char* reason = nullptr;
        bool carrierLost = false;
    };
    const Case cases[] = {
        {false, false, true, true, false, 512, 0, 0, 930,
         "KESTREL: received firmware.bin, 512 blocks, Kestrel, 930 CPS."},
        {true, false, false, false, true, 0, 40, 40, 870,
         "KESTREL: sent firmware.bin, 40 blocks, Checksum Xmodem, 870 CPS."},
        {true, true, false, true, true, 0, 12, 512, 300,
         "KESTREL: send FAILED: firmware.bin, 12 of 512 blocks acknowledged, CRC Xmodem."},
        {false, true, true, true, false, 0, 0, 0, 0,
         "KESTREL: receive FAILED: firmware.bin, 0 blocks received."},
        {true, true, true, true, false, 0, 0, 9, 0,
         "KESTREL: send FAILED: firmware.bin, 0 of 9 blocks acknowledged."},
        {false, false, false, true, false, 3, 0, 0, 0,
         "KESTREL: received firmware.bin, 3 blocks, CRC Xmodem."},
        {false, true, true, true, false, 0, 0, 0, 0,
         "KESTREL: receive FAILED: firmware.bin could not be created.", false},
        {true, true, true, true, false, 0, 0, 0, 0, "KESTREL: send FAILED: firmware.bin could not be opened.",
         false},
        // Why a failed transfer ended, since its window is closed.
        {true, true, false, true, true, 0, 12, 512, 300,
         "KESTREL: send FAILED: firmware.bin, 12 of 512 blocks acknowledged, CRC Xmodem (cancelled with "
         "Ctrl-X).",
         true, EndReasons::UserCancel},
        {false, true, true, true, false, 28, 0, 0, 900,
         "KESTREL: receive FAILED: firmware.bin, 28 blocks received, Kestrel (carrier lost).", true, nullptr,
         true},
        // A far end that hangs up after a transfer that succeeded changes nothing.
        {false, false, true, true, false, 3, 0, 0, 0, "KESTREL: received firmware.bin, 3 blocks, Kestrel.",
         true, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        testing_program::ResetProgramState();
        Transfer.TransferFailed = c.failed;
        Transfer.WindowedMode = c.windowed;
        Transfer.CrcMode = c.crc;
        Transfer.Mode = c.windowed ? TransferMode::Windowed
                        : c.crc    ? TransferMode::Crc
                                   : TransferMode::Checksum;
        Sending.Started = c.started;
        Receiving.BlocksReceived = c.received;
        Sending.Window.LastAcked = c.acked;
        Sending.TotalBlocks = c.total;
        Transfer.FileOpened = c.opened;
        Transfer.EndReason = c.reason;
        CarrierLost = c.carrierLost;
        CpsAverage = c.cps;
        SendMode = c.sending;
        FileName = "firmware.bin";
        bench.consoleText.clear();
        EXPECT_EQ(bench.Run(ShowSummary), -1);
        EXPECT_EQ(bench.consoleText, std::string(c.line) + "\r\n");
    }
    CarrierLost = false;
}

// The user's cancel is named as the user gave it: the key, or the signal standing for one.
TEST_F(ProgramControl, SummaryNamesTheCancelAsTheUserGaveIt) {
    const std::pair<CancelSource, const char*> cases[] = {
        {CancelSource::CtrlX, "cancelled with Ctrl-X"},
        {CancelSource::CtrlC, "cancelled with Ctrl-C"},
        {CancelSource::Interrupt, "cancelled by SIGINT"},
    };
    for (const auto& [source, named] : cases) {
        SCOPED_TRACE(named);
        testing_program::ResetProgramState();
        Transfer.TransferFailed = true;
        Transfer.FileOpened = true;
        Receiving.BlocksReceived = 3;
        Transfer.EndReason = EndReasons::UserCancel;
        FirstCancel = source;
        FileName = "f.bin";
        bench.consoleText.clear();
        EXPECT_EQ(bench.Run(ShowSummary), -1);
        EXPECT_EQ(bench.consoleText, "KESTREL: receive FAILED: f.bin, 3 blocks received, Kestrel (" +
                                         std::string(named) + ").\r\n");
    }
}

// The first cause noticed is the reason: a carrier lost before a cancel or the error
// limit made them; a cancel that came first stays the reason when the line then drops.
TEST_F(ProgramControl, EndingReasonIsTheFirstCauseNoticed) {
    EXPECT_EQ(EndingReason(), nullptr);
    NoteEnding(EndReasons::PeerCancel);
    CarrierLost = true;
    NoteEnding(EndReasons::TooManyErrors);
    EXPECT_STREQ(EndingReason(), EndReasons::PeerCancel);

    ResetTransferState();
    EXPECT_STREQ(EndingReason(), EndReasons::CarrierLost);
    NoteEnding(EndReasons::UserCancel);
    EXPECT_STREQ(EndingReason(), EndReasons::CarrierLost);
    CarrierLost = false;
}

}  // namespace
