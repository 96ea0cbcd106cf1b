// A line in front of another line: every call passed on to the line behind it. What
// stands between the program and a host line derives from it and overrides only what it
// changes: the trace (trace.h) notes what passes, a protocol spoken over the connection
// (telnet, line_telnet.cpp) rewrites the byte stream. A call added to Line is passed on
// here, once, and every wrapper passes it on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/machine.h"

namespace platform::host {

class LineWrapper : public Line {
public:
    // inner outlives the wrapper.
    explicit LineWrapper(Line& inner) : inner_(inner) {}

    void Open() override { inner_.Open(); }
    void Service(uint64_t nowUs) override { inner_.Service(nowUs); }
    void Flush() override { inner_.Flush(); }
    void Close() override { inner_.Close(); }
    void DiscardOutput() override { inner_.DiscardOutput(); }
    void DiscardInput() override { inner_.DiscardInput(); }

    int Receive() override { return inner_.Receive(); }
    bool HasInput() override { return inner_.HasInput(); }
    bool CanTransmit() override { return inner_.CanTransmit(); }
    void Transmit(uint8_t byte) override { inner_.Transmit(byte); }
    void WaitWritable(uint64_t maxUs) override { inner_.WaitWritable(maxUs); }

    uint8_t ModemLines() override { return inner_.ModemLines(); }
    void SetModemControl(bool dtr, bool rts) override { inner_.SetModemControl(dtr, rts); }
    void ExpectInput(size_t bytes) override { inner_.ExpectInput(bytes); }
    bool ExpectingInput() const override { return inner_.ExpectingInput(); }

protected:
    Line& inner() { return inner_; }

private:
    Line& inner_;
};

}  // namespace platform::host
