/*
 * Fetches one dataset record from the management area: an OpStatusScope reports the get-dataset
 * operation while the GET is sent through ImplBase with the caller's client id, and the body is
 * parsed by Dataset::FromJson inside RunLoggingFailure.
 */
#include "cloud_client/DatasetImpl.h"

#include "cloud_client/OpStatusScope.h"
#include "cloud_client/OperationSupport.h"
#include "cloud_client/ServiceUrls.h"

namespace KumuloClientLib {

std::unique_ptr<Dataset> DatasetImpl::GetDataset(const std::string& datasetId,
                                                 const std::string& clientId) {
  OpStatusScope scope(OperationGetDataset, GetOpStatusHandler());
  web::http::http_request request = MakeRequest(
      web::http::methods::GET, ServiceUrls::Instance().DatasetManagementPath(datasetId));
  return RunLoggingFailure("DatasetImpl::GetDataset", [&] {
    Answer response = GetResponseWithClientId(request, clientId, std::nullopt, {200});
    return Dataset::FromJson(ReadJsonBody(response));
  });
}

}  // namespace KumuloClientLib
