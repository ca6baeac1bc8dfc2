// The client operations over real HTTPS against the fake cloud.
#include "OperationFixture.h"

#include "cloud_client/Client.h"
#include "cloud_client/ClientImpl.h"
#include "cloud_client/DiagnosesException.h"

namespace KumuloClientLib {
namespace {

using ClientImplTest = OperationTest;

// CreateClient sends only the title and the priority level. The uuid set on the input is neither
// sent nor kept, so the returned client carries the identifier the fake cloud assigned, and its
// operation is "create".
TEST_F(ClientImplTest, CreateClientRegistersWithoutAClientId) {
  Client machine;
  machine.uuid = "ignored";
  machine.title = "HOST1";
  machine.priorityLevel = 4;
  const std::unique_ptr<Client> created = Impl().GetClientImpl().CreateClient(machine);

  ASSERT_NE(nullptr, created);
  EXPECT_FALSE(created->uuid.empty());
  EXPECT_NE("ignored", created->uuid);
  EXPECT_EQ("HOST1", created->title);
  EXPECT_EQ(4, created->priorityLevel);
  EXPECT_EQ("create", created->operation);

  const auto request = OnlyRequest();
  EXPECT_EQ("POST", request.method);
  EXPECT_EQ("/api/quorum/clients", request.path);
  // No Kumulo-ClientId header goes out, because the machine has no client id yet. A successful
  // call makes the two status calls shown and logs nothing under ClientImpl::.
  EXPECT_EQ(0, request.HeaderCount("Kumulo-ClientId"));
  EXPECT_EQ(R"({"$title":"HOST1","priorityLevel":4})", request.body);
  EXPECT_EQ((std::vector<std::string>{"SetOperation 14", "SetProgress 0"}), StatusCalls());
  EXPECT_FALSE(log_.Contains("ClientImpl::"));

  // The service keeps it: a fetch finds it under the new identifier.
  EXPECT_EQ("HOST1", service_->GetClient(created->uuid)->title);
}

// A client id from the service that could not be sent back in a header (CR, LF or NUL) is refused
// by the operation that read it, before any caller keeps it; the failure is logged.
TEST_F(ClientImplTest, AClientIdWithALineBreakOrNulFromTheServiceIsRefused) {
  // Each suffix is JSON-escaped text, so once parsed the uuid holds a real CR, LF or NUL followed
  // by what would be a header line. Both CreateClient and GetClient must refuse it.
  for (const std::string escaped : {"\\r\\nX-Injected: yes", "\\nX-Injected: yes",
                                    "\\rX-Injected: yes", "\\u0000X-Injected: yes"}) {
    SCOPED_TRACE(escaped);
    // Each pass starts from an empty script and request list, so the count of two requests below
    // belongs to this pass alone.
    cloud_->Reset();
    // The escape sits inside the "$uuid" string. For example, the first pass parses to "c-1", then
    // CR LF, then "X-Injected: yes".
    const std::string body = R"({"$uuid": "c-1)" + escaped + R"(", "$title": "HOST1"})";
    Script("POST", "^/api/quorum/clients$", 201, body);
    Script("GET", "^/api/quorum/clients/c-1$", 200, body);
    // This capture is local to the pass, so a log line from an earlier pass cannot satisfy the
    // Contains checks.
    TestSupport::LogCapture log;
    Client machine;
    machine.title = "HOST1";
    EXPECT_THROW(Impl().GetClientImpl().CreateClient(machine), DiagnosesException);
    EXPECT_THROW(Impl().GetClientImpl().GetClient("c-1"), DiagnosesException);
    EXPECT_TRUE(log.Contains("ClientImpl::CreateClient, Error: Web Exception=20011"));
    EXPECT_TRUE(log.Contains("ClientImpl::GetClient, Error: Web Exception=20011"));
    EXPECT_EQ(2u, Requests().size()) << "each answer is read once, not retried";
  }
}

// Properties given as os and then machine come out sorted, machine first, after $title and
// priorityLevel (0 when unset). The returned client keeps the same pairs.
TEST_F(ClientImplTest, CreateClientSendsPropertiesThirdInKeyOrder) {
  Client machine;
  machine.title = "H";
  machine.properties = {{"os", "linux"}, {"machine", "H"}};
  const auto created = service_->CreateClient(machine);
  EXPECT_EQ(R"({"$title":"H","priorityLevel":0,"$properties":{"machine":"H","os":"linux"}})",
            OnlyRequest().body);
  EXPECT_EQ((std::map<std::string, std::string>{{"machine", "H"}, {"os", "linux"}}),
            created->properties);
}

// The fake cloud's client_daily_limit state makes CreateClient fail with connection code 20026, no
// HTTP status and error code 20000. Exactly one request is made and the clock never sleeps, so
// nothing is retried.
TEST_F(ClientImplTest, DailyLimitIsAFailureWithoutRetry) {
  cloud_->SetState(R"({"client_daily_limit":true})");
  Client machine;
  machine.title = "HOST1";
  try {
    Impl().GetClientImpl().CreateClient(machine);
    FAIL() << "no exception";
  } catch (const DiagnosesException& e) {
    EXPECT_EQ("Web Exception=20026\r\n\tClientImpl::CreateClient, max daily limit reached.",
              std::string(e.what()));
    EXPECT_EQ(20026, e.GetConnectionCode());
    EXPECT_EQ(0, e.GetHttpStatus());
    EXPECT_EQ(20000, e.GetErrorCode());
  }
  EXPECT_EQ(1u, Requests().size());
  EXPECT_TRUE(clock_->Sleeps().empty());
  // The logged copy of the message shows the CR, LF and tab escaped as \r\n\t.
  EXPECT_TRUE(log_.Contains("DiagnosesException: Web Exception=20026"));
  EXPECT_TRUE(log_.Contains(
      "ClientImpl::CreateClient, Error: Web Exception=20026\\r\\n\\tClientImpl::CreateClient, max "
      "daily limit reached."));
}

// Unlike CreateClient, GetClient puts the id both at the end of the path and in exactly one
// Kumulo-ClientId header.
TEST_F(ClientImplTest, GetClientSendsTheIdentifierInPathAndHeader) {
  SeedClientAndDataset();
  const auto client = Impl().GetClientImpl().GetClient(kClientId);
  EXPECT_EQ(kClientId, client->uuid);
  EXPECT_EQ("Desk 1", client->title);
  EXPECT_EQ(2, client->priorityLevel);

  const auto request = OnlyRequest();
  EXPECT_EQ("GET", request.method);
  EXPECT_EQ(std::string("/api/quorum/clients/") + kClientId, request.path);
  EXPECT_EQ(kClientId, request.Header("Kumulo-ClientId"));
  EXPECT_EQ(1, request.HeaderCount("Kumulo-ClientId"));
  EXPECT_EQ((std::vector<std::string>{"SetOperation 14", "SetProgress 0"}), StatusCalls());
}

// The first case leaves the fake cloud unscripted, so it gives its own 404 for the unknown id,
// which maps to 20025. The second case scripts a 200 whose body still has a $diagnoses entry; that
// is a failure with 20011 and the diagnosis message appended.
TEST_F(ClientImplTest, FailuresAreLoggedAndPassedOn) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    int httpStatus;  // of the exception
    int errorCode;
    const char* logged;  // after "ClientImpl::GetClient, Error: ", control characters escaped
  } const cases[] = {
      {"unknown client", 0, "", 404, 20025, "Invalid HttpStatus=404"},
      {"diagnosis under 200", 200, R"({"$uuid":"x","$diagnoses":[{"$message":"suspended"}]})", 0,
       20000, "Web Exception=20011\\r\\n\\tsuspended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::LogCapture log;
    // A status of 0 in a case means that no answer is scripted.
    if (c.status) Script("GET", "/clients/", c.status, c.body);
    try {
      service_->GetClient("unknown");
      ADD_FAILURE() << "no exception";
    } catch (const DiagnosesException& e) {
      EXPECT_EQ(c.httpStatus, e.GetHttpStatus());
      EXPECT_EQ(c.errorCode, e.GetErrorCode());
    }
    EXPECT_TRUE(log.Contains(std::string("ClientImpl::GetClient, Error: ") + c.logged));
  }
}

// A 200 whose body is not JSON fails with the JSON library's parse error rather than
// DiagnosesException, and ClientImpl logs no error line for it.
TEST_F(ClientImplTest, ABodyThatIsNotJsonPassesUnlogged) {
  Script("GET", "/clients/", 200, "this is not json");
  try {
    service_->GetClient("c");
    ADD_FAILURE() << "no exception";
  } catch (const DiagnosesException&) {
    ADD_FAILURE() << "not a service failure";
  } catch (const std::exception&) {
    // the JSON/HTTP library's own error, passed on unchanged
  }
  EXPECT_FALSE(log_.Contains("ClientImpl::GetClient, Error"));
}

}  // namespace
}  // namespace KumuloClientLib
