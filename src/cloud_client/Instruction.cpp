#include "cloud_client/Instruction.h"

#include <cpprest/asyncrt_utils.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "cloud_client/Diagnoses.h"
#include "cloud_client/JsonFields.h"
#include "cloud_client/JsonReserializer.h"

namespace KumuloClientLib {

namespace {

// Whether `value` holds a number beyond the range of a double, which the library writes as inf
// or -inf.
bool HoldsNonFiniteNumber(const web::json::value& value) {
  if (value.is_number()) return !std::isfinite(value.as_double());
  if (value.is_array()) {
    for (const web::json::value& element : value.as_array()) {
      if (HoldsNonFiniteNumber(element)) return true;
    }
  } else if (value.is_object()) {
    for (const auto& member : value.as_object()) {
      if (HoldsNonFiniteNumber(member.second)) return true;
    }
  }
  return false;
}

// The library's serialisation of a value, narrowed per character.
std::string NarrowSerialized(const web::json::value& value) {
  std::string text = value.serialize();
  if (IsAscii(text)) return text;  // moved out, where a conditional expression would copy it
  return NarrowPerChar(text);
}

}  // namespace

std::unique_ptr<Instruction> Instruction::FromJson(const web::json::value& element) {
  CheckDiagnoses(element);
  auto instruction = std::make_unique<Instruction>();
  ReadStringField(element, "verb", *instruction, SetField(&Instruction::verb));
  ReadStringField(element, "mimeType", *instruction, SetField(&Instruction::mimeType));
  if (element.has_field("content")) {
    const web::json::value& content = element.at("content");
    if (!content.is_null()) {
      // Decoded from the JSON text itself when the narrowing would not change it (a conditional
      // expression between the text and a narrowed copy would copy the text too).
      const std::string& text = content.as_string();
      try {
        if (IsAscii(text)) {
          instruction->SetContentFromBase64(text);
        } else {
          instruction->SetContentFromBase64(NarrowPerChar(text));
        }
      } catch (const std::runtime_error&) {
        // One such verb must not fail the whole page: it is read, and recorded as failed.
        instruction->contentUnreadable = true;
      }
    }
  }
  ReadStringMapField(element, "$properties", *instruction, SetField(&Instruction::properties));
  return instruction;
}

void Instruction::SetContentFromBase64(const std::string& text) {
  // The decoder throws std::runtime_error for a text that is not valid base64; `content` is
  // replaced only after a complete decode.
  content = IsAscii(text) ? utility::conversions::from_base64(text)
                          : utility::conversions::from_base64(WidenPerChar(text));
}

web::json::value Instruction::ToJson(const Instruction& instruction) {
  web::json::value object;
  AddStringMember(object, "verb", instruction.verb);
  AddStringMember(object, "mimeType", instruction.mimeType);
  const std::string text(instruction.content.begin(), instruction.content.end());
  web::json::value content = web::json::value::parse(WidenPerChar(text));
  if (HoldsNonFiniteNumber(content)) {
    throw web::json::json_exception("The content holds a number beyond the range of a double");
  }
  AddMember(object, "content", std::move(content));
  AddMember(object, "$properties", StringMapToJson(instruction.properties));
  return object;
}

std::string Instruction::TakeJsonText(Instruction& instruction, size_t longest) {
  std::vector<uint8_t> content;
  content.swap(instruction.content);
  // ToJson's object serialised member by member; the content is rewritten as it is read.
  std::string text =
      "{\"verb\":" + NarrowSerialized(web::json::value::string(WidenPerChar(instruction.verb))) +
      ",\"mimeType\":" +
      NarrowSerialized(web::json::value::string(WidenPerChar(instruction.mimeType))) +
      ",\"content\":";
  const std::string properties =
      ",\"$properties\":" + NarrowSerialized(StringMapToJson(instruction.properties)) + "}";
  if (text.size() + properties.size() > longest) {
    throw std::length_error("The verb's name, type and properties are longer than the limit of " +
                            std::to_string(longest) + " bytes");
  }
  const size_t room = longest - properties.size();  // for `text` once the content is in
  text.reserve(std::min(text.size() + content.size(), room) + properties.size());
  JsonReserializer::Append(content.data(), content.size(), text, room);
  std::vector<uint8_t>().swap(content);
  text += properties;
  return text;
}

}  // namespace KumuloClientLib
