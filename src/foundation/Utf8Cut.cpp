/*
 * Trims an incomplete UTF-8 sequence from a string's end, stepping back to its lead byte.
 */
#include "foundation/Utf8Cut.h"

namespace UtilsLib {

void DropCutCharacter(std::string* text, size_t from) {
  size_t lead = text->size();
  while (lead > from && text->size() - lead < 3 &&
         (static_cast<unsigned char>((*text)[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead == from) return;
  const unsigned char c = static_cast<unsigned char>((*text)[--lead]);
  size_t length = 1;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
  }
  // E.g. ending E2 82: lead byte E2 needs 3 bytes, only 2 remain, so both go.
  if (text->size() - lead < length) text->resize(lead);
}

}  // namespace UtilsLib
