#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/QueueParser.h"

namespace SecurityLib {
class AesCipher;
}
namespace KumuloClientLib {
struct Instruction;
}

namespace ServerLib {

// Turns one downloaded verb into the text the store keeps: decrypt with the dataset's cipher, check
// against its "MD5" property, inflate (bounded), and serialise as JSON. Touches no store.
class VerbUnpacker {
 public:
  // Inflated verbs larger than this are never kept in memory; no real verb comes near it.
  static constexpr size_t kMaxInflatedVerbBytes = ZDQExt::QueueParser::kMaxVerbTextBytes;

  // A verb's VerbId: its "SourceIdentifier" without dashes ("" when it has none). The one place a
  // VerbId is derived.
  static std::string VerbIdOf(const KumuloClientLib::Instruction& instruction);

  // The verb's stored text, or nothing (logged) when the verb can never be applied: no VerbId,
  // content that was not base64, fails its check, inflates beyond kMaxInflatedVerbBytes, is not
  // JSON text, holds a number beyond a double's range or an escaped surrogate that is not half of a
  // pair, or whose text would be longer than
  // QueueParser::kMaxVerbTextBytes. Changes `instruction` in place (dashes removed from
  // "SourceIdentifier", content replaced, emptied once the text is made). Throws nothing of its
  // own.
  static std::optional<std::string> Unpack(KumuloClientLib::Instruction& instruction,
                                           SecurityLib::AesCipher& datasetCipher);
};

}  // namespace ServerLib
