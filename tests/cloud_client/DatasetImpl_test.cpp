// The dataset operation over real HTTPS against the fake cloud.
#include "OperationFixture.h"

#include "cloud_client/Dataset.h"
#include "cloud_client/DatasetImpl.h"
#include "cloud_client/DiagnosesException.h"

namespace KumuloClientLib {
namespace {

using DatasetImplTest = OperationTest;

// The dataset is read from the admin hub path, not the quorum API, with the client id in the
// header. A kumuloConfig value stored as the string "25" comes back as the number 25.
TEST_F(DatasetImplTest, GetDatasetUsesTheManagementUrlAndTheClientId) {
  cloud_->SetState(std::string(R"({"datasets":{")") + kDatasetId + R"(":{"$title":"Company",
      "application":"Ledger","scopes":["/$verb"],"children":[{"root":"r"}],
      "$properties":{"region":"eu","kumuloConfig":{"pageSize":"25"}}}}})");
  const auto dataset = Impl().GetDatasetImpl().GetDataset(kDatasetId, kClientId);

  ASSERT_NE(nullptr, dataset);
  EXPECT_EQ(kDatasetId, dataset->uuid);
  EXPECT_EQ("Company", dataset->title);
  EXPECT_EQ("Ledger", dataset->application);
  EXPECT_EQ(std::vector<std::string>{"/$verb"}, dataset->scopes);
  ASSERT_EQ(1u, dataset->children.size());
  EXPECT_EQ(25, dataset->kumuloConfig.at("pageSize"));

  const auto request = OnlyRequest();
  EXPECT_EQ("GET", request.method);
  EXPECT_EQ(std::string("/ahapi/api/adminHub/datasets/") + kDatasetId, request.path);
  EXPECT_EQ(kClientId, request.Header("Kumulo-ClientId"));
  EXPECT_EQ((std::vector<std::string>{"SetOperation 13", "SetProgress 0"}), StatusCalls());
  EXPECT_FALSE(log_.Contains("DatasetImpl::"));
}

// An unknown dataset id gets the fake cloud's 404, which maps to 20014. A 200 that carries a
// diagnosis fails as well, with 20011 and the diagnosis message logged after an escaped CR, LF and
// tab.
TEST_F(DatasetImplTest, FailuresAreLoggedAndPassedOn) {
  try {
    service_->GetDataset("missing", kClientId);
    FAIL() << "no exception";
  } catch (const DiagnosesException& e) {
    EXPECT_EQ(404, e.GetHttpStatus());
    EXPECT_EQ(20014, e.GetErrorCode());  // "DatasetNotFound"
  }
  EXPECT_TRUE(log_.Contains("DatasetImpl::GetDataset, Error: Invalid HttpStatus=404"));

  Script("GET", "/datasets/", 200, R"({"$uuid":"d","$diagnoses":[{"$message":"archived"}]})");
  EXPECT_THROW(service_->GetDataset("d", kClientId), DiagnosesException);
  EXPECT_TRUE(
      log_.Contains("DatasetImpl::GetDataset, Error: Web Exception=20011\\r\\n\\tarchived"));
}

}  // namespace
}  // namespace KumuloClientLib
