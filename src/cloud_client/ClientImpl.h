#pragma once

#include <memory>
#include <string>

#include "cloud_client/Client.h"
#include "cloud_client/ImplBase.h"

namespace KumuloClientLib {

// The clients resource ("/api/quorum/clients") on the service base URL. Stateless beyond
// ImplBase; safe to call from several threads at once. Each call reports operation kind 14 to
// the calling thread's status handler.
class ClientImpl : public ImplBase {
 public:
  using ImplBase::ImplBase;

  // Registers this machine: POST "/api/quorum/clients" without "Kumulo-ClientId", body
  // Client::ToJson(client). Returns the created record (201). Throws DiagnosesException for
  // every failure, including 429 (code 20026, "max daily limit reached") and a diagnosis body;
  // each is logged "ClientImpl::CreateClient, Error: %s" first. Never returns null.
  std::unique_ptr<Client> CreateClient(const Client& client);

  // GET "/api/quorum/clients/<clientId>" with "Kumulo-ClientId: <clientId>"; accepts 200.
  // Throws DiagnosesException (logged "ClientImpl::GetClient, Error: %s"). Never returns null.
  std::unique_ptr<Client> GetClient(const std::string& clientId);
};

}  // namespace KumuloClientLib
