// Reading a line trace back into runs of timed entries.
#include "platform/host/trace_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform::host {
namespace {

using explain::TraceEntry;
using explain::TraceRun;

// Turns the text of a line trace, or of the cable's log, into runs of timed entries, or into an
// error text. ReadTraceFile loads the whole file and hands it to ParseTrace, which goes through it
// once, line by line. A start entry opens a run, and the lines after it belong to that run as
// bytes, a speed or a note. The helpers each judge one piece of a line and report whether it fits,
// so that ParseTrace can try the next meaning. One port is followed per run, and byte entries of
// another are dropped.
bool Digit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "12.345678 " at the start of line: the microseconds, and the rest after the blank.
bool ReadTime(std::string_view line, uint64_t& us, std::string_view& rest) {
    size_t i = 0;
    uint64_t seconds = 0;
    while (i < line.size() && Digit(line[i])) {
        // Twelve digits of seconds, turned into microseconds, still fit in 64 bits; a thirteenth
        // is refused.
        if (i >= 12) return false;
        seconds = seconds * 10 + static_cast<uint64_t>(line[i] - '0');
        ++i;
    }
    // Past the seconds there must be eight more characters: the point, six digits and the blank.
    // This check makes the fixed indexes below valid.
    if (i == 0 || i + 8 > line.size() || line[i] != '.') return false;
    uint64_t micro = 0;
    for (size_t k = i + 1; k < i + 7; ++k) {
        if (!Digit(line[k])) return false;
        micro = micro * 10 + static_cast<uint64_t>(line[k] - '0');
    }
    if (line[i + 7] != ' ') return false;
    // "12.345678 " gives 12 * 1000000 + 345678 = 12345678.
    us = seconds * 1'000'000 + micro;
    rest = line.substr(i + 8);
    return true;
}

// A direction label of kestrel's trace or of the cable's log: Out, In, or neither.
enum class Label { Out, In, None };

// port is written only for a COM label. The cable's labels name no port, so the caller's 0 stays
// and means just that.
Label LabelOf(std::string_view label, char& port) {
    if (label == "A->B") return Label::Out;
    if (label == "B->A") return Label::In;
    // The length is tested first, so that label[3] exists; "COM1->line" has exactly ten
    // characters.
    if (label.size() == 10 && label.substr(0, 3) == "COM" && label.substr(4) == "->line" && Digit(label[3])) {
        port = label[3];
        return Label::Out;
    }
    if (label.size() == 10 && label.substr(0, 9) == "line->COM" && Digit(label[9])) {
        port = label[9];
        return Label::In;
    }
    return Label::None;
}

// "N: hh hh ..." into bytes; false when it is not that, or holds another count.
enum class Bytes { Read, NotBytes, Wrong };

// NotBytes means no count and colon were found, so the caller may still take the line as a note.
// Wrong means it began as a byte entry but broke its own form, which ends the parse.
Bytes ReadBytes(std::string_view text, std::vector<uint8_t>& out) {
    size_t i = 0;
    uint64_t count = 0;
    while (i < text.size() && Digit(text[i])) {
        if (i >= 9) return Bytes::Wrong;
        count = count * 10 + static_cast<uint64_t>(text[i] - '0');
        ++i;
    }
    if (i == 0 || i >= text.size() || text[i] != ':') return Bytes::NotBytes;
    ++i;
    out.clear();
    out.reserve(count);
    while (i < text.size()) {
        // Each byte takes three characters, a blank and two hex digits, so a lone digit at the end
        // is Wrong.
        if (text[i] != ' ' || i + 3 > text.size()) return Bytes::Wrong;
        const int hi = HexValue(text[i + 1]);
        const int lo = HexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return Bytes::Wrong;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
        i += 3;
    }
    // "3: 16 01" reads two bytes against a count of three and is Wrong; this is how a line cut
    // between bytes is noticed.
    return out.size() == count ? Bytes::Read : Bytes::Wrong;
}

// What a start entry says about its run.
void ReadStart(std::string_view title, TraceRun& run, char& port) {
    run.Title = std::string(title);
    if (title.substr(0, 8) == "kestrel ") {
        const std::string_view mode = title.substr(8);
        // "kestrel S1 firmware.bin" leaves "S1 firmware.bin": the S makes the run a Sender and the
        // port is '1'. Another letter before a digit still sets the port but leaves Who as it was.
        if (mode.size() >= 2 && Digit(mode[1])) {
            if (mode[0] == 'S' || mode[0] == 's') run.Who = TraceRun::Traced::Sender;
            if (mode[0] == 'R' || mode[0] == 'r') run.Who = TraceRun::Traced::Receiver;
            port = mode[1];
        }
        return;
    }
    // The cable: "A=... B=... baud=N ...".
    const size_t at = title.find(" baud=");
    if (at == std::string_view::npos) return;
    uint64_t baud = 0;
    // The bound stops the loop after nine significant digits, so the value cannot overflow.
    // baud=115200 gives 11520 bytes a second.
    for (size_t i = at + 6; i < title.size() && Digit(title[i]) && baud < 100'000'000; ++i) {
        baud = baud * 10 + static_cast<uint64_t>(title[i] - '0');
    }
    run.BytesPerSecond = static_cast<uint32_t>(baud / 10);  // 8N1: ten bits a byte
}

// "COMn speed N bytes/s": the line's rate.
bool ReadSpeed(std::string_view text, char port, uint32_t& rate) {
    // The short length test covers text[3]; the match on " speed " then proves that at least
    // eleven characters are there, so the number can start at index 11.
    if (text.size() < 6 || text.substr(0, 3) != "COM" || text[3] != port || text.substr(4, 7) != " speed ")
        return false;
    uint64_t n = 0;
    size_t i = 11;
    while (i < text.size() && Digit(text[i]) && n < 1'000'000'000)
        n = n * 10 + static_cast<uint64_t>(text[i++] - '0');
    // The unit must follow the digits exactly and end the line, and a rate of 0 is refused, so
    // rate is left untouched unless the whole entry fits.
    if (text.substr(i) != " bytes/s" || n == 0) return false;
    rate = static_cast<uint32_t>(n);
    return true;
}

std::string LineNumber(size_t n) { return "line " + std::to_string(n); }

}  // namespace

TraceRead ParseTrace(std::string_view text) {
    TraceRead read;
    if (text.empty()) {
        read.Error = "is empty";
        return read;
    }
    // The port followed in the current run, 0 while none is known.
    char port = 0;
    uint64_t lastUs = 0;
    size_t number = 0;
    size_t pos = 0;
    std::vector<uint8_t> bytes;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        const bool lastLine = end == std::string_view::npos;
        if (lastLine) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        // On the last line this goes one past the end of the text, which ends the loop.
        pos = end + 1;
        // Empty lines are counted before they are skipped, so the numbers in messages match the
        // file's own.
        ++number;
        if (line.empty()) continue;
        // What is wrong with a line that ends the text without a newline is that the
        // trace was cut short there.
        auto fail = [&](const std::string& why) {
            // The runs read so far stay in the result beside the error.
            read.Error = lastLine ? "is cut short: " + LineNumber(number) + " ends in the middle of an entry"
                                  : LineNumber(number) + " " + why;
            return read;
        };
        uint64_t us = 0;
        std::string_view rest;
        if (!ReadTime(line, us, rest)) {
            // Before the first run, a complete line without a time means another kind of file;
            // later it means a damaged trace.
            if (read.Runs.empty() && !lastLine) {
                read.Error = "is not a line trace: " + LineNumber(number) + " does not begin with a time";
                return read;
            }
            return fail("does not begin with a time in seconds");
        }
        if (rest.substr(0, 6) == "start ") {
            read.Runs.emplace_back();
            // Each run finds its port anew and starts its own clock: the file is appended to, so a
            // later run's times begin near zero again and must not be held up to the previous
            // run's last time.
            port = 0;
            lastUs = us;
            ReadStart(rest.substr(6), read.Runs.back(), port);
            read.Runs.back().EndUs = us;
            continue;
        }
        if (read.Runs.empty()) {
            read.Error = "is not a line trace: it does not begin with a start entry";
            return read;
        }
        TraceRun& run = read.Runs.back();
        us = std::max(us, lastUs);  // the writers never go back; a hand-made trace is held in order
        lastUs = us;
        run.EndUs = us;
        const size_t blank = rest.find(' ');
        char entryPort = 0;
        // The first word decides: "COM1->line" is a direction, while "COM1" in an open or closed
        // entry is not and leads on to the notes.
        const Label label =
            blank == std::string_view::npos ? Label::None : LabelOf(rest.substr(0, blank), entryPort);
        if (label != Label::None) {
            const Bytes got = ReadBytes(rest.substr(blank + 1), bytes);
            if (got == Bytes::Wrong) return fail("does not hold the bytes it counts");
            if (got == Bytes::Read) {
                // When the start entry named no port, the first COM byte entry chooses it for the
                // rest of the run. In a cable log both values stay 0, so its entries pass the next
                // test.
                if (entryPort != 0 && port == 0) port = entryPort;
                if (entryPort != port) continue;  // another port's line
                TraceEntry e;
                e.Us = us;
                e.What = label == Label::Out ? TraceEntry::Kind::Out : TraceEntry::Kind::In;
                e.Bytes = bytes;
                run.Entries.push_back(std::move(e));
                continue;
            }
        }
        const std::string_view note = rest;
        // With no port known yet, port 1 is assumed. A matching speed goes into the run and is not
        // kept as an entry; one for another port remains a note.
        if (ReadSpeed(note, port != 0 ? port : '1', run.BytesPerSecond)) continue;
        // The length test keeps the subtraction from wrapping. A closing note sets the flag and is
        // still kept as an entry below.
        if (note.size() >= 7 && note.substr(note.size() - 7) == " closed" && note.substr(0, 3) == "COM") {
            run.Closed = true;
        }
        if (note == "both sides closed" || note == "ended by a signal") run.Closed = true;
        TraceEntry e;
        e.Us = us;
        e.What = TraceEntry::Kind::Note;
        e.Text = std::string(note);
        run.Entries.push_back(std::move(e));
    }
    return read;
}

TraceRead ReadTraceFile(const std::string& path) {
    TraceRead read;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        read.Error = std::string("cannot be read: ") + std::strerror(errno);
        return read;
    }
    std::string text;
    char chunk[1 << 16];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        // The size is checked before the append, so the text held never exceeds MostTraceBytes.
        if (text.size() + n > MostTraceBytes) {
            std::fclose(file);
            read.Error = "is too large for a trace (over 1 GiB)";
            return read;
        }
        text.append(chunk, n);
    }
    // fread returns 0 both at the end and on an error; only ferror tells them apart. A directory,
    // for one, can open and then fail to read.
    const bool failed = std::ferror(file) != 0;
    // Saved here because fclose may change errno.
    const int err = errno;
    std::fclose(file);
    if (failed) {
        read.Error = std::string("cannot be read: ") + std::strerror(err);
        return read;
    }
    return ParseTrace(text);
}

}  // namespace platform::host
