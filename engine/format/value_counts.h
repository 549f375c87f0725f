// The count of each byte value in a stream and the number of its maximal
// runs, the first pass of the sequence census.
#ifndef VORN_ENGINE_VALUE_COUNTS_H
#define VORN_ENGINE_VALUE_COUNTS_H

#include <cstddef>
#include <cstdint>

namespace engine {

// Adds the n bytes at p to count[v] (per value) and runStarts[v] (per byte
// whose value differs from the one before; `last` is the value before p[0],
// 256 when there is none, and is set to the value of p[n-1] when n > 0).
// With `fold`, bytes 'a'..'z' count as 'A'..'Z' (value - 32) everywhere,
// also for `last` and for runs.
//
// Runs the AVX2 kernel where the processor has it and the codec's kernel
// limit allows it (tests set the limit to the scalar path), checked at each
// call.
void AddValueCounts(const uint8_t* p, size_t n, bool fold, unsigned& last, uint64_t count[256],
                    uint64_t runStarts[256]);

}  // namespace engine

#endif  // VORN_ENGINE_VALUE_COUNTS_H
