#include "cloud_client/LockClash.h"

#include "cloud_client/Diagnoses.h"
#include "cloud_client/JsonFields.h"

namespace KumuloClientLib {

std::unique_ptr<LockClash> LockClash::FromJson(const web::json::value& body) {
  CheckDiagnoses(body);
  auto clash = std::make_unique<LockClash>();
  LockClash& c = *clash;
  ReadStringField(body, U("$uuid"), c, SetField(&LockClash::uuid));
  ReadStringField(body, U("userId"), c, SetField(&LockClash::userId));
  ReadStringField(body, U("clientTitle"), c, SetField(&LockClash::clientTitle));
  ReadBoolField(body, U("hasExpired"), c, SetField(&LockClash::hasExpired));
  ReadIntField(body, U("retryInterval"), c, SetField(&LockClash::retryInterval));
  if (body.has_field(U("client"))) c.client = Client::FromJson(body.at(U("client")));
  return clash;
}

}  // namespace KumuloClientLib
