// Heap allocations counted for the benchmarks: malloc, calloc and realloc
// are wrapped (allocations.cpp), so that a figure can say how many times a
// piece of work went to the heap. glibc only, as the benchmarks are.
#pragma once

#include <atomic>

extern std::atomic<long> g_allocations;
