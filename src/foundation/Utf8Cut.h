#pragma once

#include <cstddef>
#include <string>

namespace UtilsLib {

// Where a text is cut to a length, the cut falls between characters: removes the start of a UTF-8
// character that a cut left at the end of `text`, past `from` (the lead byte of a sequence longer
// than the bytes after it, with those bytes). Other bytes, UTF-8 or not, are left as they are.
// Never throws.
void DropCutCharacter(std::string* text, size_t from = 0);

}  // namespace UtilsLib
