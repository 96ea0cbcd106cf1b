// The virtual PC's heap: one region with a size limit, as a real-mode program's heap.
// GetMem beyond what is free is a fatal run-time error (203, heap overflow). MaxAvail
// is the largest free block; a bench setting can lower it (HeapLimit in machine.h).
#pragma once

#include <cstddef>

void* GetMem(size_t size);
void FreeMem(void* block, size_t size);
size_t MaxAvail();
