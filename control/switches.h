// The switches of the command line: one table of what each letter does, and the one
// reader of a switch parameter, for the third parameter and for KESTREL_SWITCHES alike.
//
// A switch parameter is DOS style: letters after a slash, in either case, alone or
// together (/C, /YK, /BC, /b/c). B is the one letter that counts without the slash: a
// parameter with a B anywhere in it (/B, b, nob) turns the full-screen drawing off, as
// it always has. Every other letter needs the leading slash; a letter after the slash
// that is no switch is kept in Unknown, and a switch letter without the slash (C, yk) in
// Unslashed, each for a warning, and otherwise ignored. The other letters of a parameter
// without the slash are kept in Stray: the caller knows whether that parameter was meant
// as switches at all (KESTREL_SWITCHES is; a third parameter nob is not).
#pragma once

#include <string>
#include <string_view>

#include "protocol/mode.h"

// Which transfer a switch changes; in the other one it is ignored.
enum class SwitchSide { Both, Send, Receive };

struct Switches : SwitchFlags {
    std::string Unknown;    // letters after a slash that are no switch, as written
    std::string Unslashed;  // switch letters other than B without the slash, as written
    std::string Stray;      // the other letters of a parameter without the slash ("no" of nob)
};

struct SwitchRow {
    char Letter;  // upper case
    SwitchSide Side;
    bool Switches::*Flag;
    std::string_view Effect;  // one line, as the usage notes and --help give it
};

inline constexpr SwitchRow SwitchTable[] = {
    {'B', SwitchSide::Both, &Switches::PlainLines, "no full-screen drawing: status as plain lines"},
    {'C', SwitchSide::Receive, &Switches::CrcFirst,
     "start with the XMODEM-CRC offer, skip the windowed ones"},
    {'K', SwitchSide::Send, &Switches::LongPackets, "1K packets to an XMODEM receiver"},
    {'Y', SwitchSide::Send, &Switches::Batch, "YMODEM: name, exact length and time in a header"},
    {'Z', SwitchSide::Both, &Switches::Zmodem, "ZMODEM: a send streams it, a receive starts with ZRINIT"},
};

// The environment variable that carries switches where the command line cannot: a
// terminal program appends the file name to the command it runs, so nothing can follow it.
inline constexpr std::string_view SwitchesVariable = "KESTREL_SWITCHES";

// A command-line letter in upper case. Only the ASCII letters are mapped: a letter of
// another alphabet is no switch, and a first parameter in one is no mode.
constexpr char UpCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The letters of the table as a user writes them: "/B /C /K /Y".
std::string SwitchLetters();
// "both", "send" or "receive".
std::string_view SideName(SwitchSide side);

// Adds what text asks for to given: a switch already set stays set, so several
// parameters (the environment's and the command line's) add up.
void TakeSwitches(std::string_view text, Switches& given);
