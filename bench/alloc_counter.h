// Counts operator new calls (alloc_counter.cpp replaces the global operator new), so a benchmark
// can show that its steady state allocates nothing.
#pragma once

long bench_allocations(void);  // operator new calls so far
