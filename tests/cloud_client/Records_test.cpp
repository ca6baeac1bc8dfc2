#include <gtest/gtest.h>

#include "cloud_client/Client.h"
#include "cloud_client/Dataset.h"
#include "cloud_client/DiagnosesException.h"
#include "cloud_client/JsonFields.h"
#include "cloud_client/Lock.h"
#include "cloud_client/LockClash.h"

using namespace KumuloClientLib;
using web::json::json_exception;
using web::json::value;

namespace {

value Parse(const char* text) { return value::parse(text); }

// ---- Client

TEST(ClientRecordTest, ReadsEveryField) {
  const auto client = Client::FromJson(Parse(R"({"$uuid":"c-1","$title":"Till \u00e9",
      "priorityLevel":3,"created":"2024-01-02","updated":"2024-01-03","operation":"create",
      "$properties":{"machine":"M1","n":4},"extra":[1]})"));
  EXPECT_EQ("c-1", client->uuid);
  EXPECT_EQ("Till \xC3\xA9", client->title);
  EXPECT_EQ(3, client->priorityLevel);
  EXPECT_EQ("2024-01-02", client->created);
  EXPECT_EQ("2024-01-03", client->updated);
  EXPECT_EQ("create", client->operation);
  EXPECT_EQ((StringMap{{"machine", "M1"}}), client->properties);
}

TEST(ClientRecordTest, MissingAndNullMembersKeepTheInitialValues) {
  for (const char* body : {R"({})", R"({"$uuid":null,"$title":null,"priorityLevel":null,
      "created":null,"updated":null,"operation":null,"$properties":null})",
                           R"([])"}) {
    SCOPED_TRACE(body);
    const auto client = Client::FromJson(Parse(body));
    EXPECT_EQ("", client->uuid);
    EXPECT_EQ("", client->title);
    EXPECT_EQ(0, client->priorityLevel);
    EXPECT_EQ("", client->created);
    EXPECT_EQ("", client->updated);
    EXPECT_EQ("", client->operation);
    EXPECT_TRUE(client->properties.empty());
  }
}

TEST(ClientRecordTest, WrongKindsFailWithTheJsonError) {
  for (const char* body : {R"({"$title":5})", R"({"priorityLevel":"3"})", R"({"$uuid":true})",
                           R"({"$properties":["a"]})"}) {
    SCOPED_TRACE(body);
    EXPECT_THROW(Client::FromJson(Parse(body)), json_exception);
  }
}

TEST(ClientRecordTest, DiagnosisIsCheckedBeforeAnyField) {
  // Even a wrongly typed field is not reached: the diagnosis comes first.
  EXPECT_THROW(Client::FromJson(Parse(R"({"$uuid":"c","$title":5,
      "$diagnoses":[{"$message":"refused"}]})")),
               DiagnosesException);
}

TEST(ClientRecordTest, ToJsonWritesTitlePriorityAndOnlyNonEmptyProperties) {
  Client client;
  client.uuid = "never-sent";
  client.title = "Desk \xE9";
  client.priorityLevel = 7;
  client.created = client.updated = client.operation = "never-sent";
  EXPECT_EQ("{\"$title\":\"Desk \xEF\xBF\xA9\",\"priorityLevel\":7}",
            Client::ToJson(client).serialize());
  client.properties = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(R"({"$title":"Desk )"
            "\xEF\xBF\xA9"
            R"(","priorityLevel":7,"$properties":{"a":"1","b":"2"}})",
            Client::ToJson(client).serialize());
}

// ---- Dataset

TEST(DatasetRecordTest, ReadsEveryFieldChildrenAndConfiguration) {
  const auto dataset = Dataset::FromJson(Parse(R"({"$uuid":"d-1","application":"Ledger",
      "version":"70","$title":"Books","owner":"o@x","scopes":["/data","/$verb"],
      "created":"c","updated":"u",
      "children":[{"root":"r1","scopes":["s1"]},{"root":"r2"},"not an object"],
      "$properties":{"region":"eu","count":3,
                     "kumuloConfig":{"pageSize":50,"retries":"4","name":"x","on":true}}})"));
  EXPECT_EQ("d-1", dataset->uuid);
  EXPECT_EQ("Ledger", dataset->application);
  EXPECT_EQ("70", dataset->version);
  EXPECT_EQ("Books", dataset->title);
  EXPECT_EQ("o@x", dataset->owner);
  EXPECT_EQ((std::vector<std::string>{"/data", "/$verb"}), dataset->scopes);
  EXPECT_EQ("c", dataset->created);
  EXPECT_EQ("u", dataset->updated);
  ASSERT_EQ(3u, dataset->children.size());
  EXPECT_EQ("r1", dataset->children[0].root);
  EXPECT_EQ(std::vector<std::string>{"s1"}, dataset->children[0].scopes);
  EXPECT_EQ("r2", dataset->children[1].root);
  EXPECT_TRUE(dataset->children[1].scopes.empty());
  EXPECT_EQ("", dataset->children[2].root);  // a non-object element gives an empty child
  EXPECT_EQ((StringMap{{"region", "eu"}}), dataset->properties);
  EXPECT_EQ((IntMap{{"pageSize", 50}, {"retries", 4}, {"name", 0}}), dataset->kumuloConfig);
}

TEST(DatasetRecordTest, AbsentOrNullCollectionsReadAsEmpty) {
  for (const char* body :
       {R"({"$uuid":"d"})", R"({"$uuid":"d","$properties":null,"children":null,"scopes":null})",
        R"({"$uuid":"d","$properties":{"kumuloConfig":null},"children":[]})"}) {
    SCOPED_TRACE(body);
    const auto dataset = Dataset::FromJson(Parse(body));
    EXPECT_EQ("d", dataset->uuid);
    EXPECT_TRUE(dataset->properties.empty());
    EXPECT_TRUE(dataset->kumuloConfig.empty());
    EXPECT_TRUE(dataset->children.empty());
    EXPECT_TRUE(dataset->scopes.empty());
  }
}

TEST(DatasetRecordTest, WrongKindsFailWithTheJsonError) {
  for (const char* body :
       {R"({"children":{"root":"r"}})", R"({"children":"r"})", R"({"children":[{"root":1}]})",
        R"({"scopes":["a",2]})", R"({"$properties":"x"})",
        R"({"$properties":{"kumuloConfig":[1]}})", R"({"owner":{}})"}) {
    SCOPED_TRACE(body);
    EXPECT_THROW(Dataset::FromJson(Parse(body)), json_exception);
  }
  EXPECT_THROW(Dataset::FromJson(Parse(R"({"$diagnoses":[{"$message":"gone"}],"$uuid":"d"})")),
               DiagnosesException);
}

TEST(DatasetRecordTest, CopiesCarryChildrenAndMaps) {
  auto dataset = Dataset::FromJson(Parse(R"({"children":[{"root":"r"}],
      "$properties":{"a":"b","kumuloConfig":{"k":1}}})"));
  Dataset copy = *dataset;
  dataset.reset();
  ASSERT_EQ(1u, copy.children.size());
  EXPECT_EQ("r", copy.children[0].root);
  EXPECT_EQ("b", copy.properties.at("a"));
  EXPECT_EQ(1, copy.kumuloConfig.at("k"));
}

// ---- Lock

TEST(LockRecordTest, ReleaseLockNeverFailsTheRead) {
  struct Case {
    const char* releaseMember;  // "" = no member
    bool expected;
  } const cases[] = {
      {R"("releaseLock":true)", true},    {R"("releaseLock":false)", false},
      {R"("releaseLock":"none")", false}, {R"("releaseLock":"None")", true},
      {R"("releaseLock":"yes")", true},   {R"("releaseLock":"")", true},
      {R"("releaseLock":" none")", true}, {R"("releaseLock":1)", false},
      {R"("releaseLock":{})", false},     {R"("releaseLock":[true])", false},
      {R"("releaseLock":null)", false},   {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.releaseMember);
    std::string body = R"({"$uuid":"L1","scope":"/$verb","expiry":"soon","heartbeatInterval":1500)";
    if (*c.releaseMember) body += std::string(",") + c.releaseMember;
    body += "}";
    const auto lock = Lock::FromJson(value::parse(body));
    EXPECT_EQ(c.expected, lock->releaseLock);
    EXPECT_EQ("L1", lock->uuid);
    EXPECT_EQ("/$verb", lock->scope);
    EXPECT_EQ("soon", lock->expiry);
    EXPECT_EQ(1500, lock->heartbeatInterval);
  }
}

TEST(LockRecordTest, InitialValuesWrongKindsAndDiagnosis) {
  for (const char* body : {R"({})", R"({"heartbeatInterval":null})"}) {
    const auto lock = Lock::FromJson(Parse(body));
    EXPECT_EQ(0, lock->heartbeatInterval);
    EXPECT_FALSE(lock->releaseLock);
    EXPECT_EQ("", lock->uuid);
  }
  EXPECT_THROW(Lock::FromJson(Parse(R"({"heartbeatInterval":"30"})")), json_exception);
  EXPECT_THROW(Lock::FromJson(Parse(R"({"$uuid":1})")), json_exception);
  EXPECT_THROW(Lock::FromJson(Parse(R"({"$diagnoses":[{"$message":"m"}]})")), DiagnosesException);
}

TEST(LockRecordTest, AcquireBodyMembersInOrder) {
  EXPECT_EQ(R"({"scope":"/$verb","$syncState":"","ignoreExpired":false})",
            LockAcquireBody("/$verb", "", false).serialize());
  EXPECT_EQ(R"({"scope":"s","$syncState":"42","ignoreExpired":true})",
            LockAcquireBody("s", "42", true).serialize());
}

TEST(LockRecordTest, ReleaseLockFromText) {
  EXPECT_FALSE(ReleaseLockFromText("none"));
  for (const char* text : {"", "None", "NONE", "none ", "yes", "true", "false"}) {
    EXPECT_TRUE(ReleaseLockFromText(text)) << text;
  }
}

// ---- LockClash

TEST(LockClashRecordTest, ReadsTheClashAndItsHolder) {
  const auto clash = LockClash::FromJson(Parse(R"({"$uuid":"L9","userId":"u1",
      "clientTitle":"Front desk","hasExpired":true,"retryInterval":5000,
      "client":{"$uuid":"c2","$title":"Front desk","priorityLevel":2}})"));
  EXPECT_EQ("L9", clash->uuid);
  EXPECT_EQ("u1", clash->userId);
  EXPECT_EQ("Front desk", clash->clientTitle);
  EXPECT_TRUE(clash->hasExpired);
  EXPECT_EQ(5000, clash->retryInterval);
  ASSERT_NE(nullptr, clash->client);
  EXPECT_EQ("c2", clash->client->uuid);
  EXPECT_EQ(2, clash->client->priorityLevel);
}

TEST(LockClashRecordTest, ClientAndFlagEdges) {
  auto clash = LockClash::FromJson(Parse(R"({"$uuid":"L"})"));
  EXPECT_FALSE(clash->hasExpired);
  EXPECT_EQ(nullptr, clash->client);

  clash = LockClash::FromJson(Parse(R"({"client":{}})"));
  ASSERT_NE(nullptr, clash->client);
  EXPECT_EQ("", clash->client->title);
  EXPECT_EQ(0, clash->client->priorityLevel);

  EXPECT_THROW(LockClash::FromJson(Parse(R"({"hasExpired":null})")), json_exception);
  EXPECT_THROW(LockClash::FromJson(Parse(R"({"client":{"$title":4}})")), json_exception);
  EXPECT_THROW(LockClash::FromJson(Parse(R"({"client":{"$diagnoses":[{"$message":"m"}]}})")),
               DiagnosesException);
}

}  // namespace
