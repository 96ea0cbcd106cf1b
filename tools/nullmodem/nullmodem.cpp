// nullmodem: a virtual null-modem cable between two pseudo-terminals.
//
// Principles of operation. The cable opens two pty masters, A and B. Whatever a program
// writes to the slave of A comes out of the slave of B, and the other way round, like two
// serial ports joined by a crossed cable. The slaves are put in raw mode before anyone
// opens them (a pty left in cooked mode with ISIG on swallows control characters, which
// every file-transfer protocol uses) and again each time a program lets go of one.
//
// Each direction keeps its own queue of bytes with the time each is due at the far end:
// unlimited speed by default, or 8N1 pacing at --baud (ten bit times a byte, scheduled
// from the start of each burst so the rate does not drift), plus a one-way --latency-ms.
// Bit errors and dropped bytes are drawn per byte from a generator per direction, so a
// --seed gives the same noise on every run whatever the timing between the directions.
//
// The masters are always read at once, whatever the pacing: tools that end with
// tcdrain and tcflush (on a pty tcdrain does not wait for the far side) would otherwise
// see their last bytes thrown away unread. Only when a queue holds QueueLimit bytes does
// the cable stop reading that side, so a reader that falls far behind slows the writer.
//
// Carrier. A pty has no modem lines; its carrier is "the other end is open". The cable
// watches whether each slave is open (POLLHUP on the master), drops bytes addressed to a
// side nobody holds (a real cable feeds an unplugged port into nothing), and on a
// hang-up (--hangup-after-ms, --hangup-after-bytes or SIGUSR1) closes both masters, so
// both programs see the carrier drop.
//
// A cut (--cut with --cut-after-bytes or --cut-after-ms) takes one direction out, as a
// broken wire would: its bytes are still read from their side, logged as cut, and never
// delivered; the other direction goes on as before.
//
// Output: the two slave paths, A then B, one per line on standard output, once both are
// ready (and linked, with --link-a/--link-b). Diagnostics go to standard error.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace Limits {
// Bytes a direction may hold before the cable stops reading its source. Large enough
// that no protocol's window or burst ever meets it; small enough to bound memory.
inline constexpr size_t QueueLimit = 64 * 1024;
inline constexpr size_t ReadChunk = 4096;
// How often a side nobody holds is looked at again. A closed side cannot be left in
// poll(): it reports POLLHUP at once, every time.
inline constexpr int64_t ClosedSideCheckNs = 5'000'000;
}  // namespace Limits

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Options {
    std::string LinkA;
    std::string LinkB;
    long Baud = 0;  // 0: unlimited
    double LatencyMs = 0;
    double ErrorRate = 0;
    double DropRate = 0;
    std::optional<uint64_t> Seed;
    std::string LogPath;
    int64_t HangupAfterMs = -1;
    int64_t HangupAfterBytes = -1;
    bool ExitWhenIdle = false;
    std::string Cut;  // "AB" or "BA": the direction a cut takes out
    int64_t CutAfterBytes = -1;
    int64_t CutAfterMs = -1;
};

void PrintHelp(FILE* out) {
    std::fputs(
        "usage: nullmodem [options]\n"
        "A virtual null-modem cable: two pseudo-terminals, A and B, joined so that what\n"
        "is written to one comes out of the other. Prints the two slave paths, A then B.\n"
        "\n"
        "  --link-a PATH         make PATH a symbolic link to side A (removed at the end)\n"
        "  --link-b PATH         the same for side B\n"
        "  --baud N              pace each direction at N baud, 8N1 (10 bits a byte);\n"
        "                        unlimited speed without it\n"
        "  --latency-ms MS       one-way delay added to every byte\n"
        "  --error-rate P        per byte, the chance of one random bit being flipped\n"
        "  --drop-rate P         per byte, the chance of the byte being lost\n"
        "  --seed N              seed of the noise (the same seed gives the same noise)\n"
        "  --log FILE            log every byte passed, with time and direction, and\n"
        "                        every open, close, lost, flipped or dropped byte\n"
        "  --hangup-after-ms N   hang up N ms after both sides are first open\n"
        "  --hangup-after-bytes N  hang up once N bytes have passed (both directions)\n"
        "  --exit-when-idle      end once both sides have been opened and closed again\n"
        "  --cut DIR             take direction DIR (A->B or B->A) out of the cable, as a\n"
        "                        broken wire, at the point one of these gives:\n"
        "  --cut-after-bytes N   ... once N bytes have passed in that direction\n"
        "  --cut-after-ms N      ... N ms after both sides are first open\n"
        "  --help                this text\n"
        "  --version             the version, which is kestrel's\n"
        "\n"
        "A hang-up (also on SIGUSR1) closes both ptys: both programs see the carrier\n"
        "drop, and the cable ends. SIGTERM, SIGINT and SIGHUP end the cable too.\n",
        out);
}

bool ParseNumber(const char* text, double* value) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

bool ParseInteger(const char* text, long long* value) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return false;
    *value = v;
    return true;
}

// Returns false (after saying why) when the command line is not usable.
bool ParseOptions(int argc, char** argv, Options* opt, bool* help) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            *help = true;
            return true;
        }
        if (arg == "--version") {
            std::printf("nullmodem (kestrel) %s\n", KESTREL_VERSION);
            std::exit(0);
        }
        if (arg == "--exit-when-idle") {
            opt->ExitWhenIdle = true;
            continue;
        }
        // An option that is not one is named as such, even as the last argument.
        const bool missing = i + 1 >= argc;
        const char* value = missing ? "" : argv[++i];
        double d = 0;
        long long n = 0;
        bool ok = true;
        if (arg == "--link-a") {
            opt->LinkA = value;
        } else if (arg == "--link-b") {
            opt->LinkB = value;
        } else if (arg == "--baud") {
            ok = ParseInteger(value, &n) && n >= 0 && n <= 100'000'000;
            opt->Baud = long(n);
        } else if (arg == "--latency-ms") {
            ok = ParseNumber(value, &d) && d >= 0 && d <= 3'600'000;
            opt->LatencyMs = d;
        } else if (arg == "--error-rate") {
            ok = ParseNumber(value, &d) && d >= 0 && d <= 1;
            opt->ErrorRate = d;
        } else if (arg == "--drop-rate") {
            ok = ParseNumber(value, &d) && d >= 0 && d <= 1;
            opt->DropRate = d;
        } else if (arg == "--seed") {
            ok = ParseInteger(value, &n);
            opt->Seed = uint64_t(n);
        } else if (arg == "--log") {
            opt->LogPath = value;
        } else if (arg == "--hangup-after-ms") {
            ok = ParseInteger(value, &n) && n >= 0;
            opt->HangupAfterMs = n;
        } else if (arg == "--cut") {
            std::string dir;
            for (const char* c = value; *c != '\0'; ++c) {
                if (*c == 'a' || *c == 'A')
                    dir += 'A';
                else if (*c == 'b' || *c == 'B')
                    dir += 'B';
                else if (*c != '-' && *c != '>')
                    dir += '?';
            }
            ok = dir == "AB" || dir == "BA";
            opt->Cut = dir;
        } else if (arg == "--cut-after-bytes") {
            ok = ParseInteger(value, &n) && n >= 0;
            opt->CutAfterBytes = n;
        } else if (arg == "--cut-after-ms") {
            ok = ParseInteger(value, &n) && n >= 0;
            opt->CutAfterMs = n;
        } else if (arg == "--hangup-after-bytes") {
            ok = ParseInteger(value, &n) && n >= 0;
            opt->HangupAfterBytes = n;
        } else {
            std::fprintf(stderr, "nullmodem: unknown option %s (see --help)\n", arg.c_str());
            return false;
        }
        if (missing) {
            std::fprintf(stderr, "nullmodem: %s needs a value (see --help)\n", arg.c_str());
            return false;
        }
        if (!ok) {
            std::fprintf(stderr, "nullmodem: bad value for %s: %s\n", arg.c_str(), value);
            return false;
        }
    }
    const bool cutWhen = opt->CutAfterBytes >= 0 || opt->CutAfterMs >= 0;
    if (cutWhen != !opt->Cut.empty()) {
        std::fprintf(stderr,
                     "nullmodem: --cut needs --cut-after-bytes or --cut-after-ms, and they need --cut\n");
        return false;
    }
    return true;
}

// The byte log: one line per chunk passed or event, with seconds since the start.
class Log {
public:
    bool Open(const std::string& path, int64_t startNs) {
        StartNs = startNs;
        if (path.empty()) return true;
        File = std::fopen(path.c_str(), "w");
        if (File == nullptr) return false;
        std::setvbuf(File, nullptr, _IOFBF, 1 << 16);
        return true;
    }
    bool Enabled() const { return File != nullptr; }
    void Event(int64_t atNs, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
        if (File == nullptr) return;
        Stamp(atNs);
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(File, fmt, ap);
        va_end(ap);
        std::fputc('\n', File);
    }
    void Bytes(int64_t atNs, const char* dir, const uint8_t* data, size_t n) {
        if (File == nullptr) return;
        Stamp(atNs);
        std::fprintf(File, "%s %zu:", dir, n);
        for (size_t i = 0; i < n; ++i) std::fprintf(File, " %02x", data[i]);
        std::fputc('\n', File);
    }
    void Flush() {
        if (File != nullptr) std::fflush(File);
    }
    ~Log() {
        if (File != nullptr) std::fclose(File);
    }

private:
    void Stamp(int64_t atNs) {
        int64_t rel = atNs - StartNs;
        std::fprintf(File, "%" PRId64 ".%06" PRId64 " ", rel / 1'000'000'000, (rel % 1'000'000'000) / 1000);
    }
    FILE* File = nullptr;
    int64_t StartNs = 0;
};

// The termios speed for a --baud, so that the ports show the cable's rate as a real port
// set with stty would (a program may pace its output to it); 0 when there is none.
speed_t SpeedCode(long baud) {
    static constexpr struct {
        long baud;
        speed_t code;
    } speeds[] = {{300, B300},       {1200, B1200},     {2400, B2400},     {4800, B4800},
                  {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
                  {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (const auto& s : speeds) {
        if (s.baud == baud) return s.code;
    }
    return 0;
}

// Raw, and at the cable's speed where --baud names a standard one.
void MakeRaw(int fd, long baud) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    if (const speed_t code = SpeedCode(baud); code != 0) cfsetspeed(&t, code);
    tcsetattr(fd, TCSANOW, &t);
}

struct Side {
    char Name = '?';
    int Master = -1;
    std::string SlavePath;
    std::string Link;
    bool Open = false;        // a program holds the slave
    bool EverOpened = false;  // ... or did, at some time since the start
    int64_t NextCheckNs = 0;  // when a closed side is looked at again
};

struct Pending {
    int64_t DueNs = 0;
    uint8_t Byte = 0;
};

// One direction of the cable: what was read from From and is on its way to To.
struct Direction {
    Side* From = nullptr;
    Side* To = nullptr;
    const char* Label = "";
    std::deque<Pending> Queue;
    std::mt19937_64 Noise;
    // Pacing: bytes go out back to back from BurstStartNs; a byte that finds the line
    // idle starts a new burst. Times come from the byte count, so nothing accumulates.
    int64_t BurstStartNs = 0;
    uint64_t BurstBytes = 0;
    uint64_t Passed = 0;
    bool CutAhead = false;  // a cut will take this direction out
    bool IsCut = false;     // ... and has
};

volatile sig_atomic_t HangupRequested = 0;
volatile sig_atomic_t EndRequested = 0;

void OnHangupSignal(int) { HangupRequested = 1; }
void OnEndSignal(int) { EndRequested = 1; }

class Cable {
public:
    explicit Cable(const Options& opt) : Opt(opt) {}

    int Run() {
        StartNs = NowNs();
        uint64_t seed = Opt.Seed ? *Opt.Seed : uint64_t(StartNs) ^ uint64_t(getpid());
        if (!Logger.Open(Opt.LogPath, StartNs)) {
            std::fprintf(stderr, "nullmodem: cannot write log %s: %s\n", Opt.LogPath.c_str(),
                         std::strerror(errno));
            return 2;
        }
        A.Name = 'A';
        B.Name = 'B';
        A.Link = Opt.LinkA;
        B.Link = Opt.LinkB;
        if (!OpenSide(A) || !OpenSide(B) || !MakeLink(A) || !MakeLink(B)) {
            Cleanup();
            return 2;
        }
        AtoB.From = &A;
        AtoB.To = &B;
        AtoB.Label = "A->B";
        BtoA.From = &B;
        BtoA.To = &A;
        BtoA.Label = "B->A";
        AtoB.CutAhead = Opt.Cut == "AB";
        BtoA.CutAhead = Opt.Cut == "BA";
        // One generator per direction: the noise of one does not depend on how the
        // traffic of the two interleaves.
        std::seed_seq seqA{uint32_t(seed), uint32_t(seed >> 32), 0xA5u};
        std::seed_seq seqB{uint32_t(seed), uint32_t(seed >> 32), 0x5Au};
        AtoB.Noise.seed(seqA);
        BtoA.Noise.seed(seqB);
        Logger.Event(StartNs,
                     "start A=%s B=%s baud=%ld latency-ms=%g error-rate=%g drop-rate=%g seed=%" PRIu64,
                     A.SlavePath.c_str(), B.SlavePath.c_str(), Opt.Baud, Opt.LatencyMs, Opt.ErrorRate,
                     Opt.DropRate, seed);
        std::printf("%s\n%s\n", A.SlavePath.c_str(), B.SlavePath.c_str());
        std::fflush(stdout);
        int rc = Loop();
        Cleanup();
        return rc;
    }

private:
    bool OpenSide(Side& s) {
        s.Master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (s.Master < 0 || grantpt(s.Master) != 0 || unlockpt(s.Master) != 0) {
            std::fprintf(stderr, "nullmodem: cannot open a pty: %s\n", std::strerror(errno));
            return false;
        }
        fcntl(s.Master, F_SETFD, FD_CLOEXEC);
        const char* name = ptsname(s.Master);
        if (name == nullptr) {
            std::fprintf(stderr, "nullmodem: no pty name: %s\n", std::strerror(errno));
            return false;
        }
        s.SlavePath = name;
        // Open the slave once to make it raw, then let go: from then on the master
        // reports POLLHUP until a program opens the slave, which is how the cable tells
        // "plugged in" from "unplugged". A slave never opened at all reports nothing.
        int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) {
            std::fprintf(stderr, "nullmodem: cannot open %s: %s\n", name, std::strerror(errno));
            return false;
        }
        MakeRaw(slave, Opt.Baud);
        close(slave);
        s.Open = false;
        return true;
    }

    bool MakeLink(Side& s) {
        if (s.Link.empty()) return true;
        // Replace a stale link from an earlier run, but never a file or a directory.
        struct stat st {};
        if (lstat(s.Link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                std::fprintf(stderr, "nullmodem: %s exists and is not a symbolic link\n", s.Link.c_str());
                s.Link.clear();
                return false;
            }
        }
        std::string tmp = s.Link + ".nullmodem-tmp";
        unlink(tmp.c_str());
        if (symlink(s.SlavePath.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), s.Link.c_str()) != 0) {
            std::fprintf(stderr, "nullmodem: cannot link %s: %s\n", s.Link.c_str(), std::strerror(errno));
            unlink(tmp.c_str());
            s.Link.clear();
            return false;
        }
        return true;
    }

    void RemoveLink(Side& s) {
        if (s.Link.empty()) return;
        // Only our own link: another cable may have taken the name over meanwhile.
        char target[4096];
        ssize_t n = readlink(s.Link.c_str(), target, sizeof target - 1);
        if (n >= 0) {
            target[n] = '\0';
            if (s.SlavePath == target) unlink(s.Link.c_str());
        }
        s.Link.clear();
    }

    void Cleanup() {
        RemoveLink(A);
        RemoveLink(B);
        for (Side* s : {&A, &B}) {
            if (s->Master >= 0) close(s->Master);
            s->Master = -1;
        }
        Logger.Flush();
    }

    // A side's state changed: a program opened or let go of its slave.
    void SetOpen(Side& s, bool open, int64_t now) {
        if (s.Open == open) return;
        s.Open = open;
        if (open) {
            s.EverOpened = true;
            Logger.Event(now, "%c open", s.Name);
        } else {
            // Leave the slave raw for the next program, whatever the last one set.
            MakeRaw(s.Master, Opt.Baud);
            s.NextCheckNs = now + Limits::ClosedSideCheckNs;
            Logger.Event(now, "%c closed", s.Name);
        }
    }

    // Reads what the side has for the far end, until it has no more or the queue is full.
    // A read that fails with EIO means nobody holds the slave and nothing is left in it.
    void ReadSide(Direction& d, int64_t now) {
        uint8_t buf[Limits::ReadChunk];
        while (d.Queue.size() < Limits::QueueLimit) {
            size_t want = std::min(sizeof buf, Limits::QueueLimit - d.Queue.size());
            ssize_t n = read(d.From->Master, buf, want);
            if (n > 0) {
                // Bytes read: the slave was open at some time, even if we missed it.
                if (!d.From->Open) SetOpen(*d.From, true, now);
                Accept(d, buf, size_t(n), now);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            SetOpen(*d.From, false, now);
            return;
        }
    }

    void CutNow(Direction& d, int64_t now, const char* why) {
        if (d.IsCut || !d.CutAhead) return;
        d.IsCut = true;
        Logger.Event(now, "%s cut (%s)", d.Label, why);
    }

    void Accept(Direction& d, const uint8_t* data, size_t n, int64_t now) {
        int64_t latencyNs = int64_t(Opt.LatencyMs * 1e6);
        size_t cutFrom = n;
        for (size_t i = 0; i < n; ++i) {
            uint8_t byte = data[i];
            if (Opt.CutAfterBytes >= 0 && d.Passed >= uint64_t(Opt.CutAfterBytes)) {
                CutNow(d, now, "--cut-after-bytes");
            }
            if (d.IsCut) {
                cutFrom = i;
                break;
            }
            ++d.Passed;
            ++BytesPassed;
            if (Opt.DropRate > 0 && Uniform(d) < Opt.DropRate) {
                Logger.Event(now, "%s drop %02x", d.Label, byte);
                continue;
            }
            if (Opt.ErrorRate > 0 && Uniform(d) < Opt.ErrorRate) {
                uint8_t flipped = uint8_t(byte ^ (1u << (d.Noise() % 8)));
                Logger.Event(now, "%s flip %02x %02x", d.Label, byte, flipped);
                byte = flipped;
            }
            int64_t due = now;
            if (Opt.Baud > 0) {
                // Ten bit times per byte from the start of the burst: exact on average
                // at any speed, however late the cable itself wakes up.
                int64_t endOfBurst = d.BurstStartNs + ByteTimeNs(d.BurstBytes);
                if (now >= endOfBurst) {
                    d.BurstStartNs = now;
                    d.BurstBytes = 0;
                }
                ++d.BurstBytes;
                due = d.BurstStartNs + ByteTimeNs(d.BurstBytes);
            }
            d.Queue.push_back(Pending{due + latencyNs, byte});
        }
        if (cutFrom < n)
            Logger.Bytes(now, (std::string(d.Label) + " cut").c_str(), data + cutFrom, n - cutFrom);
    }

    int64_t ByteTimeNs(uint64_t bytes) const {
        return int64_t((unsigned __int128)bytes * 10u * 1'000'000'000u / (unsigned long)Opt.Baud);
    }

    double Uniform(Direction& d) { return std::uniform_real_distribution<double>(0.0, 1.0)(d.Noise); }

    // Delivers every byte that is due; bytes for a side nobody holds are lost.
    void Deliver(Direction& d, int64_t now) {
        uint8_t buf[Limits::ReadChunk];
        while (!d.Queue.empty() && d.Queue.front().DueNs <= now) {
            size_t n = 0;
            while (n < sizeof buf && n < d.Queue.size() && d.Queue[n].DueNs <= now) {
                buf[n] = d.Queue[n].Byte;
                ++n;
            }
            if (!d.To->Open) {
                Logger.Event(now, "%s lost %zu (%c not open)", d.Label, n, d.To->Name);
                d.Queue.erase(d.Queue.begin(), d.Queue.begin() + long(n));
                continue;
            }
            ssize_t w = write(d.To->Master, buf, n);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return;  // EAGAIN: the far program reads slowly; wait for POLLOUT
            Logger.Bytes(now, d.Label, buf, size_t(w));
            d.Queue.erase(d.Queue.begin(), d.Queue.begin() + w);
            if (size_t(w) < n) return;
        }
    }

    bool Due(const Direction& d, int64_t now) const {
        return !d.Queue.empty() && d.Queue.front().DueNs <= now;
    }

    void Hangup(int64_t now, const char* why) {
        Logger.Event(now, "hangup (%s)", why);
        for (Side* s : {&A, &B}) {
            close(s->Master);
            s->Master = -1;
        }
    }

    int Loop() {
        int64_t bothOpenSinceNs = -1;
        sigset_t waitMask;
        sigemptyset(&waitMask);
        for (;;) {
            int64_t now = NowNs();
            if (EndRequested) {
                Logger.Event(now, "ended by a signal");
                return 0;
            }
            if (HangupRequested) {
                Hangup(now, "SIGUSR1");
                return 0;
            }
            if (A.Open && B.Open && bothOpenSinceNs < 0) bothOpenSinceNs = now;
            if (Opt.HangupAfterMs >= 0 && bothOpenSinceNs >= 0 &&
                now - bothOpenSinceNs >= Opt.HangupAfterMs * 1'000'000) {
                Hangup(now, "--hangup-after-ms");
                return 0;
            }
            if (Opt.CutAfterMs >= 0 && bothOpenSinceNs >= 0 &&
                now - bothOpenSinceNs >= Opt.CutAfterMs * 1'000'000) {
                CutNow(AtoB, now, "--cut-after-ms");
                CutNow(BtoA, now, "--cut-after-ms");
            }
            if (Opt.HangupAfterBytes >= 0 && BytesPassed >= uint64_t(Opt.HangupAfterBytes) &&
                BytesPassed > 0) {
                Hangup(now, "--hangup-after-bytes");
                return 0;
            }
            if (Opt.ExitWhenIdle && A.EverOpened && B.EverOpened && !A.Open && !B.Open) {
                Logger.Event(now, "both sides closed");
                return 0;
            }

            Deliver(AtoB, now);
            Deliver(BtoA, now);

            // Look again at sides nobody holds: POLLHUP gone means a program opened it.
            for (Side* s : {&A, &B}) {
                if (s->Open || now < s->NextCheckNs) continue;
                pollfd p{s->Master, POLLIN, 0};
                if (poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0) SetOpen(*s, true, now);
                if (!s->Open) s->NextCheckNs = now + Limits::ClosedSideCheckNs;
                // A closed side may still hold what its program wrote before it let go.
                if (p.revents & POLLIN) ReadSide(s == &A ? AtoB : BtoA, now);
            }

            pollfd fds[2]{};
            Direction* dirs[2] = {&AtoB, &BtoA};
            for (int i = 0; i < 2; ++i) {
                Side* s = dirs[i]->From;
                fds[i].fd = s->Open ? s->Master : -1;
                fds[i].events = 0;
                if (dirs[i]->Queue.size() < Limits::QueueLimit) fds[i].events |= POLLIN;
                // Due bytes that the far side would not take yet: wait until it can.
                Direction* toward = dirs[1 - i];
                if (Due(*toward, now)) fds[i].events |= POLLOUT;
            }

            int64_t wakeNs = INT64_MAX;
            for (Direction* d : dirs) {
                if (!d->Queue.empty() && !Due(*d, now)) wakeNs = std::min(wakeNs, d->Queue.front().DueNs);
            }
            for (Side* s : {&A, &B}) {
                if (!s->Open) wakeNs = std::min(wakeNs, s->NextCheckNs);
            }
            if (Opt.HangupAfterMs >= 0 && bothOpenSinceNs >= 0)
                wakeNs = std::min(wakeNs, bothOpenSinceNs + Opt.HangupAfterMs * 1'000'000);
            if (Opt.CutAfterMs >= 0 && bothOpenSinceNs >= 0 && !AtoB.IsCut && !BtoA.IsCut)
                wakeNs = std::min(wakeNs, bothOpenSinceNs + Opt.CutAfterMs * 1'000'000);
            timespec timeout{};
            timespec* tp = nullptr;
            if (wakeNs != INT64_MAX) {
                int64_t wait = std::max<int64_t>(0, wakeNs - now);
                timeout.tv_sec = wait / 1'000'000'000;
                timeout.tv_nsec = wait % 1'000'000'000;
                tp = &timeout;
            }
            Logger.Flush();
            int r = ppoll(fds, 2, tp, &waitMask);
            if (r < 0 && errno != EINTR) {
                std::fprintf(stderr, "nullmodem: poll: %s\n", std::strerror(errno));
                return 2;
            }
            now = NowNs();
            if (r <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0) continue;
                short ev = fds[i].revents;
                if (ev & (POLLIN | POLLHUP | POLLERR)) ReadSide(*dirs[i], now);
                // A hang-up with nothing left to read: the program let go of the slave.
                if ((ev & POLLHUP) && !(ev & POLLIN)) SetOpen(*dirs[i]->From, false, now);
            }
        }
    }

    Options Opt;
    Log Logger;
    Side A;
    Side B;
    Direction AtoB;
    Direction BtoA;
    int64_t StartNs = 0;
    uint64_t BytesPassed = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    bool help = false;
    if (!ParseOptions(argc, argv, &opt, &help)) return 2;
    if (help) {
        PrintHelp(stdout);
        return 0;
    }
    // Signals are held off except inside ppoll, so the loop sees each one at a known point.
    sigset_t block;
    sigemptyset(&block);
    for (int sig : {SIGUSR1, SIGTERM, SIGINT, SIGHUP}) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    struct sigaction sa {};
    sa.sa_handler = OnHangupSignal;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = OnEndSignal;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    Cable cable(opt);
    return cable.Run();
}
