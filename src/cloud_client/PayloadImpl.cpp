#include "cloud_client/PayloadImpl.h"

#include "cloud_client/OpStatusScope.h"
#include "cloud_client/OperationSupport.h"
#include "cloud_client/ServiceUrls.h"

namespace KumuloClientLib {

std::unique_ptr<Payload> PayloadImpl::GetVerbPayload(const std::string& datasetId,
                                                     const std::string& clientId,
                                                     const std::string& syncState,
                                                     const std::string& lockId) {
  OpStatusScope status(OperationGetVerbPayload, GetOpStatusHandler());
  const ServiceUrls& urls = ServiceUrls::Instance();
  web::http::http_request request =
      MakeRequest(web::http::methods::POST, urls.GetVerbsPath(urls.DatasetPath(datasetId)));
  const web::json::value body = PayloadGetBody(syncState, lockId);
  const std::vector<int32_t> accepted{200, 201, 202};
  return RunLoggingFailure("PayloadImpl::GetVerbPayload", [&] {
    Answer response = GetResponseWithClientId(request, clientId, body, accepted);
    // Each copy of the page goes as soon as the next one is made: the bytes before the values are
    // built, the text before the verbs are read.
    std::string text = ReadBodyText(response);
    const bool holdsComment = response.holdsComment;
    response = Answer();
    web::json::value json = ParseAnswerJson(text, holdsComment);
    text = std::string();
    std::unique_ptr<Payload> payload = Payload::FromJson(std::move(json));
    if (payload->instructions.empty()) payload.reset();  // the end of the feed
    return payload;
  });
}

bool PayloadImpl::GetPayloadStatus(const std::string& datasetId, const std::string& clientId,
                                   const std::string& syncState, const std::string& lockId) {
  // Reports nothing to the handler: a plain scope, no operation kind.
  UtilsLib::OpStatusScope status(GetOpStatusHandler());
  const ServiceUrls& urls = ServiceUrls::Instance();
  web::http::http_request request =
      MakeRequest(web::http::methods::POST, urls.ProcessedVerbsPath(urls.DatasetPath(datasetId)));
  const web::json::value body = PayloadProcessedBody(syncState, lockId);
  const std::vector<int32_t> accepted{200, 204, 403};
  return RunLoggingFailure("PayloadImpl::GetPayloadStatus", [&] {
    // A payload already stored is reported even while the service stops.
    const web::http::http_response response =
        GetResponseWithClientId(request, clientId, body, accepted, AfterStop::kOneShortAttempt);
    return response.status_code() != 403;  // 200 or 204; the body is never read
  });
}

}  // namespace KumuloClientLib
