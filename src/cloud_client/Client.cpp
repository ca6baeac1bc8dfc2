#include "cloud_client/Client.h"

#include "cloud_client/Diagnoses.h"
#include "cloud_client/JsonFields.h"

namespace KumuloClientLib {

std::unique_ptr<Client> Client::FromJson(const web::json::value& body) {
  CheckDiagnoses(body);
  auto client = std::make_unique<Client>();
  ReadStringField(body, U("$uuid"), *client, SetField(&Client::uuid));
  ReadStringField(body, U("$title"), *client, SetField(&Client::title));
  ReadIntField(body, U("priorityLevel"), *client, SetField(&Client::priorityLevel));
  ReadStringField(body, U("created"), *client, SetField(&Client::created));
  ReadStringField(body, U("updated"), *client, SetField(&Client::updated));
  ReadStringField(body, U("operation"), *client, SetField(&Client::operation));
  ReadStringMapField(body, U("$properties"), *client, SetField(&Client::properties));
  return client;
}

web::json::value Client::ToJson(const Client& client) {
  web::json::value body;
  AddStringMember(body, "$title", client.title);
  AddMember(body, "priorityLevel", web::json::value::number(client.priorityLevel));
  if (!client.properties.empty()) AddMember(body, "$properties", StringMapToJson(client.properties));
  return body;
}

}  // namespace KumuloClientLib
