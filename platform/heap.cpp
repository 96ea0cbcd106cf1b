// The heap: a byte budget over malloc, as a real-mode program's heap is one region of
// limited size. MaxAvail is what is left of the budget; asking for more is the heap
// overflow run-time error, never a null pointer the program would have to test.
#include <cstdlib>

#include "platform/heap.h"
#include "platform/internal.h"
#include "platform/program.h"

namespace platform::detail {
namespace {
constexpr size_t DefaultHeapBytes = 640 * 1024;
size_t heapLimit = DefaultHeapBytes;
size_t heapUsed = 0;
}  // namespace

void ResetHeap() {
    heapLimit = DefaultHeapBytes;
    heapUsed = 0;
}
}  // namespace platform::detail

using namespace platform::detail;

void* GetMem(size_t size) {
    if (size > MaxAvail()) RunError(RunErrorCodes::HeapOverflow);
    void* block = std::malloc(size ? size : 1);
    if (!block) RunError(RunErrorCodes::HeapOverflow);
    heapUsed += size;
    return block;
}

void FreeMem(void* block, size_t size) {
    if (!block) return;
    std::free(block);
    heapUsed = size < heapUsed ? heapUsed - size : 0;
}

size_t MaxAvail() { return heapUsed < heapLimit ? heapLimit - heapUsed : 0; }

namespace platform {
void SetHeapLimit(size_t bytes) { heapLimit = bytes; }
}  // namespace platform
