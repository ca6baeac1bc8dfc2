/*
 * Checks the wire layout and the names of requests: a 14-byte header of a 2-byte type, a 4-byte
 * total length and an 8-byte identifier, all little-endian, then fields that each carry a 4-byte
 * length before their bytes. A string is written as a 4-byte field holding its length and then a
 * field with its bytes, and an empty field writes nothing, so an empty string takes 8 bytes.
 * UpdateConnectionStatusRequest is compared with hand-built byte tables, RawRequest exposes
 * AppendField to watch the length being rewritten, and the remaining tests cover ToString and the
 * type-name lookup.
 */
#include "notifications/Request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "notifications/RequestEnumToString.h"
#include "notifications/UpdateConnectionStatusRequest.h"

namespace {

using RequestLib::Request;
using RequestLib::RequestEnumToString;
using RequestLib::UpdateConnectionStatusRequest;
using UtilsLib::OpStatus;

// Only the first GetLength() bytes count; the buffer is usually larger.
std::vector<uint8_t> WireBytes(const Request& request) {
  const auto& buffer = request.GetBuffer();
  return std::vector<uint8_t>(buffer.begin(), buffer.begin() + request.GetLength());
}

uint32_t LengthField(const Request& request) {
  const auto& b = request.GetBuffer();
  // Header bytes 2 to 5 are the total length, little-endian; byte 5 is widened to 32 bits before
  // the shift by 24, since a byte of 0x80 or more shifted as an int would run into the sign bit.
  return static_cast<uint32_t>(b[2] | b[3] << 8 | b[4] << 16 | static_cast<uint32_t>(b[5]) << 24);
}

// Exposes the field writers, to watch the header while fields are appended.
class RawRequest : public Request {
 public:
  // Type 7, the type that ToString names "Request_Unlock".
  RawRequest() : Request(7) {}
  std::string ToString() const override { return FormatText("%s", text.c_str()); }
  using Request::AppendField;
  std::string text;
};

// Empty status: 14 header + 3 strings × 8 + 2 numbers × 12 + mode 8 + stage 8 + list count 8 = 86
// bytes. Full status: the "Ab" title takes 8 + 4 + 2 = 14, "x" 13, "s1" 14 and "" 8, giving 119.
TEST(UpdateConnectionStatusRequestTest, WireBytesMatchHandComputedTables) {
  OpStatus empty;

  OpStatus full;
  full.title = "Ab";
  full.subMessage = "x";
  full.progress = 0x0102030405060708;
  full.total = -2;
  full.progressMode = 2;
  full.currentStage = 3;
  full.stages = {"s1", ""};

  struct Case {
    const char* name;
    OpStatus status;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty status",
       empty,
       {
           0x53, 0x00, 0x56, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,  // type 83, length 86, id 0
           4,    0,    0,    0,    0,    0,    0, 0,                    // title: length 0 only
           4,    0,    0,    0,    0,    0,    0, 0,                    // message
           4,    0,    0,    0,    0,    0,    0, 0,                    // sub-message
           8,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0,        // progress
           8,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0,        // total
           4,    0,    0,    0,    0,    0,    0, 0,                    // progress mode
           4,    0,    0,    0,    0,    0,    0, 0,                    // current stage
           4,    0,    0,    0,    0,    0,    0, 0,                    // no stage names
       }},
      {"strings, negative total and a list with an empty name",
       full,
       {
           0x53, 0x00, 0x77, 0x00, 0x00, 0x00, 0,    0,
           0,    0,    0,    0,    0,    0,  // type 83, length 119
           4,    0,    0,    0,    2,    0,    0,    0,
           2,    0,    0,    0,    'A',  'b',            // title "Ab"
           4,    0,    0,    0,    0,    0,    0,    0,  // message ""
           4,    0,    0,    0,    1,    0,    0,    0,
           1,    0,    0,    0,    'x',  // sub-message "x"
           8,    0,    0,    0,    0x08, 0x07, 0x06, 0x05,
           0x04, 0x03, 0x02, 0x01,  // progress, little-endian
           8,    0,    0,    0,    0xFE, 0xFF, 0xFF, 0xFF,
           0xFF, 0xFF, 0xFF, 0xFF,                       // total -2
           4,    0,    0,    0,    2,    0,    0,    0,  // progress mode 2
           4,    0,    0,    0,    3,    0,    0,    0,  // current stage 3
           4,    0,    0,    0,    2,    0,    0,    0,  // two stage names
           4,    0,    0,    0,    2,    0,    0,    0,
           2,    0,    0,    0,    's',  '1',            // "s1"
           4,    0,    0,    0,    0,    0,    0,    0,  // ""
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateConnectionStatusRequest request(c.status);
    EXPECT_EQ(request.GetType(), 83);
    EXPECT_EQ(request.GetLength(), c.bytes.size());
    EXPECT_EQ(WireBytes(request), c.bytes);
    // Building a request does not number it; its identifier stays 0.
    EXPECT_EQ(request.GetRequestId(), 0);
  }
}

TEST(UpdateConnectionStatusRequestTest, MessageAddsItsLengthAndBytes) {
  OpStatus status;
  status.message = "Processing, please wait...";
  UpdateConnectionStatusRequest request(status);
  // 86 bytes for an empty status plus 4 + 26 for the message's text field gives 116.
  ASSERT_EQ(request.GetLength(), 116u);
  EXPECT_EQ(LengthField(request), 116u);
  const std::vector<uint8_t> bytes = WireBytes(request);
  // Title (8 bytes) first, then the message: count 4, length 26, count 26, the text.
  const std::vector<uint8_t> messageField(bytes.begin() + 22, bytes.begin() + 22 + 38);
  std::vector<uint8_t> expected = {4, 0, 0, 0, 26, 0, 0, 0, 26, 0, 0, 0};
  expected.insert(expected.end(), status.message.begin(), status.message.end());
  EXPECT_EQ(messageField, expected);
}

TEST(UpdateConnectionStatusRequestTest, LongTitleDoublesTheBufferAndKeepsTheLengthTrue) {
  OpStatus status;
  status.title.assign(300, 't');
  UpdateConnectionStatusRequest request(status);
  // 86 + 4 + 300 = 390 bytes are written, and the buffer is expected to have grown to exactly 560.
  EXPECT_EQ(request.GetBuffer().size(), 560u);
  EXPECT_EQ(request.GetLength(), 86u + 4 + 300);
  EXPECT_EQ(LengthField(request), request.GetLength());

  OpStatus huge;
  huge.stages.assign(50, std::string(100, 's'));
  UpdateConnectionStatusRequest big(huge);
  // The empty list's count field is already part of the 86, so each of the 50 names adds 8 + 4 +
  // 100 = 112 bytes, 5686 in all.
  EXPECT_EQ(big.GetLength(), 86u + 50 * (8 + 4 + 100));
  EXPECT_EQ(LengthField(big), big.GetLength());
  // Even after repeated growth the buffer must hold the whole request.
  EXPECT_GE(big.GetBuffer().size(), big.GetLength());
}

TEST(RequestTest, LengthIsRewrittenAfterEveryFieldAndEmptyFieldsWriteNothing) {
  RawRequest request;
  EXPECT_EQ(request.GetLength(), Request::kHeaderSize);
  EXPECT_EQ(LengthField(request), 14u);
  EXPECT_EQ(request.GetBuffer().size(), Request::kInitialBufferSize);

  const uint8_t bytes[3] = {0xAA, 0xBB, 0xCC};
  request.AppendField(bytes, 3);
  // One field adds a 4-byte length and its bytes: 14 + 4 + 3 = 21, and the header's length is
  // rewritten at once.
  EXPECT_EQ(LengthField(request), 21u);
  request.AppendField(bytes, 0);
  // A zero length or a null pointer writes no field at all, not even a length.
  request.AppendField(nullptr, 3);
  EXPECT_EQ(request.GetLength(), 21u);
  request.AppendField(bytes, 1);
  // A one-byte field adds 4 + 1, so 21 becomes 26.
  EXPECT_EQ(LengthField(request), 26u);
  const std::vector<uint8_t> expected = {7, 0, 26, 0, 0, 0,    0,    0,    0, 0, 0, 0, 0,
                                         0, 3, 0,  0, 0, 0xAA, 0xBB, 0xCC, 1, 0, 0, 0, 0xAA};
  EXPECT_EQ(WireBytes(request), expected);
}

TEST(RequestTest, IdentifierIsWrittenLowThenHighLittleEndian) {
  RawRequest request;
  // 0x0000000500000007 splits into low word 7 and high word 5, written in that order.
  request.SetRequestId(0x0000000500000007);
  const std::vector<uint8_t> header(request.GetBuffer().begin(), request.GetBuffer().begin() + 14);
  const std::vector<uint8_t> expected = {7, 0, 14, 0, 0, 0, 7, 0, 0, 0, 5, 0, 0, 0};
  EXPECT_EQ(header, expected);
  EXPECT_EQ(request.GetRequestId(), 0x0000000500000007);
}

TEST(RequestTest, FormatTextAddsTheTextOnlyWhenNotEmptyAndCutsIt) {
  RawRequest request;
  // With empty text only the type's name is returned, without the ":: " separator.
  EXPECT_EQ(request.ToString(), "Request_Unlock");
  request.text = "abc";
  EXPECT_EQ(request.ToString(), "Request_Unlock:: abc");
  request.text.assign(5000, 'z');
  // The formatted text is cut so that 4094 characters of it remain after "Request_Unlock:: ".
  EXPECT_EQ(request.ToString(), "Request_Unlock:: " + std::string(4094, 'z'));
}

TEST(UpdateConnectionStatusRequestTest, ToStringShowsTheTextsVerbatim) {
  OpStatus status;
  EXPECT_EQ(UpdateConnectionStatusRequest(status).ToString(),
            "Request_UpdateConnectionStatus:: Title: , Message: , SubMessage: ");
  // Format directives in a title are printed as they are, so the texts are data to the formatting,
  // not a format.
  status.title = "100%s %d";
  status.message = "m";
  status.subMessage = "s";
  EXPECT_EQ(UpdateConnectionStatusRequest(status).ToString(),
            "Request_UpdateConnectionStatus:: Title: 100%s %d, Message: m, SubMessage: s");
}

TEST(RequestEnumToStringTest, NamesAndUndefinedTypes) {
  const std::string undefined = "Undefined, add to RequestEnumToString::GetRequestTypeString";
  const struct {
    int type;
    std::string name;
  } cases[] = {
      {1, "Request_Acknowledgement"},
      {20, "Request_FindNewRecNo"},
      {25, "Request_FindNewRecNo"},
      {53, "Response_GetDatasets"},
      {83, "Request_UpdateConnectionStatus"},
      {94, "Request_LogEntry"},
      {0, undefined},
      {95, undefined},
      {-1, undefined},
      {0xFFFF, undefined},                               // -1 as a signed 16-bit number
      {0x10000 + 83, "Request_UpdateConnectionStatus"},  // only the low 16 bits count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(RequestEnumToString::GetRequestTypeString(c.type), c.name);
  }
}

}  // namespace
