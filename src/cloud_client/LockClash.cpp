/*
 * Turns a lock-clash answer body into a LockClash. It checks for a server diagnosis, copies the
 * typed fields, and reads the nested holder record only when "client" is present.
 */
#include "cloud_client/LockClash.h"

#include "cloud_client/Diagnoses.h"
#include "cloud_client/JsonFields.h"

namespace KumuloClientLib {

std::unique_ptr<LockClash> LockClash::FromJson(const web::json::value& body) {
  CheckDiagnoses(body);
  auto clash = std::make_unique<LockClash>();
  LockClash& c = *clash;
  ReadStringField(body, "$uuid", c, SetField(&LockClash::uuid));
  ReadStringField(body, "userId", c, SetField(&LockClash::userId));
  ReadStringField(body, "clientTitle", c, SetField(&LockClash::clientTitle));
  ReadBoolField(body, "hasExpired", c, SetField(&LockClash::hasExpired));
  ReadIntField(body, "retryInterval", c, SetField(&LockClash::retryInterval));
  // Client::FromJson runs its own diagnosis check on the nested object. Without "client" the
  // pointer stays empty.
  if (body.has_field("client")) c.client = Client::FromJson(body.at("client"));
  return clash;
}

}  // namespace KumuloClientLib
