#include "cloud_client/Instruction.h"

#include <cpprest/asyncrt_utils.h>

#include "cloud_client/Diagnoses.h"
#include "cloud_client/JsonFields.h"

namespace KumuloClientLib {

std::unique_ptr<Instruction> Instruction::FromJson(const web::json::value& element) {
  CheckDiagnoses(element);
  auto instruction = std::make_unique<Instruction>();
  ReadStringField(element, "verb", *instruction, SetField(&Instruction::verb));
  ReadStringField(element, "mimeType", *instruction, SetField(&Instruction::mimeType));
  ReadStringField(element, "content", *instruction,
                  [](Instruction& r, const std::string& v) { r.SetContentFromBase64(v); });
  ReadStringMapField(element, "$properties", *instruction,
                     SetField(&Instruction::properties));
  return instruction;
}

void Instruction::SetContentFromBase64(const std::string& text) {
  // The decoder throws std::runtime_error for a text that is not valid base64; `content` is
  // replaced only after a complete decode.
  const std::vector<unsigned char> bytes = utility::conversions::from_base64(WidenPerChar(text));
  content.assign(bytes.begin(), bytes.end());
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

}  // namespace KumuloClientLib
