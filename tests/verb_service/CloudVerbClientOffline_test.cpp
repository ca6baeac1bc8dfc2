// Label: threaded
// The verb client's connect when the cloud service cannot be reached at all. Its own process: the
// service configuration (read once per process) points at a port where nothing listens.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "cloud_client/DiagnosesException.h"
#include "verb_service/VerbClientFixture.h"

namespace {

// A loopback port that was free a moment ago and has no listener.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class CloudVerbClientOfflineTest : public VerbClientTest::Fixture {
 protected:
  bool UsesFakeCloud() const override { return false; }
};

TEST_F(CloudVerbClientOfflineTest, NoConnectionReachesTheCallerAndLeavesTheGateOpen) {
  const std::string url = "https://127.0.0.1:" + std::to_string(ClosedPort());
  std::ofstream(home_.File("Oxlo.Kumulo.Service.config"))
      << "<kumuloConfig mode=\"offline\">\n  <servers>\n    <server name=\"offline\" url=\"" << url
      << "\" ahapi=\"" << url << "/ahapi\"/>\n  </servers>\n</kumuloConfig>\n";
  TestSupport::ScopedEnv systemDir("OX70SVC_SYSTEM_DIR", home_.path());
  AddDataset(VerbClientTest::kClientId, "abc");
  MakeClient();

  try {
    client_->SetCloudGuid(VerbClientTest::kDatasetGuid, VerbClientTest::kClientId);
    ADD_FAILURE() << "the failure must reach the caller";
  } catch (const KumuloClientLib::DiagnosesException& e) {
    EXPECT_EQ(12029, e.GetConnectionCode());
  }
  EXPECT_TRUE(log_.Contains("Kumulo, failed to connect to the internet " + dataPath_ +
                            " with connection error code 12029"));
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_TRUE(GateOpen()) << "the connect itself closes the gate only for an expired sign-in";
}

}  // namespace
