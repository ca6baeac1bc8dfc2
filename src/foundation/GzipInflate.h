#pragma once

#include <cstdint>
#include <vector>

namespace UtilsLib {

// Output callbacks of Inflate. `reset` is called once before anything is inflated; `append`
// after every round that leaves a non-zero total, with the chunk, its offset in the whole output
// (the total before it), its length (possibly 0) and the new total.
using InflateResetFn = void (*)(void* context);
using InflateAppendFn = void (*)(void* context, const uint8_t* chunk, uint32_t offset,
                                 uint32_t length, uint32_t total);

enum class DeflateWrapping { kGzip, kZlib, kRaw };  // how the data Inflate reads is wrapped

// Inflates the first stream of `input` wrapped as `wrapping` in chunks of 131072 bytes and returns
// the bytes inflated: 0 for an empty input (no callback called) or one wrapped otherwise; for a
// corrupt or truncated stream, those before the fault (the output holds them). `*complete`, when
// given, says whether the stream came to its end (its checksum, if any, matching); bytes after it
// are ignored. Stops, as for a corrupt stream, before the output would pass 4 GiB - 1 bytes. A
// callback's exception passes through; allocation failures throw std::bad_alloc. Any thread.
uint32_t Inflate(const std::vector<uint8_t>& input, DeflateWrapping wrapping, InflateResetFn reset,
                 void* resetContext, InflateAppendFn append, void* appendContext,
                 bool* complete = nullptr);

// Inflate of a gzip member.
inline uint32_t GzipInflate(const std::vector<uint8_t>& input, InflateResetFn reset,
                            void* resetContext, InflateAppendFn append, void* appendContext) {
  return Inflate(input, DeflateWrapping::kGzip, reset, resetContext, append, appendContext);
}

// Reset callback over a std::vector<uint8_t>* context: empties it.
void ClearInflateOutput(void* context);
// Append callback over a std::vector<uint8_t>* context: resizes it to `total` and copies the chunk
// to `offset`. Ignores a call whose chunk does not lie inside `total`.
void AppendInflateOutput(void* context, const uint8_t* chunk, uint32_t offset, uint32_t length,
                         uint32_t total);

// The chunk size of Inflate.
inline constexpr uint32_t kInflateChunkSize = 131072;

}  // namespace UtilsLib
