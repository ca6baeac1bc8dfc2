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

// gzip header and trailer only; a 32 KiB window.
constexpr int kGzipWindowBits = 31;

}  // namespace

uint32_t GzipInflate(const std::vector<uint8_t>& input, InflateResetFn reset, void* resetContext,
                     InflateAppendFn append, void* appendContext) {
  if (input.empty()) return 0;
  std::unique_ptr<uint8_t[]> chunk(new uint8_t[kInflateChunkSize]);
  if (reset) reset(resetContext);

  InflateStream z;
  if (inflateInit2(&z.stream, kGzipWindowBits) != Z_OK) return 0;
  z.open = true;
  // The input is never modified; zlib's next_in is non-const only for old API reasons.
  z.stream.next_in = const_cast<Bytef*>(input.data());
  z.stream.avail_in = static_cast<uInt>(std::min<size_t>(input.size(), std::numeric_limits<uInt>::max()));

  uint64_t total = 0;
  while (z.stream.avail_in > 0) {
    z.stream.next_out = chunk.get();
    z.stream.avail_out = kInflateChunkSize;
    int rc = inflate(&z.stream, Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return 0;
    uint32_t produced = kInflateChunkSize - z.stream.avail_out;
    uint64_t newTotal = total + produced;
    if (newTotal > std::numeric_limits<uint32_t>::max()) break;  // would not fit the 32-bit total
    if (newTotal != 0 && append) {
      append(appendContext, chunk.get(), static_cast<uint32_t>(total), produced,
             static_cast<uint32_t>(newTotal));
    }
    total = newTotal;
    if (z.stream.avail_out != 0) break;
  }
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
