// The machine: the port bus, the CPU's interrupt flag and vector table, and Service,
// the one routine every entry point of the virtual PC runs (see machine.h).
//
// Delivery is synchronous. Service lets each opened line move bytes, feeds a byte into
// every UART whose receive register is free, and then takes interrupts while the CPU's
// flag, the 8259 and the in-service state allow. One entry point moves at most one byte
// per line, so what the host buffered while the program was busy reaches the driver's
// ring at the pace the program runs, not all at once; the host line's own buffer (with
// the peer's flow control behind it) holds the rest. A handler never runs inside
// another: Service does nothing while a handler runs, and the delivery loop takes what
// the handler left pending once it returns.
#include <csignal>
#include <cstdio>

#include "platform/internal.h"
#include "platform/program.h"
#include "platform/timing.h"
#include "platform/uart_regs.h"

namespace platform {
std::atomic<int> PendingBreakSignal{0};

void NoteBreakSignal(int sig) {
    if (sig == SIGINT) {
        int pending = 0;
        if (PendingBreakSignal.compare_exchange_strong(pending, SIGINT)) return;
        if (pending == SIGINT) PendingBreakSignal.compare_exchange_strong(pending, RepeatedInterrupt);
        return;  // the run is ending already
    }
    PendingBreakSignal.store(sig);
}
}  // namespace platform

namespace platform::detail {

Machine machine;

namespace {

// One entry point takes at most this many interrupts in a row: a handler that raises a
// new request every time it runs (re-arming THR empty, say) cannot hold the program
// inside one entry point; the rest is taken at the next one.
constexpr int MaxHandlerRunsPerEntry = 16;

// The BIOS's default handler for every vector: acknowledge at the 8259 and return.
void BiosDefaultHandler() { PortOut(::Pic::Command, ::Pic::NonSpecificEoi); }

// Where the BIOS's default handler lives, in the ROM at F000.
constexpr InterruptVector BiosDefaultVector{BiosDefaultHandler, 0xF000, 0xFF53};

Uart* UartForPort(uint16_t address, uint16_t& reg) {
    // Every COM base is 8-aligned: decode the base once instead of testing ranges.
    int index = -1;
    switch (address & ~7u) {
        case ComBase::All[0]:
            index = 0;
            break;
        case ComBase::All[1]:
            index = 1;
            break;
        case ComBase::All[2]:
            index = 2;
            break;
        case ComBase::All[3]:
            index = 3;
            break;
        default:
            return nullptr;
    }
    reg = static_cast<uint16_t>(address & 7u);
    return &machine.uarts[index];
}

// The line of a COM base opens on the first access to any of its ports, as the host
// line should only be taken when the program actually uses the port.
void OpenIfNeeded(Uart& u, int index) {
    if (u.opened) return;
    u.opened = true;
    machine.openedMask = static_cast<uint8_t>(machine.openedMask | (1u << index));
    u.line->Open();
    SampleModemLines(u);
    u.msrDelta = 0;  // the state found at opening is not a change
}

void Record(bool write, uint16_t address, uint8_t value) {
    if (machine.tracing) machine.trace.push_back({write, address, value});
}

// The delivery's bookkeeping undone even when a handler ends the program on the bench
// (which unwinds through here), so the next run starts with a sane CPU.
struct HandlerScope {
    HandlerScope() {
        machine.interruptFlag = false;
        machine.inHandler = true;
    }
    ~HandlerScope() {
        machine.inHandler = false;
        machine.interruptFlag = true;  // delivery only happens with the flag set
    }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
};

}  // namespace

uint64_t Now() { return machine.wiring.clock ? machine.wiring.clock->NowUs() : 0; }

void TimePassed() { machine.serviceCalls = 0; }

void Deliver() {
    int runs = 0;
    while (machine.interruptFlag && !machine.inHandler) {
        uint8_t requests = static_cast<uint8_t>(machine.pic.irr & ~machine.pic.imr);
        if (!requests) return;
        int irq = __builtin_ctz(requests);  // IRQ 0 has the highest priority
        // Anything of equal or higher priority in service holds this request (and every
        // lower one) back until its EOI.
        if (machine.pic.isr & ((2u << irq) - 1)) return;
        // The CPU's acknowledge moves the request from IRR to ISR.
        machine.pic.irr = static_cast<uint8_t>(machine.pic.irr & ~(1u << irq));
        machine.pic.isr = static_cast<uint8_t>(machine.pic.isr | (1u << irq));
        InterruptHandler handler = machine.vectors[::Pic::VectorBase + irq].Handler;
        {
            HandlerScope scope;
            (handler ? handler : BiosDefaultHandler)();
        }
        if (++runs >= MaxHandlerRunsPerEntry) return;
    }
}

void FlushLines() {
    for (int i = 0; i < ComCount; ++i) {
        if (machine.openedMask & (1u << i)) machine.uarts[i].line->Flush();
    }
}

int InterruptKeys = 0;
bool InterruptKeyTaken = false;
bool InterruptSeen = false;
int EndingSignal = 0;

void CheckBreakSignal() {
    if (PendingBreakSignal.load(std::memory_order_relaxed) == 0) return;
    const int sig = PendingBreakSignal.exchange(0);
    if (sig == 0) return;
    // The first SIGINT is the user's Ctrl-C, which cancels. A second one means the user
    // will not wait for that cancel (or the program has not even read the first): it ends
    // the run, as a user who presses it again means.
    if (sig == SIGINT && !InterruptSeen) {
        InterruptSeen = true;
        InterruptKeys = 1;
        return;
    }
    EndingSignal = sig == RepeatedInterrupt ? SIGINT : sig;
    RunError(RunErrorCodes::UserBreak);
}

}  // namespace platform::detail

using namespace platform::detail;

namespace platform {

void Service() {
    Machine& m = machine;
    if (m.inHandler) return;
    if (m.openedMask) {
        // The lines move bytes to and from the host at the same pace as the clock is
        // read: every fourth entry point, and at the first after a wait.
        const bool fresh = m.serviceCalls++ % Timing::ClockReadEvery == 0;
        if (fresh) m.serviceNowUs = Now();
        const uint64_t now = m.serviceNowUs;
        for (unsigned open = m.openedMask; open != 0; open &= open - 1) {
            Uart& u = m.uarts[__builtin_ctz(open)];
            if (fresh) u.line->Service(now);
            // A modem-status interrupt needs the lines watched; otherwise MSR reads
            // sample them, which is all a polling driver needs.
            if (u.ier & Ier::ModemStatus) SampleModemLines(u);
            Feed(u);
        }
    }
    if (m.interruptFlag && (m.pic.irr & ~m.pic.imr)) Deliver();
}

void Install(const Wiring& wiring) {
    machine.wiring = wiring;
    for (int i = 0; i < ComCount; ++i) machine.uarts[i].line = wiring.com[i];
}

void ResetMachine() {
    Wiring wiring = machine.wiring;
    for (int i = 0; i < ComCount; ++i) ResetUart(machine.uarts[i], i);
    Install(wiring);
    machine.openedMask = 0;
    ResetPic();
    for (auto& v : machine.vectors) v = BiosDefaultVector;
    machine.interruptFlag = true;
    machine.inHandler = false;
    machine.bytesFed = 0;
    machine.serviceNowUs = 0;
    machine.serviceCalls = 0;
    machine.tracing = false;
    machine.trace.clear();
    PendingBreakSignal.store(0);
    InterruptKeys = 0;
    InterruptKeyTaken = false;
    InterruptSeen = false;
    EndingSignal = 0;
    ResetMemory();
    ResetConsole();
    ResetPause();
    ResetHeap();
    ResetFiles();
    ResetProgram();
}

UartState UartAt(int com) {
    UartState s;
    if (com < 1 || com > ComCount) return s;
    const Uart& u = machine.uarts[com - 1];
    s.ier = u.ier;
    s.lcr = u.lcr;
    s.mcr = u.mcr;
    s.scratch = u.scratch;
    s.dll = u.dll;
    s.dlm = u.dlm;
    s.rbrFull = u.rbrFull;
    s.rbr = u.rbr;
    return s;
}

uint8_t PicMask() { return machine.pic.imr; }
uint8_t PicInService() { return machine.pic.isr; }

void StartPortTrace() {
    machine.trace.clear();
    machine.tracing = true;
}
void StopPortTrace() { machine.tracing = false; }
const std::vector<PortAccess>& PortTrace() { return machine.trace; }

}  // namespace platform

// The UART behind a port, its line opened first so the access sees the line's state.
static Uart* ConnectedUart(uint16_t address, uint16_t& reg) {
    Uart* u = UartForPort(address, reg);
    if (!u || !u->line) return nullptr;
    OpenIfNeeded(*u, static_cast<int>(u - machine.uarts));
    return u;
}

uint8_t PortIn(uint16_t address) {
    uint16_t reg = 0;
    Uart* u = ConnectedUart(address, reg);
    platform::Service();
    uint8_t value = 0xFF;
    if (u) {
        value = UartRead(*u, reg);
    } else if (address == Pic::Command || address == Pic::Mask) {
        value = PicRead(address);
    }
    Record(false, address, value);
    // The access may have made an interrupt deliverable (an RBR read lets the next
    // byte in only at the next entry point, so this is about the other direction).
    if (machine.interruptFlag && !machine.inHandler && (machine.pic.irr & ~machine.pic.imr)) Deliver();
    return value;
}

void PortOut(uint16_t address, uint8_t value) {
    uint16_t reg = 0;
    Uart* u = ConnectedUart(address, reg);
    platform::Service();
    Record(true, address, value);
    if (u) {
        UartWrite(*u, reg, value);
    } else if (address == Pic::Command || address == Pic::Mask) {
        PicWrite(address, value);
    }
    // Unmasking an IRQ, setting IER or OUT2 lets a waiting request through at once,
    // as the CPU would take it right after the OUT instruction.
    if (machine.interruptFlag && !machine.inHandler && (machine.pic.irr & ~machine.pic.imr)) Deliver();
}

void ExpectInput(uint16_t base, size_t bytes) {
    uint16_t reg = 0;
    const Uart* u = UartForPort(base, reg);
    if (u == nullptr || !u->opened || u->line == nullptr) return;
    if (u->rbrFull && bytes > 0) --bytes;  // one of them is in the receive register
    u->line->ExpectInput(bytes);
}

void DiscardLineInput(uint16_t base) {
    uint16_t reg = 0;
    const Uart* u = UartForPort(base, reg);
    if (u == nullptr || !u->opened || u->line == nullptr) return;
    u->line->DiscardInput();
}

InterruptVector GetIntVec(uint8_t number) { return machine.vectors[number]; }
void SetIntVec(uint8_t number, InterruptVector vector) { machine.vectors[number] = vector; }

extern "C" char __executable_start;  // the linker's mark for the executable's base

InterruptVector VectorFor(InterruptHandler handler) {
    if (!handler) return {};
    // The handler's place in the executable, as a segment:offset pair: stable for one
    // build, and different for different handlers.
    auto offset = reinterpret_cast<uintptr_t>(handler) - reinterpret_cast<uintptr_t>(&__executable_start);
    return {handler, static_cast<uint16_t>(0x1000 + ((offset >> 16) & 0x0FFF)),
            static_cast<uint16_t>(offset & 0xFFFF)};
}

void DisableInterrupts() { machine.interruptFlag = false; }

void EnableInterrupts() {
    machine.interruptFlag = true;
    platform::Service();
}

bool InterruptsEnabled() { return machine.interruptFlag; }
