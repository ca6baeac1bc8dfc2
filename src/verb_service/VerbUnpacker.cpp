#include "verb_service/VerbUnpacker.h"

#include <cpprest/json.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "cloud_client/Instruction.h"
#include "foundation/AesCipher.h"
#include "foundation/GzipInflate.h"
#include "foundation/Logger.h"
#include "foundation/Md5.h"

namespace ServerLib {
namespace {

LoggingLib::Logger& Log() { return LoggingLib::Logger::Instance(); }

// Raised from the inflate callback to stop a verb that grows past the limit.
struct InflateLimitReached {};

// Inflate output with a size limit: the bytes go to `out` until `total` would pass `limit`.
struct BoundedOutput {
  std::vector<uint8_t>* out;
  size_t limit;
};

void ResetBounded(void* context) {
  UtilsLib::ClearInflateOutput(static_cast<BoundedOutput*>(context)->out);
}

void AppendBounded(void* context, const uint8_t* chunk, uint32_t offset, uint32_t length,
                   uint32_t total) {
  auto* bounded = static_cast<BoundedOutput*>(context);
  if (total > bounded->limit) throw InflateLimitReached();
  UtilsLib::AppendInflateOutput(bounded->out, chunk, offset, length, total);
}

// Gives the memory of `bytes` back at once (clear() alone keeps the capacity).
void ReleaseBytes(std::vector<uint8_t>& bytes) { std::vector<uint8_t>().swap(bytes); }

}  // namespace

std::string VerbUnpacker::VerbIdOf(const KumuloClientLib::Instruction& instruction) {
  const auto source = instruction.properties.find("SourceIdentifier");
  std::string verbId;
  if (source == instruction.properties.end()) return verbId;
  verbId.reserve(source->second.size());
  for (char c : source->second) {
    if (c != '-') verbId += c;
  }
  return verbId;
}

std::optional<std::string> VerbUnpacker::Unpack(KumuloClientLib::Instruction& instruction,
                                                SecurityLib::AesCipher& datasetCipher) {
  const std::string verbId = VerbIdOf(instruction);
  if (verbId.empty()) {
    // The replay tells verbs apart by their identifiers: without one, the verb could only be
    // confused with others.
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() A verb (%s) without a SourceIdentifier is "
        "recorded as failed",
        instruction.verb.c_str());
    return std::nullopt;
  }
  if (instruction.contentUnreadable) {
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s content is not base64",
        verbId.c_str());
    return std::nullopt;
  }
  const std::string md5 = instruction.properties["MD5"];
  datasetCipher.SetIV(md5);
  datasetCipher.Decrypt(instruction.content);
  const std::string digest =
      SecurityLib::Md5Hex(instruction.content.data(), instruction.content.size());
  instruction.properties["SourceIdentifier"] = verbId;  // the stored text holds it so

  // A digest that could not be made ("") never matches, not even a missing "MD5" property.
  if (digest.size() != 32 || digest != md5) {
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() Password validation failed for %s",
        verbId.c_str());
    return std::nullopt;
  }

  // Only content that passed the check is inflated, and never beyond kMaxInflatedVerbBytes.
  std::vector<uint8_t> compressed;
  compressed.swap(instruction.content);
  BoundedOutput output{&instruction.content, kMaxInflatedVerbBytes};
  try {
    UtilsLib::GzipInflate(compressed, ResetBounded, &output, AppendBounded, &output);
  } catch (const InflateLimitReached&) {
    ReleaseBytes(instruction.content);
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s is larger than %u bytes once "
        "inflated",
        verbId.c_str(), static_cast<unsigned>(kMaxInflatedVerbBytes));
    return std::nullopt;
  }
  ReleaseBytes(compressed);

  std::string verbText;
  bool isJson = true;
  std::string notJson;  // why the content could not be read, when it could not
  try {
    verbText = KumuloClientLib::Instruction::TakeJsonText(instruction,
                                                          ZDQExt::QueueParser::kMaxVerbTextBytes);
  } catch (const std::length_error&) {
    // No queue parser takes it: the built-in one could not cut it back once torn.
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s is larger than %u bytes once "
        "stored as text",
        verbId.c_str(), static_cast<unsigned>(ZDQExt::QueueParser::kMaxVerbTextBytes));
    return std::nullopt;
  } catch (const web::json::json_exception& e) {
    // Also an escaped surrogate that pairs with nothing: it names no character to store.
    isJson = false;
    notJson = e.what();
  }
  if (!isJson) {
    // Kept out of the pending verbs: it could never be applied, and must not hold up the feed.
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s content is not JSON, %s",
        verbId.c_str(), notJson.c_str());
    return std::nullopt;
  }
  ReleaseBytes(instruction.content);  // the verb text holds it now
  return verbText;
}

}  // namespace ServerLib
