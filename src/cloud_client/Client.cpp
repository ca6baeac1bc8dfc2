/*
 * Converts a client record between the service's JSON answer and the client-creation body.
 * FromJson checks the body for a server diagnosis, then fills each member through a field reader
 * with a member setter; ToJson writes only the members a caller may set.
 */
#include "cloud_client/Client.h"

#include "cloud_client/Diagnoses.h"
#include "cloud_client/JsonFields.h"

namespace KumuloClientLib {

std::unique_ptr<Client> Client::FromJson(const web::json::value& body) {
  // The check runs first, so a diagnosis body throws the server's message before any wrong-kind
  // member could throw a JSON error instead.
  CheckDiagnoses(body);
  auto client = std::make_unique<Client>();
  ReadStringField(body, "$uuid", *client, SetField(&Client::uuid));
  ReadStringField(body, "$title", *client, SetField(&Client::title));
  ReadIntField(body, "priorityLevel", *client, SetField(&Client::priorityLevel));
  ReadStringField(body, "created", *client, SetField(&Client::created));
  ReadStringField(body, "updated", *client, SetField(&Client::updated));
  ReadStringField(body, "operation", *client, SetField(&Client::operation));
  ReadStringMapField(body, "$properties", *client, SetField(&Client::properties));
  return client;
}

web::json::value Client::ToJson(const Client& client) {
  web::json::value body;
  AddStringMember(body, "$title", client.title);
  // The priority level is always written, even when it is the initial 0.
  AddMember(body, "priorityLevel", web::json::value::number(client.priorityLevel));
  if (!client.properties.empty())
    AddMember(body, "$properties", StringMapToJson(client.properties));
  return body;
}

}  // namespace KumuloClientLib
