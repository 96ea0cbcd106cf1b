// The name rule for names that arrive on the line (see safe_name.h).
#include "protocol/safe_name.h"

#include <cstdint>

namespace {

inline constexpr char Replacement = '_';
inline constexpr char Unshown = '?';

// One character of UTF-8 at text[at]: its code point and length in bytes. Length 0 when
// the bytes there are no valid character (a stray continuation byte such as 0x9B, a
// lead byte without its continuations, an overlong form, a surrogate, past U+10FFFF).
struct Character {
    uint32_t Code = 0;
    size_t Length = 0;
};

Character DecodeAt(std::string_view text, size_t at) {
    const auto lead = static_cast<uint8_t>(text[at]);
    if (lead < 0x80) return {lead, 1};
    size_t length = 0;
    uint32_t code = 0;
    uint32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1Fu, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0Fu, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07u, least = 0x10000;
    } else {
        return {};
    }
    if (at + length > text.size()) return {};
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<uint8_t>(text[at + i]);
        if ((next & 0xC0) != 0x80) return {};
        code = (code << 6) | (next & 0x3Fu);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
    return {code, length};
}

// Characters a terminal acts on instead of showing, or that make a name read as
// another: C0 controls, DEL, the C1 controls (CSI among them) and the bidirectional
// marks, embeddings, overrides and isolates.
bool ActedOn(uint32_t code) {
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return true;
    if (code == 0x200E || code == 0x200F || code == 0x061C) return true;
    return (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// The longest start of text, at most most bytes, that ends on a character boundary
// (text is valid UTF-8 here).
std::string_view CutTo(std::string_view text, size_t most) {
    if (text.size() <= most) return text;
    size_t end = most;
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// The last component of a path in either convention, without a drive.
std::string_view LastComponent(std::string_view path) {
    const size_t cut = path.find_last_of("/\\");
    if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    if (drive) path.remove_prefix(2);
    return path;
}

}  // namespace

std::string SafeName(std::string_view offered, size_t most) {
    std::string_view last = LastComponent(offered);
    // Leading dots: a name that is only dots ("." and "..") names a folder, and one
    // that starts with a dot hides the file from a listing.
    while (!last.empty() && last.front() == '.') last.remove_prefix(1);
    std::string safe;
    safe.reserve(last.size());
    for (size_t at = 0; at < last.size();) {
        const Character c = DecodeAt(last, at);
        if (c.Length == 0 || ActedOn(c.Code)) {
            safe += Replacement;
            at += c.Length == 0 ? 1 : c.Length;
        } else {
            safe.append(last.substr(at, c.Length));
            at += c.Length;
        }
    }
    return std::string(CutTo(safe, most));
}

std::string NumberedName(std::string_view safe, int n, size_t most) {
    const std::string suffix = "." + std::to_string(n);
    if (suffix.size() >= most) return {};
    std::string numbered(CutTo(safe, most - suffix.size()));
    numbered += suffix;
    return numbered;
}

std::string PrintableName(std::string_view name) {
    std::string shown;
    shown.reserve(name.size());
    for (size_t at = 0; at < name.size();) {
        const Character c = DecodeAt(name, at);
        const bool plain = c.Length == 1 && c.Code >= 0x20 && c.Code < 0x7F;
        shown += plain ? name[at] : Unshown;
        at += c.Length == 0 ? 1 : c.Length;
    }
    return shown;
}
