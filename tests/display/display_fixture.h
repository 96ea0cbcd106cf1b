// What the display tests share: a fresh bench with the window unit initialised as the
// program does at start-up, and a snapshot of what the user can see (cells, cursor,
// attribute, console window).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "display/status.h"
#include "display/windows.h"
#include "platform/bench.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "protocol/transfer_state.h"
#include "tests/testing_program.h"

struct ScreenState {
    std::vector<uint8_t> cells;
    uint8_t cursorX = 0, cursorY = 0, attr = 0;
    uint8_t left = 0, top = 0, right = 0, bottom = 0;

    static ScreenState Take() {
        ScreenState s;
        const uint8_t* page = platform::VideoPage();
        s.cells.assign(page, page + platform::ScreenCols * platform::ScreenRows * 2);
        s.cursorX = WhereX();
        s.cursorY = WhereY();
        s.attr = GetTextAttr();
        s.left = WindowLeft();
        s.top = WindowTop();
        s.right = WindowRight();
        s.bottom = WindowBottom();
        return s;
    }
    friend bool operator==(const ScreenState&, const ScreenState&) = default;
};

class DisplayTest : public ::testing::Test {
protected:
    DisplayTest() {
        testing_program::ResetProgramState();
        WindInit();
    }
    ~DisplayTest() override { WindResetForTest(); }

    // Every cell of the screen different from its neighbours, characters and attributes
    // both, so a restore that misses or shifts one cell shows.
    static void FillScreenWithPattern() {
        std::vector<uint8_t> page(platform::ScreenCols * platform::ScreenRows * 2);
        for (size_t i = 0; i < page.size(); i += 2) {
            page[i] = static_cast<uint8_t>(i * 7 / 2 + 1);
            page[i + 1] = static_cast<uint8_t>(i / 2 % 127 + 1);
        }
        MoveToMem(page.data(), WindVideoSeg, 0, page.size());
    }

    // The low 16 bits of the BIOS tick count.
    static uint16_t Ticks() { return static_cast<uint16_t>(MemL(0x40, 0x6C)); }
    static uint32_t Ticks32() { return MemL(0x40, 0x6C); }

    // Lets virtual time pass until the 32-bit tick count reaches target.
    void AdvanceToTick(uint32_t target) {
        while (Ticks32() < target) {
            const uint64_t ticks = target - Ticks32();
            // 1 tick = 100/1820 s; step a little short and finish in single milliseconds.
            const uint64_t ms = ticks * 100000 / 1820;
            bench.AdvanceMs(ms > 1 ? ms - 1 : 1);
        }
    }
    void AdvanceTicks(uint32_t ticks) { AdvanceToTick(Ticks32() + ticks); }

    platform::Bench bench;
};
