#include "cloud_client/Instruction.h"

#include <cpprest/asyncrt_utils.h>

#include <stdexcept>

#include "cloud_client/Diagnoses.h"
#include "cloud_client/JsonFields.h"

namespace KumuloClientLib {

namespace {

// A text of 7-bit characters only: both per-character copies leave it as it is, so a large verb
// need not be copied through them.
bool IsAscii(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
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
      // Decoded from the JSON text itself when the narrowing would not change it.
      const std::string& text = content.as_string();
      try {
        instruction->SetContentFromBase64(IsAscii(text) ? text : NarrowPerChar(text));
      } catch (const std::runtime_error&) {
        // One such verb must not fail the whole page: it is read, and recorded as failed.
        instruction->contentUnreadable = true;
      }
    }
  }
  ReadStringMapField(element, "$properties", *instruction,
                     SetField(&Instruction::properties));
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
  AddMember(object, "content", web::json::value::parse(WidenPerChar(text)));
  AddMember(object, "$properties", StringMapToJson(instruction.properties));
  return object;
}

std::string Instruction::TakeJsonText(Instruction& instruction) {
  std::string text(instruction.content.begin(), instruction.content.end());
  std::vector<uint8_t>().swap(instruction.content);
  if (!IsAscii(text)) text = WidenPerChar(text);
  web::json::value content = web::json::value::parse(text);
  std::string().swap(text);
  web::json::value object;
  AddStringMember(object, "verb", instruction.verb);
  AddStringMember(object, "mimeType", instruction.mimeType);
  AddMember(object, "content", std::move(content));
  AddMember(object, "$properties", StringMapToJson(instruction.properties));
  std::string serialized = object.serialize();
  object = web::json::value();
  if (IsAscii(serialized)) return serialized;
  return NarrowPerChar(serialized);
}

}  // namespace KumuloClientLib
