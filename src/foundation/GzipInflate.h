#pragma once

#include <cstdint>
#include <vector>

namespace UtilsLib {

// Output callbacks of GzipInflate. `reset` is called once before anything is inflated; `append`
// after every round that leaves a non-zero total, with the chunk, its offset in the whole output
// (the total before it), its length (possibly 0) and the new total.
using InflateResetFn = void (*)(void* context);
using InflateAppendFn = void (*)(void* context, const uint8_t* chunk, uint32_t offset,
                                 uint32_t length, uint32_t total);

// Inflates the first gzip member of `input` (gzip wrapping only: zlib-wrapped and raw deflate data
// produce nothing) in chunks of 131072 bytes. Returns the number of bytes inflated: 0 for an empty
// input (no callback called) or input that is not gzip; for a corrupt or truncated stream, the bytes
// inflated before the fault (the output holds them). Bytes after the first member are ignored.
// Inflation stops, as for a corrupt stream, before the output would pass 4 GiB - 1 bytes.
// Allocation failures throw std::bad_alloc. No shared state; any thread.
uint32_t GzipInflate(const std::vector<uint8_t>& input, InflateResetFn reset, void* resetContext,
                     InflateAppendFn append, void* appendContext);

// Reset callback over a std::vector<uint8_t>* context: empties it.
void ClearInflateOutput(void* context);
// Append callback over a std::vector<uint8_t>* context: resizes it to `total` and copies the chunk
// to `offset`. Ignores a call whose chunk does not lie inside `total`.
void AppendInflateOutput(void* context, const uint8_t* chunk, uint32_t offset, uint32_t length,
                         uint32_t total);

// The chunk size of GzipInflate.
inline constexpr uint32_t kInflateChunkSize = 131072;

}  // namespace UtilsLib
