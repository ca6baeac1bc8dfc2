#pragma once

#include <memory>
#include <string>

#include "cloud_client/Dataset.h"
#include "cloud_client/ImplBase.h"

namespace KumuloClientLib {

// The datasets resource of the management area; built on the management HTTP client. Stateless
// beyond ImplBase. Reports operation kind 13.
class DatasetImpl : public ImplBase {
 public:
  using ImplBase::ImplBase;

  // GET "/api/adminHub/datasets/<datasetId>" with "Kumulo-ClientId: <clientId>"; accepts 200.
  // Throws DiagnosesException (logged "DatasetImpl::GetDataset, Error: %s"). Never null.
  std::unique_ptr<Dataset> GetDataset(const std::string& datasetId, const std::string& clientId);
};

}  // namespace KumuloClientLib
