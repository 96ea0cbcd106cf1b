// The soak: many whole transfers over a noisy virtual cable (bit errors, dropped bytes),
// with real processes, counting how each one ended:
//   intact          the receiver reported success and holds the sent file (padded to
//                   whole blocks)
//   failed cleanly  the receiver reported failure and left no file
//   failed, file left  the receiver reported failure and left a file (kestrel never may)
//   WRONG SUCCESS   the receiver reported success with a file that is not the sent one
//   sender only     the sender reported success though the receiver did not end intact
//   hung            the receiver did not end in time and was killed
//   void            the run's directory vanished under it (something cleaned the
//                   temporary directory): no outcome, not counted
// A wrong success is the one outcome the protocol exists to prevent: with a CRC-16 on
// every packet (windowed and CRC mode) there must be none. The checksum mode's count is
// shown, not asserted: an 8-bit sum lets some double errors through.
//
// Routes: kestrel to kestrel (windowed), kestrel to rx -c (CRC), kestrel to rx
// (checksum), sx to kestrel (CRC, after the four windowed tries: about 50 s a run), and
// in the long run kestrel to kestrel with a file a quarter of whose bytes are EOT, and
// kestrel to kestrel with whole files of 16 KiB (errors 1e-3 and drops 1e-4) and of
// 64 KiB (errors 1e-4) at 115200 baud, where one run in 200 at most may fail. Beside
// the windowed 16 KiB route, on the same seeds and line: kestrel to kestrel /C
// (XMODEM-CRC), kestrel /K to kestrel /C (1K), sx to kestrel /C and kestrel to rx -c;
// the windowed and /C routes also at errors 3e-3 with drops 3e-4. ZMODEM on the same
// 16 KiB seeds and line: kestrel /Z to kestrel /Z (every run intact; also on the harsh
// line), kestrel /Z to rz, sz to kestrel /Z, and sz to rz to compare with. Each cell shows the
// median, 90th percentile and longest time from the receiver's start to its end, and
// the same until both sides have ended (a sender still waiting for the answer to its
// EOT after the receiver has gone).
//
// The test runs a short matrix (windowed and CRC, a few seeds each, in parallel; about
// a minute). bench/soak runs the long one: KESTREL_SOAK=long, with KESTREL_SOAK_SEEDS
// seeds per cell (default 20), KESTREL_SOAK_JOBS transfers at once and, if set, only
// the cells whose "route @ line" holds one of KESTREL_SOAK_ONLY's '|'-separated texts,
// and prints the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

enum class Route {
    Windowed,
    CrcToRx,
    ChecksumToRx,
    CrcFromSx,
    WindowedEotRich,
    Windowed16K,
    Windowed64K,
    Crc16K,
    OneK16K,
    SxCrc16K,
    RxCrc16K,
    // ZMODEM, 16 KiB, exact length: kestrel /Z to kestrel /Z, kestrel /Z to rz, sz to
    // kestrel /Z, and sz to rz on the same seeds as the measure to beat.
    Zmodem16K,
    ZmodemToRz16K,
    SzToKestrel16K,
    SzToRz16K,
};

const char* RouteName(Route r) {
    switch (r) {
        case Route::Windowed:
            return "kestrel -> kestrel (windowed)";
        case Route::CrcToRx:
            return "kestrel -> rx -c (CRC)";
        case Route::ChecksumToRx:
            return "kestrel -> rx (checksum)";
        case Route::CrcFromSx:
            return "sx -> kestrel (CRC)";
        case Route::WindowedEotRich:
            return "kestrel -> kestrel, EOT-rich";
        case Route::Windowed16K:
            return "kestrel -> kestrel, 16 KiB";
        case Route::Windowed64K:
            return "kestrel -> kestrel, 64 KiB";
        case Route::Crc16K:
            return "kestrel -> kestrel /C, 16 KiB";
        case Route::OneK16K:
            return "kestrel /K -> kestrel /C, 16 KiB";
        case Route::SxCrc16K:
            return "sx -> kestrel /C, 16 KiB";
        case Route::RxCrc16K:
            return "kestrel -> rx -c, 16 KiB";
        case Route::Zmodem16K:
            return "kestrel /Z -> kestrel /Z, 16 KiB";
        case Route::ZmodemToRz16K:
            return "kestrel /Z -> rz, 16 KiB";
        case Route::SzToKestrel16K:
            return "sz -> kestrel /Z, 16 KiB";
        case Route::SzToRz16K:
            return "sz -> rz, 16 KiB";
    }
    return "?";
}

bool KestrelToKestrel(Route r) {
    return r == Route::Windowed || r == Route::WindowedEotRich || r == Route::Windowed16K ||
           r == Route::Windowed64K || r == Route::Crc16K || r == Route::OneK16K;
}
bool FromSx(Route r) { return r == Route::CrcFromSx || r == Route::SxCrc16K; }
bool ZmodemRoute(Route r) {
    return r == Route::Zmodem16K || r == Route::ZmodemToRz16K || r == Route::SzToKestrel16K ||
           r == Route::SzToRz16K;
}
bool SixteenK(Route r) {
    return r == Route::Windowed16K || r == Route::Crc16K || r == Route::OneK16K || r == Route::SxCrc16K ||
           r == Route::RxCrc16K || ZmodemRoute(r);
}
bool NeedsLrzsz(Route r) { return !KestrelToKestrel(r) && r != Route::Zmodem16K; }
bool ChecksumRoute(Route r) { return r == Route::ChecksumToRx; }

struct Noise {
    std::string name;
    std::vector<std::string> args;
};

enum class End { Intact, FailedClean, FailedFileLeft, WrongSuccess, Hung, Void };

struct Result {
    End end = End::Hung;
    bool senderOnly = false;  // the sender said 0, the receiver did not end intact
    double seconds = 0;       // from the receiver's start to its end (or its kill)
    double both = 0;          // from the receiver's start until both sides have ended
};

struct Tally {
    int runs = 0;
    int intact = 0;
    int failedClean = 0;
    int failedFileLeft = 0;
    int wrongSuccess = 0;
    int senderOnly = 0;
    int hung = 0;
    int voided = 0;
    std::vector<double> seconds;  // of every run that was not void
    std::vector<double> both;
    void Add(const Result& r) {
        ++runs;
        if (r.end != End::Void) {
            seconds.push_back(r.seconds);
            both.push_back(r.both);
        }
        switch (r.end) {
            case End::Intact:
                ++intact;
                break;
            case End::FailedClean:
                ++failedClean;
                break;
            case End::FailedFileLeft:
                ++failedFileLeft;
                break;
            case End::WrongSuccess:
                ++wrongSuccess;
                break;
            case End::Hung:
                ++hung;
                break;
            case End::Void:
                ++voided;
                break;
        }
        if (r.senderOnly) ++senderOnly;
    }
};

struct Job {
    Route route;
    size_t noise;
    uint32_t seed;
};

// A run worth reading afterwards (a wrong success, a hang, a left file) keeps a copy
// of its directory next to it: the cable's byte log and both programs' output.
void Keep(const TempDir& dir, const Job& job, const char* why) {
    const std::string to = dir.Path().parent_path().string() + "/kestrel-soak-" +
                           std::to_string(static_cast<int>(job.route)) + "-" + std::to_string(job.noise) +
                           "-" + std::to_string(job.seed);
    std::error_code ignored;
    std::filesystem::remove_all(to, ignored);
    std::filesystem::copy(dir.Path(), to, std::filesystem::copy_options::recursive, ignored);
    std::fprintf(stderr, "soak: %s, kept in %s\n", why, to.c_str());
}

// A receiver still running after this is counted as hung. XMODEM-CRC on the harshest
// line takes about 90 s for 16 KiB, and a slow transfer that completes is no hang.
constexpr auto kReceiverLimit = 300s;

Result RunOne(const Job& job, const Noise& noise) {
    TempDir dir;
    std::vector<std::string> cableArgs = noise.args;
    cableArgs.push_back("--seed");
    cableArgs.push_back(std::to_string(job.seed));
    Cable cable(dir, cableArgs);
    Result result;
    if (!cable.Ready()) return result;

    // 2 to 14 KB: across the 64-block disk buffer, with a padded last block. The
    // fixed-size routes measure whole files of 128 and 512 blocks.
    size_t size = 2000 + (job.seed * 7919u) % 12000;
    if (SixteenK(job.route)) size = 16 * 1024;
    if (job.route == Route::Windowed64K) size = 64 * 1024;
    std::vector<uint8_t> data = RandomBytes(size, job.seed * 31 + static_cast<uint32_t>(job.route));
    if (job.route == Route::WindowedEotRich) {
        // A quarter of the bytes EOT: the data of a packet that goes by unrecognised
        // must not be taken for the end of the file.
        for (size_t i = 0; i < data.size(); ++i) {
            if ((data[i] & 3) == 0) data[i] = 0x04;
        }
    }
    WriteFile(dir / "send.bin", data);

    int sender = -1;
    int receiver = -1;
    bool receiverIsKestrel = true;
    // The plain-mode routes' receiver starts with 'C'; /K sends 1K packets.
    const bool plainReceive =
        job.route == Route::Crc16K || job.route == Route::OneK16K || job.route == Route::SxCrc16K;
    const std::string receiveSwitches = plainReceive ? "/BC" : "/B";
    const std::string sendSwitches = job.route == Route::OneK16K ? "/BK" : "/B";
    auto secondsSince = [](std::chrono::steady_clock::time_point from) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    };
    // ZMODEM: rz names the file from the sender's ZFILE (send.bin) in its own folder.
    std::string received = dir / "recv.bin";
    const bool fromSz = job.route == Route::SzToKestrel16K || job.route == Route::SzToRz16K;
    const bool toRz = job.route == Route::ZmodemToRz16K || job.route == Route::SzToRz16K;
    if (ZmodemRoute(job.route)) {
        std::filesystem::create_directory(dir / "to");
        if (toRz) received = dir / "to/send.bin";
        receiverIsKestrel = !toRz;
        std::optional<PipedTool> sz;
        std::optional<Process> s;
        if (fromSz) {
            SpawnOptions o;
            o.Argv = {"sz", "-q", "send.bin"};
            o.Cwd = dir.Path().string();
            o.StderrPath = dir / "sz.err";
            sz.emplace(o, cable.A());
        } else {
            s.emplace(StartKestrel(dir, {"S1", "send.bin", "/BZ"}, cable.A(), "sender"));
        }
        Pause(1s);
        const auto from = std::chrono::steady_clock::now();
        if (toRz) {
            SpawnOptions o;
            o.Argv = {"rz", "-q"};
            o.Cwd = dir / "to";
            o.StderrPath = dir / "rz.err";
            PipedTool rz(o, cable.B());
            receiver = rz.WaitOrKill(kReceiverLimit);
        } else {
            Process r = StartKestrel(dir, {"R1", "recv.bin", "/BZ"}, cable.B(), "receiver");
            receiver = r.WaitOrKill(kReceiverLimit);
        }
        result.seconds = secondsSince(from);
        sender = fromSz ? sz->WaitOrKill(60s) : s->WaitOrKill(60s);
        result.both = secondsSince(from);
    } else if (FromSx(job.route)) {
        PipedTool sx = StartLrzsz(dir, {"sx", "send.bin"}, cable.A(), "sx");
        Pause(1s);
        const auto from = std::chrono::steady_clock::now();
        Process r = StartKestrel(dir, {"R1", "recv.bin", receiveSwitches}, cable.B(), "receiver");
        receiver = r.WaitOrKill(kReceiverLimit);
        result.seconds = secondsSince(from);
        sender = sx.WaitOrKill(60s);
        result.both = secondsSince(from);
    } else {
        Process s = StartKestrel(dir, {"S1", "send.bin", sendSwitches}, cable.A(), "sender");
        Pause(1s);
        const auto from = std::chrono::steady_clock::now();
        if (KestrelToKestrel(job.route)) {
            Process r = StartKestrel(dir, {"R1", "recv.bin", receiveSwitches}, cable.B(), "receiver");
            receiver = r.WaitOrKill(kReceiverLimit);
            result.seconds = secondsSince(from);
        } else {
            receiverIsKestrel = false;
            std::vector<std::string> argv = {"rx"};
            if (job.route == Route::CrcToRx || job.route == Route::RxCrc16K) argv.push_back("-c");
            argv.push_back("recv.bin");
            PipedTool rx = StartLrzsz(dir, argv, cable.B(), "rx");
            receiver = rx.WaitOrKill(kReceiverLimit);
            result.seconds = secondsSince(from);
        }
        sender = s.WaitOrKill(60s);
        result.both = secondsSince(from);
    }

    if (!FileExists(dir / "send.bin")) {
        result.end = End::Void;
        return result;
    }
    const bool exists = FileExists(received);
    const bool same = exists && ReadFile(received) == (ZmodemRoute(job.route) ? data : PaddedToBlock(data));
    if (receiver == -1) {
        result.end = End::Hung;
        Keep(dir, job, "receiver hung");
    } else if (receiver == 0) {
        result.end = same ? End::Intact : End::WrongSuccess;
        if (!same) Keep(dir, job, exists ? "WRONG SUCCESS: the file differs" : "WRONG SUCCESS: no file");
    } else {
        result.end = exists ? End::FailedFileLeft : End::FailedClean;
        if (exists && receiverIsKestrel) Keep(dir, job, "kestrel failed and left its file");
    }
    result.senderOnly = sender == 0 && result.end != End::Intact && result.end != End::Void;
    return result;
}

// KESTREL_SOAK_ONLY: a '|'-separated list of texts; a cell runs when "route @ line"
// holds one of them (all cells when unset).
bool Chosen(Route route, const Noise& noise) {
    const char* only = std::getenv("KESTREL_SOAK_ONLY");
    if (only == nullptr || *only == '\0') return true;
    const std::string name = std::string(RouteName(route)) + " @ " + noise.name;
    std::string list = only;
    for (size_t start = 0; start <= list.size();) {
        size_t bar = list.find('|', start);
        if (bar == std::string::npos) bar = list.size();
        const std::string word = list.substr(start, bar - start);
        if (!word.empty() && name.find(word) != std::string::npos) return true;
        start = bar + 1;
    }
    return false;
}

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Runs every job on `workers` threads; the tallies by route and noise.
std::map<std::pair<Route, size_t>, Tally> RunAll(const std::vector<Job>& jobs,
                                                 const std::vector<Noise>& noises, int workers) {
    std::map<std::pair<Route, size_t>, Tally> tallies;
    std::mutex lock;
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (size_t i = next++; i < jobs.size(); i = next++) {
                const Result r = RunOne(jobs[i], noises[jobs[i].noise]);
                std::lock_guard<std::mutex> hold(lock);
                tallies[{jobs[i].route, jobs[i].noise}].Add(r);
            }
        });
    }
    for (auto& t : pool) t.join();
    return tallies;
}

// The share q (0 to 1) of the runs that ended within the value returned (nearest rank).
double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

void PrintTable(const std::map<std::pair<Route, size_t>, Tally>& tallies, const std::vector<Noise>& noises) {
    std::printf("\n%-34s %-34s %5s %7s %7s %9s %7s %8s %5s %5s %7s %7s %7s %8s %8s %8s\n", "route", "line",
                "runs", "intact", "failed", "file left", "WRONG", "snd-only", "hung", "void", "median", "p90",
                "max", "both med", "both p90", "both max");
    for (const auto& [key, t] : tallies) {
        std::printf("%-34s %-34s %5d %7d %7d %9d %7d %8d %5d %5d %6.1fs %6.1fs %6.1fs %7.1fs %7.1fs %7.1fs\n",
                    RouteName(key.first), noises[key.second].name.c_str(), t.runs - t.voided, t.intact,
                    t.failedClean, t.failedFileLeft, t.wrongSuccess, t.senderOnly, t.hung, t.voided,
                    Quantile(t.seconds, 0.5), Quantile(t.seconds, 0.9), Quantile(t.seconds, 1.0),
                    Quantile(t.both, 0.5), Quantile(t.both, 0.9), Quantile(t.both, 1.0));
    }
    std::fflush(stdout);
}

TEST(Soak, NoisyCableNeverYieldsAWrongFileReportedAsSuccess) {
    const bool longRun =
        std::getenv("KESTREL_SOAK") != nullptr && std::string(std::getenv("KESTREL_SOAK")) == "long";
    const bool lrzsz = HaveProgram("sx") && HaveProgram("rx");
    const std::vector<Noise> noises = {
        {"errors 1e-5", {"--error-rate", "1e-5"}},
        {"errors 1e-4", {"--error-rate", "1e-4"}},
        {"errors 1e-3", {"--error-rate", "1e-3"}},
        {"drops 1e-4", {"--drop-rate", "1e-4"}},
        {"errors 1e-3 + drops 1e-4", {"--error-rate", "1e-3", "--drop-rate", "1e-4"}},
        {"115200, errors 1e-3 + drops 1e-4",
         {"--baud", "115200", "--error-rate", "1e-3", "--drop-rate", "1e-4"}},
        {"115200, errors 1e-4", {"--baud", "115200", "--error-rate", "1e-4"}},
        {"115200, errors 3e-3 + drops 3e-4",
         {"--baud", "115200", "--error-rate", "3e-3", "--drop-rate", "3e-4"}},
    };

    std::vector<Job> jobs;
    auto add = [&](Route route, std::vector<size_t> which, int seeds, uint32_t firstSeed) {
        if (NeedsLrzsz(route) && !lrzsz) return;
        for (size_t n : which) {
            if (!Chosen(route, noises[n])) continue;
            for (int s = 0; s < seeds; ++s) jobs.push_back({route, n, firstSeed + static_cast<uint32_t>(s)});
        }
    };
    int workers = 0;
    if (longRun) {
        const int seeds = EnvInt("KESTREL_SOAK_SEEDS", 20);
        add(Route::Windowed, {0, 1, 2, 3, 4}, seeds, 1000);
        add(Route::CrcToRx, {0, 1, 2, 3, 4}, seeds, 2000);
        add(Route::ChecksumToRx, {0, 1, 2, 3, 4}, seeds, 3000);
        add(Route::CrcFromSx, {1, 2, 4}, std::max(1, seeds / 4), 4000);
        add(Route::WindowedEotRich, {2, 4}, seeds, 5000);
        // The 16 KiB routes on the same seeds, so their lines carry the same faults.
        add(Route::Windowed16K, {5, 7}, seeds, 6000);
        add(Route::Crc16K, {5, 7}, seeds, 6000);
        add(Route::OneK16K, {5}, seeds, 6000);
        add(Route::SxCrc16K, {5}, seeds, 6000);
        add(Route::RxCrc16K, {5}, seeds, 6000);
        add(Route::Windowed64K, {6}, seeds, 7000);
        add(Route::Zmodem16K, {5, 7}, seeds, 6000);
        add(Route::ZmodemToRz16K, {5}, seeds, 6000);
        add(Route::SzToKestrel16K, {5}, seeds, 6000);
        add(Route::SzToRz16K, {5}, seeds, 6000);
        // The slow sx runs first, so they do not trail at the end.
        std::stable_partition(jobs.begin(), jobs.end(),
                              [](const Job& j) { return FromSx(j.route) || j.route == Route::SzToRz16K; });
        workers = EnvInt("KESTREL_SOAK_JOBS", static_cast<int>(std::thread::hardware_concurrency()));
    } else {
        add(Route::Windowed, {1, 2, 3, 4}, 4, 100);
        add(Route::CrcToRx, {2, 4}, 4, 200);
        add(Route::Windowed16K, {5}, 4, 600);
        workers = EnvInt("KESTREL_SOAK_JOBS", 8);
    }

    const auto tallies = RunAll(jobs, noises, workers);
    PrintTable(tallies, noises);

    for (const auto& [key, t] : tallies) {
        const std::string where = std::string(RouteName(key.first)) + ", " + noises[key.second].name;
        if (!ChecksumRoute(key.first)) {
            EXPECT_EQ(t.wrongSuccess, 0) << "a damaged file reported as received: " << where;
        }
        const bool lrzszReceives = key.first == Route::CrcToRx || key.first == Route::ChecksumToRx ||
                                   key.first == Route::RxCrc16K || key.first == Route::ZmodemToRz16K ||
                                   key.first == Route::SzToRz16K;
        if (!lrzszReceives) {
            EXPECT_EQ(t.failedFileLeft, 0) << "kestrel failed and left its file: " << where;
        }
        if ((key.first == Route::Windowed16K && key.second == 5) || key.first == Route::Windowed64K) {
            // One damaged reply byte or EOT must neither fail a windowed transfer nor let
            // the sender report a success the receiver does not share.
            EXPECT_EQ(t.senderOnly, 0) << "the sender alone reported success: " << where;
            if (longRun) {
                EXPECT_GE(t.intact, t.runs - t.voided - t.runs / 200)
                    << "more than 1 in 200 failed: " << where;
            }
        }
        if (key.first == Route::Zmodem16K && key.second == 5) {
            // ZMODEM between two kestrels recovers every run on this line.
            EXPECT_EQ(t.intact, t.runs - t.voided) << "a ZMODEM run failed: " << where;
            EXPECT_EQ(t.senderOnly, 0) << "the sender alone reported success: " << where;
        }
    }
}

}  // namespace
}  // namespace e2e
