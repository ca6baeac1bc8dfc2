#include "foundation/GzipInflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace UtilsLib {
namespace {

// Ends the inflate stream on every way out.
struct InflateStream {
  z_stream stream{};
  bool open = false;
  ~InflateStream() {
    if (open) inflateEnd(&stream);
  }
};

}  // namespace

uint32_t Inflate(const std::vector<uint8_t>& input, DeflateWrapping wrapping, InflateResetFn reset,
                 void* resetContext, InflateAppendFn append, void* appendContext, bool* complete) {
  if (complete) *complete = false;
  if (input.empty()) return 0;
  std::unique_ptr<uint8_t[]> chunk(new uint8_t[kInflateChunkSize]);
  if (reset) reset(resetContext);

  constexpr int kWindowBits[] = {31, 15, -15};  // by wrapping, each with a 32 KiB window
  InflateStream z;
  if (inflateInit2(&z.stream, kWindowBits[static_cast<int>(wrapping)]) != Z_OK) return 0;
  z.open = true;
  // The input is never modified; zlib's next_in is non-const only for old API reasons.
  z.stream.next_in = const_cast<Bytef*>(input.data());
  z.stream.avail_in =
      static_cast<uInt>(std::min<size_t>(input.size(), std::numeric_limits<uInt>::max()));

  uint64_t total = 0;
  int rc = Z_OK;
  // A full chunk may leave output to give even with no input left (raw deflate has no trailer).
  do {
    z.stream.next_out = chunk.get();
    z.stream.avail_out = kInflateChunkSize;
    rc = inflate(&z.stream, Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return 0;
    uint32_t produced = kInflateChunkSize - z.stream.avail_out;
    uint64_t newTotal = total + produced;
    if (newTotal > std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(total);
    if (newTotal != 0 && append) {
      append(appendContext, chunk.get(), static_cast<uint32_t>(total), produced,
             static_cast<uint32_t>(newTotal));
    }
    total = newTotal;
  } while (rc == Z_OK && z.stream.avail_out == 0);
  if (complete) *complete = rc == Z_STREAM_END;
  return static_cast<uint32_t>(total);
}

void ClearInflateOutput(void* context) { static_cast<std::vector<uint8_t>*>(context)->clear(); }

void AppendInflateOutput(void* context, const uint8_t* chunk, uint32_t offset, uint32_t length,
                         uint32_t total) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  if (static_cast<uint64_t>(offset) + length > total) return;
  out->resize(total);
  if (length) std::memcpy(out->data() + offset, chunk, length);
}

}  // namespace UtilsLib
