/*
 * Tests GzipInflate and Inflate, which inflate a compressed buffer and report output through two
 * callbacks: a reset, and an append carrying offset, length and running total. Compress makes
 * input with zlib's deflate. Recorder counts the callbacks while building output with the
 * library's own ClearInflateOutput and AppendInflateOutput. The tests cover chunk boundaries,
 * single-member gzip, non-gzip and damaged input, each wrapping's complete flag, in-place output
 * and the bounds check on appends.
 */
#include "foundation/GzipInflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

// Compresses with zlib; windowBits 31 gives a gzip member, 15 a zlib-wrapped stream.
Bytes Compress(const Bytes& data, int windowBits = 31) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound gives the upper limit for this stream's settings, the 32 extra bytes are margin,
  // and total_out trims the vector afterwards.
  Bytes out(deflateBound(&s, data.size()) + 32);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  // All input and enough output space are given, so a single Z_FINISH call must end the stream.
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Data that compresses but is not trivially repetitive.
Bytes Pattern(size_t size) {
  Bytes b(size);
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    // Each byte becomes one of the eight letters a to h, picked by bits 16 and up of a 32-bit
    // state that wraps on overflow.
    x = x * 1103515245 + 12345;
    b[i] = static_cast<uint8_t>('a' + (x >> 16) % 8);
  }
  return b;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Records the callbacks and collects the output like the real callbacks.
struct Recorder {
  struct Append {
    uint32_t offset, length, total;
  };
  int resets = 0;
  std::vector<Append> appends;
  Bytes output;

  static void Reset(void* ctx) {
    auto* r = static_cast<Recorder*>(ctx);
    ++r->resets;
    // Reset clears output as the library callback does, so a later reset discards anything
    // appended before it.
    UtilsLib::ClearInflateOutput(&r->output);
  }
  static void Add(void* ctx, const uint8_t* chunk, uint32_t offset, uint32_t length,
                  uint32_t total) {
    auto* r = static_cast<Recorder*>(ctx);
    r->appends.push_back({offset, length, total});
    UtilsLib::AppendInflateOutput(&r->output, chunk, offset, length, total);
  }
  uint32_t Inflate(const Bytes& input) {
    return UtilsLib::GzipInflate(input, &Reset, this, &Add, this);
  }
};

TEST(GzipInflateTest, EmptyInputCallsNothing) {
  Recorder r;
  r.output = Text("untouched");
  // Empty input returns 0 before any callback, so output keeps its old content.
  EXPECT_EQ(r.Inflate({}), 0u);
  EXPECT_EQ(r.resets, 0);
  EXPECT_TRUE(r.appends.empty());
  EXPECT_EQ(r.output, Text("untouched"));
}

TEST(GzipInflateTest, OneChunk) {
  Recorder r;
  EXPECT_EQ(r.Inflate(Compress(Text("hello"))), 5u);
  EXPECT_EQ(r.output, Text("hello"));
  EXPECT_EQ(r.resets, 1);
  ASSERT_EQ(r.appends.size(), 1u);
  EXPECT_EQ(r.appends[0].offset, 0u);
  EXPECT_EQ(r.appends[0].length, 5u);
  EXPECT_EQ(r.appends[0].total, 5u);
}

TEST(GzipInflateTest, ManyChunksAppendAtTheirOffsets) {
  Bytes data = Pattern(300000);
  Recorder r;
  EXPECT_EQ(r.Inflate(Compress(data)), 300000u);
  EXPECT_EQ(r.output, data);
  // 300000 bytes in chunks of 131072 give 131072 + 131072 + 37856, so there are three appends,
  // each total being the running sum of the lengths.
  ASSERT_EQ(r.appends.size(), 3u);
  const uint32_t expected[3][3] = {
      {0, 131072, 131072}, {131072, 131072, 262144}, {262144, 37856, 300000}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.appends[i].offset, expected[i][0]) << i;
    EXPECT_EQ(r.appends[i].length, expected[i][1]) << i;
    EXPECT_EQ(r.appends[i].total, expected[i][2]) << i;
  }
}

TEST(GzipInflateTest, ExactlyOneFullChunk) {
  Bytes data = Pattern(131072);
  Recorder r;
  EXPECT_EQ(r.Inflate(Compress(data)), 131072u);
  EXPECT_EQ(r.output, data);
  ASSERT_GE(r.appends.size(), 1u);
  // Any further append after one full chunk may carry only zero bytes, so an empty last call is
  // allowed but not required.
  for (size_t i = 1; i < r.appends.size(); ++i) EXPECT_EQ(r.appends[i].length, 0u);
}

TEST(GzipInflateTest, OnlyTheFirstMemberIsInflated) {
  Bytes input = Compress(Text("first member"));
  Bytes second = Compress(Text("second member"));
  input.insert(input.end(), second.begin(), second.end());
  Recorder r;
  EXPECT_EQ(r.Inflate(input), 12u);
  EXPECT_EQ(r.output, Text("first member"));
}

TEST(GzipInflateTest, NonGzipInputProducesNothing) {
  Bytes data = Text("some verb text");
  struct Case {
    const char* name;
    Bytes input;
  } cases[] = {
      {"zlib-wrapped", Compress(data, 15)},
      {"raw deflate", Compress(data, -15)},
      {"plain text", data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.output = Text("previous content");
    EXPECT_EQ(r.Inflate(c.input), 0u);
    // Non-gzip input still gets one reset, so output is cleared even though nothing is appended.
    EXPECT_EQ(r.resets, 1);
    EXPECT_TRUE(r.output.empty());
  }
}

TEST(GzipInflateTest, DamagedStreamsKeepWhatWasInflatedBeforeTheDamage) {
  Bytes data = Pattern(300000);
  Bytes good = Compress(data);

  Bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  Bytes corrupt = good;
  for (size_t i = good.size() / 2; i < good.size() / 2 + 64; ++i) corrupt[i] ^= 0xA5;
  Bytes badTrailer = good;
  badTrailer[badTrailer.size() - 5] ^= 0xFF;  // CRC-32 of the content

  struct Case {
    const char* name;
    Bytes input;
    size_t exactPrefix;  // bytes of output that must match the content; SIZE_MAX: all of it
  } cases[] = {
      {"truncated", truncated, SIZE_MAX},
      // Damaged blocks may inflate to garbage before zlib notices; the start is still right.
      {"corrupt in the middle", corrupt, 65536},
      {"wrong checksum", badTrailer, SIZE_MAX},
      {"header only", Bytes(good.begin(), good.begin() + 10), SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    uint32_t n = r.Inflate(c.input);
    // Whatever the damage, the return value equals the number of bytes the callbacks left in
    // output.
    EXPECT_EQ(n, r.output.size());
    // Capping by the output length keeps the compared range within output; with SIZE_MAX, the
    // whole output must be a prefix of the content.
    size_t checked = std::min(c.exactPrefix, r.output.size());
    if (c.exactPrefix != SIZE_MAX) {
      // In the corrupt case, at least 65536 correct bytes must come out before the damage.
      EXPECT_GE(r.output.size(), c.exactPrefix);
    } else {
      EXPECT_LE(n, data.size());
    }
    EXPECT_TRUE(
        std::equal(r.output.begin(), r.output.begin() + static_cast<long>(checked), data.begin()));
  }
}

// Every wrapping inflates whole across many chunks, and says it came to the end of its stream,
// raw deflate included, whose last chunks may come after all its input is read; a stream cut
// short, damaged (where a checksum shows it) or read as another wrapping does not.
TEST(GzipInflateTest, EachWrappingSaysWhetherItsStreamCameToItsEnd) {
  using UtilsLib::DeflateWrapping;
  const struct {
    const char* name;
    DeflateWrapping wrapping;
    int windowBits;
  } wrappings[] = {
      {"gzip", DeflateWrapping::kGzip, 31},
      {"zlib", DeflateWrapping::kZlib, 15},
      {"raw", DeflateWrapping::kRaw, -15},
  };
  // Besides the pattern, one chunk plus one byte and four whole chunks put the content's end just
  // past, and exactly on, a chunk boundary.
  const Bytes contents[] = {Pattern(300000), Bytes(UtilsLib::kInflateChunkSize + 1, 0),
                            Bytes(4 * UtilsLib::kInflateChunkSize, 'z')};
  for (const auto& w : wrappings) {
    for (const Bytes& data : contents) {
      SCOPED_TRACE(std::string(w.name) + ", " + std::to_string(data.size()) + " bytes");
      const Bytes good = Compress(data, w.windowBits);
      Bytes output;
      bool complete = false;
      EXPECT_EQ(UtilsLib::Inflate(good, w.wrapping, &UtilsLib::ClearInflateOutput, &output,
                                  &UtilsLib::AppendInflateOutput, &output, &complete),
                data.size());
      EXPECT_TRUE(complete);
      EXPECT_EQ(output, data);

      Bytes corrupt = good;
      for (size_t i = good.size() / 2; i < good.size() / 2 + 8; ++i) corrupt[i] ^= 0xA5;
      // Dropping the last byte cuts the trailer for gzip and zlib, and the deflate data itself for
      // raw.
      const Bytes truncated(good.begin(), good.end() - 1);
      // Gzip input is read as zlib and every other wrapping as gzip, so each stream is read under
      // a wrapping it was not made with.
      const DeflateWrapping other =
          w.wrapping == DeflateWrapping::kGzip ? DeflateWrapping::kZlib : DeflateWrapping::kGzip;
      struct Fault {
        const char* name;
        const Bytes& input;
        DeflateWrapping wrapping;
      };
      std::vector<Fault> faults = {{"truncated", truncated, w.wrapping},
                                   {"another wrapping", good, other}};
      // Raw deflate has no checksum to find damage by.
      if (w.wrapping != DeflateWrapping::kRaw) faults.push_back({"corrupt", corrupt, w.wrapping});
      for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        // complete is set true first, so a call that never clears it fails the check below.
        complete = true;
        const uint32_t total =
            UtilsLib::Inflate(f.input, f.wrapping, &UtilsLib::ClearInflateOutput, &output,
                              &UtilsLib::AppendInflateOutput, &output, &complete);
        EXPECT_EQ(total, output.size());
        EXPECT_FALSE(complete);
      }
    }
  }
}

TEST(GzipInflateTest, OutputReplacesTheInputVectorInPlace) {
  // The caller passes a copy of the vector as input and the vector itself as the output.
  Bytes vector = Compress(Text("verb content"));
  // Bytes(vector) is a temporary copy, so inflation reads the copy while the callbacks clear and
  // refill vector itself.
  UtilsLib::GzipInflate(Bytes(vector), &UtilsLib::ClearInflateOutput, &vector,
                        &UtilsLib::AppendInflateOutput, &vector);
  EXPECT_EQ(vector, Text("verb content"));
}

TEST(GzipInflateTest, AppendIgnoresAChunkOutsideTheTotal) {
  Bytes out = Text("abc");
  const uint8_t chunk[4] = {1, 2, 3, 4};
  UtilsLib::AppendInflateOutput(&out, chunk, 2, 4, 5);            // would end at 6 > 5
  // 0xFFFFFFFF + 4 wraps to 3 in 32 bits, which a plain sum check would accept against a total of
  // 3.
  UtilsLib::AppendInflateOutput(&out, chunk, 0xFFFFFFFFu, 4, 3);  // offset + length wraps
  EXPECT_EQ(out, Text("abc"));
  UtilsLib::AppendInflateOutput(&out, chunk, 3, 2, 6);
  // out grows to the total of 6, the chunk's first two bytes land at offsets 3 and 4, and the byte
  // not yet written stays 0.
  EXPECT_EQ(out, (Bytes{'a', 'b', 'c', 1, 2, 0}));
}

}  // namespace
