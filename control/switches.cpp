// The one reader of a switch parameter; see switches.h.
#include "control/switches.h"

namespace {

const SwitchRow* FindSwitch(char letter) {
    for (const SwitchRow& s : SwitchTable) {
        if (s.Letter == UpCase(letter)) return &s;
    }
    return nullptr;
}

}  // namespace

void TakeSwitches(std::string_view text, Switches& given) {
    const bool slashed = !text.empty() && text.front() == '/';
    for (char c : text) {
        if (c == '/') continue;
        const SwitchRow* row = FindSwitch(c);
        // A parameter without the slash was never a switch parameter, except that a B in
        // it has always meant plain lines. A switch letter there is kept for a warning:
        // KESTREL_SWITCHES=C looks as if it asked for /C.
        if (!slashed && !(row != nullptr && row->Flag == &Switches::PlainLines)) {
            if (row != nullptr) {
                given.Unslashed += c;
            } else {
                given.Stray += c;
            }
            continue;
        }
        if (row != nullptr) {
            given.*(row->Flag) = true;
        } else {
            given.Unknown += c;
        }
    }
}

std::string SwitchLetters() {
    std::string letters;
    for (const SwitchRow& s : SwitchTable) {
        if (!letters.empty()) letters += ' ';
        letters += '/';
        letters += s.Letter;
    }
    return letters;
}

std::string_view SideName(SwitchSide side) {
    switch (side) {
        case SwitchSide::Send:
            return "send";
        case SwitchSide::Receive:
            return "receive";
        case SwitchSide::Both:
            break;
    }
    return "both";
}
