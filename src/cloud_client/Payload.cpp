/*
 * Reads a verb-feed page into a Payload and builds the feed's two request bodies. FromJson checks
 * for a diagnosis and reads each instruction, then blanks that instruction's "content" in the JSON
 * body it owns. After that it copies the remaining fields.
 */
#include "cloud_client/Payload.h"

#include "cloud_client/Diagnoses.h"
#include "cloud_client/JsonFields.h"
#include "foundation/Constants.h"

namespace KumuloClientLib {

std::unique_ptr<Payload> Payload::FromJson(web::json::value body) {
  CheckDiagnoses(body);
  auto payload = std::make_unique<Payload>();
  Payload& p = *payload;
  if (body.has_field("instructions")) {
    web::json::value& list = body.at("instructions");
    // A null "instructions" is skipped here, so it gives an empty list rather than a type error.
    if (!list.is_null()) {
      for (web::json::value& element : list.as_array()) {  // json_exception when not an array
        // The body is owned here because it is taken by value, so nulling "content" changes no
        // JSON the caller still holds. The verb text then lives only in the instruction, not
        // twice.
        p.instructions.push_back(std::move(*Instruction::FromJson(element)));
        // The verb's text is in the instruction now: its JSON copy goes.
        if (element.has_field("content")) element["content"] = web::json::value::null();
      }
    }
  }
  // The scalar fields are read after the list, so a wrongly typed one throws only after every
  // instruction has been read.
  ReadStringField(body, "$syncState", p, SetField(&Payload::syncState));
  ReadStringField(body, "$uuid", p, SetField(&Payload::uuid));
  ReadStringField(body, "scope", p, SetField(&Payload::scope));
  ReadStringField(body, "lockId", p, SetField(&Payload::lockId));
  ReadStringField(body, "CompletionUrl", p, SetField(&Payload::completionUrl));
  ReadStringField(body, "CancellationUrl", p, SetField(&Payload::cancellationUrl));
  ReadIntField(body, "size", p, SetField(&Payload::size));
  ReadIntField(body, "type", p, SetField(&Payload::type));
  return payload;
}

web::json::value PayloadGetBody(const std::string& syncState, const std::string& lockId) {
  web::json::value body;
  AddStringMember(body, "syncState", syncState);
  AddStringMember(body, "lockId", lockId);
  return body;
}

web::json::value PayloadProcessedBody(const std::string& syncState, const std::string& lockId) {
  web::json::value body;
  AddStringMember(body, "syncState", syncState);
  // The scope is fixed rather than passed in: every processed report names the verb resource kind.
  AddStringMember(body, "scope", UtilsLib::ResourceKindVerb);
  AddStringMember(body, "lockId", lockId);
  return body;
}

}  // namespace KumuloClientLib
