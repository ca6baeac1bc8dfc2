/*
 * Turns a lock answer body into a Lock, and builds the lock-acquire request body. FromJson checks
 * for a server diagnosis first, then copies the typed fields through the shared JSON field
 * readers. It reads "releaseLock" on its own so that its mixed kinds never fail the read.
 */
#include "cloud_client/Lock.h"

#include "cloud_client/Diagnoses.h"
#include "cloud_client/JsonFields.h"

namespace KumuloClientLib {

std::unique_ptr<Lock> Lock::FromJson(const web::json::value& body) {
  // The diagnosis check runs before any field is read, so a body carrying a server diagnosis
  // throws DiagnosesException rather than a type error.
  CheckDiagnoses(body);
  auto lock = std::make_unique<Lock>();
  ReadStringField(body, "$uuid", *lock, SetField(&Lock::uuid));
  ReadStringField(body, "scope", *lock, SetField(&Lock::scope));
  ReadStringField(body, "expiry", *lock, SetField(&Lock::expiry));
  ReadIntField(body, "heartbeatInterval", *lock, SetField(&Lock::heartbeatInterval));

  // The service sends "releaseLock" as a boolean or as a text; nothing about it fails the read.
  try {
    const web::json::value& release = body.at("releaseLock");  // throws when absent
    if (release.is_boolean()) {
      ReadBoolField(body, "releaseLock", *lock, SetField(&Lock::releaseLock));
    } else if (release.is_string()) {
      ReadStringField(body, "releaseLock", *lock,
                      [](Lock& l, std::string v) { l.releaseLock = ReleaseLockFromText(v); });
    }
  } catch (const web::json::json_exception&) {
    // Reached only when "releaseLock" is absent. A member of another kind (null, number, object)
    // skips both branches above and keeps the default false.
    lock->releaseLock = false;
  }
  return lock;
}

web::json::value LockAcquireBody(const std::string& scope, const std::string& syncState,
                                 bool ignoreExpired) {
  web::json::value body;
  AddStringMember(body, "scope", scope);
  AddStringMember(body, "$syncState", syncState);
  AddMember(body, "ignoreExpired", web::json::value::boolean(ignoreExpired));
  return body;
}

// The comparison is exact, so "None" or "" give true.
bool ReleaseLockFromText(const std::string& text) { return text != "none"; }

}  // namespace KumuloClientLib
