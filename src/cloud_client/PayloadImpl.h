#pragma once

#include <memory>
#include <string>

#include "cloud_client/ImplBase.h"
#include "cloud_client/Payload.h"

namespace KumuloClientLib {

// The verb feed of a dataset on the service base URL. Stateless beyond ImplBase; callers hold
// the dataset facade's lock. Failures are DiagnosesException, logged
// "PayloadImpl::<Operation>, Error: %s" and thrown on.
class PayloadImpl : public ImplBase {
 public:
  using ImplBase::ImplBase;

  // POST ".../verbs/$service/get" with PayloadGetBody; kind 9; accepts 200, 201, 202 alike.
  // Returns the payload, or null when it holds no instruction (the end of the feed).
  std::unique_ptr<Payload> GetVerbPayload(const std::string& datasetId, const std::string& clientId,
                                          const std::string& syncState, const std::string& lockId);

  // POST ".../verbs/$service/processed" with PayloadProcessedBody; reports no operation kind.
  // True for 200 or 204, false for 403; the body is never read. Still sent, in one short attempt,
  // once a stop of the service is asked for (ImplBase::AfterStop::kOneShortAttempt).
  bool GetPayloadStatus(const std::string& datasetId, const std::string& clientId,
                        const std::string& syncState, const std::string& lockId);
};

}  // namespace KumuloClientLib
