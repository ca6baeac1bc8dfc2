/*
 * Registers and fetches client records. Each call keeps an OpStatusScope open for the client
 * operation while it runs, builds its request from ServiceUrls, and sends it through ImplBase
 * inside RunLoggingFailure. The answer body is parsed by Client::FromJson, and the record then
 * passes CheckedClient before it is returned.
 */
#include "cloud_client/ClientImpl.h"

#include "cloud_client/OpStatusScope.h"
#include "cloud_client/OperationSupport.h"
#include "cloud_client/ServiceUrls.h"

namespace KumuloClientLib {

namespace {
// Code of the exception thrown for a 429 answer to registration.
constexpr int32_t kDailyLimitCode = 20026;
constexpr int32_t kLocalFailureCode = 20011;

// A client record whose id could not be sent back in the "Kumulo-ClientId" header is refused
// before anybody keeps it.
std::unique_ptr<Client> CheckedClient(std::unique_ptr<Client> client, const char* operation) {
  // The id is later sent as the "Kumulo-ClientId" header, where ImplBase would refuse it on every
  // request, so it is refused here at once.
  if (!IsSafeHeaderValue(client->uuid)) {
    throw DiagnosesException(std::string(operation) +
                                 ", the service sent a client id holding a line break or NUL "
                                 "character",
                             kLocalFailureCode);
  }
  return client;
}
}  // namespace

std::unique_ptr<Client> ClientImpl::CreateClient(const Client& client) {
  OpStatusScope scope(OperationClient, GetOpStatusHandler());
  web::http::http_request request =
      MakeRequest(web::http::methods::POST, ServiceUrls::Instance().ClientsPath());
  const web::json::value body = Client::ToJson(client);
  // 429 is accepted so that the answer returns here: as a failed status, MayRetry would let
  // GetResponse repeat the request up to three more times with growing waits.
  const std::vector<int32_t> accepted{201, 429};
  return RunLoggingFailure("ClientImpl::CreateClient", [&] {
    // The one request of the client that carries no "Kumulo-ClientId".
    Answer response = GetResponse(request, body, accepted);
    if (response.status_code() == 429) {
      throw DiagnosesException("ClientImpl::CreateClient, max daily limit reached.",
                               kDailyLimitCode);
    }
    return CheckedClient(Client::FromJson(ReadJsonBody(response)), "ClientImpl::CreateClient");
  });
}

std::unique_ptr<Client> ClientImpl::GetClient(const std::string& clientId) {
  OpStatusScope scope(OperationClient, GetOpStatusHandler());
  web::http::http_request request =
      MakeRequest(web::http::methods::GET, ServiceUrls::Instance().ClientPath(clientId));
  return RunLoggingFailure("ClientImpl::GetClient", [&] {
    // No body (nullopt); the header carries the caller's id, not the one in the answer.
    Answer response = GetResponseWithClientId(request, clientId, std::nullopt, {200});
    // A fetched record is checked as well, since its id may differ from the one asked for.
    return CheckedClient(Client::FromJson(ReadJsonBody(response)), "ClientImpl::GetClient");
  });
}

}  // namespace KumuloClientLib
