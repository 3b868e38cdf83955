// A whole exchange as in the practice: the HIN Client (simulated) names its proxy (tinyproxy),
// and every call to the trust center (simulated) goes through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dropvault_client.h"
#include "hin_client.h"
#include "http_client.h"
#include "http_test_support.h"
#include "sim_peer.h"
#include "trust_center_peer.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::ScopedEnv;
using velnor::zelvik::DropvaultClient;
using velnor::zelvik::HinClient;

// An invoice with bytes that XML-RPC text would have to escape, and a size well beyond one read.
std::string SampleInvoice() {
    std::string text = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<invoice patient=\"M\xfcller & S\xf6hne\">\r\n";
    for (int i = 0; i < 4000; ++i) text += "  <line n=\"" + std::to_string(i) + "\">&lt;\xe9\xe0\x80\xff\t]]></line>\r\n";
    return text + "</invoice>\r\n";
}

TEST(DropvaultEndToEnd, SessionUploadAndResponsesThroughTheHinProxy) {
    // The proxy variables are cleared for the test's lifetime, so the calls can only pass a proxy
    // through the host and port the HIN client names.
    ScopedEnv noProxy("no_proxy", std::nullopt);
    ScopedEnv httpProxy("http_proxy", std::nullopt);
    ScopedEnv httpProxyUpper("HTTP_PROXY", std::nullopt);
    // The HIN Client runs already: its start command is never used.
    ScopedEnv hinInfo("HIN_CLIENT_INFO", "/bin/false");
    // This is set on the class rather than an instance, so it covers every HttpClient here,
    // including the proxied download client at the end.
    velnor::zelvik::HttpClient::SetTimeout(20);

    testsupport::TempDir downloads;
    testsupport::WriteFileBytes(downloads / "zelvik.xml", "<config version=\"7\"/>\n");
    testsupport::WriteFileBytes(downloads / "answer.xml", "<response id=\"4711\">\xc3\xa9</response>");
    // The download root serves the two files just written, and 4711.xml is the one canned response
    // that the enum and read calls below will find.
    dvtest::TrustCenterSim center({"--download-root", downloads.path(), "--response",
                                   "4711.xml=" + (downloads / "answer.xml")});
    dvtest::ViaTinyproxy proxy;
    // The HIN simulator reports tinyproxy's port as its HTTP port, which is how the HIN client
    // comes to name tinyproxy as the proxy.
    hintest::SimServer hin({"--no-proxy", "--http-port", std::to_string(proxy.port()), "--active", "alice",
                            "--authenticated"});

    velnor::zelvik::HinClientTiming timing;
    timing.apiPort = static_cast<uint16_t>(hin.port());
    auto security = std::make_shared<HinClient>(timing);
    DropvaultClient client(security, center.Url("/zelvik/rpc"));
    EXPECT_EQ(hin.Count("GET /clientapi/status"), 2);  // finding it, then the proxy port

    // Opening a session is logged as session.new with the two names plus "Dropvault"; the session
    // id it returns is what close sends later.
    ASSERT_TRUE(client.Connect("zelvik", "dorvan"));
    auto minimum = client.QueryMinVersion();
    ASSERT_NE(minimum, nullptr);
    EXPECT_EQ(minimum->minVer, "3.0.0");
    // The call log expects platform "win32", "i386" and the language upper-cased to "DE", so the
    // client adds the first two and upper-cases "de".
    auto newest = client.QueryNewVersion("4.1.0.12", "de");
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->currentVersion, "4.2.0");

    const std::string invoice = SampleInvoice();
    // The invoice must come back from the simulator's store as document 1, byte for byte, despite
    // its raw high bytes and its "]]>" sequences.
    auto messages = client.Write(invoice);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]->message, "document accepted");
    EXPECT_FALSE(client.HasWriteError());
    EXPECT_EQ(center.StoredDocument(1), invoice);

    // A bare "*" goes out as replyvault.enum with two parameters, while "47*" on the next line
    // goes as enum2 with the pattern as a third.
    EXPECT_THAT(*client.EnumResponses("zelvik", "dorvan", "*"), ElementsAre("4711.xml"));
    EXPECT_THAT(*client.EnumResponses("zelvik", "dorvan", "47*"), ElementsAre("4711.xml"));
    // Reading with false leaves the response listed; reading with true makes it vanish from the
    // next enum.
    EXPECT_EQ(client.ReadResponse("zelvik", "dorvan", "4711.xml", false), "<response id=\"4711\">\xc3\xa9</response>");
    EXPECT_EQ(client.ReadResponse("zelvik", "dorvan", "4711.xml", true), "<response id=\"4711\">\xc3\xa9</response>");
    EXPECT_TRUE(client.EnumResponses("zelvik", "dorvan", "*")->empty());  // acknowledged
    client.Close();
    EXPECT_FALSE(client.IsConnected());

    const std::string calls = center.Calls();
    // The session id is taken from the call log itself, then used to build the expected close
    // parameters and the write parameters.
    const std::string session = dvtest::SessionOf(calls);
    ASSERT_FALSE(session.empty());
    const std::string base64 = R"({"$base64": ")";
    EXPECT_EQ(center.Check(R"([
        {"method": "zelvik.session.new", "path": "/zelvik/rpc", "params": ["zelvik", "dorvan", "Dropvault"]},
        {"method": "zelvik.queryminversion", "path": "/zelvik/rpc", "params": []},
        {"method": "zelvik.querynewversion2", "path": "/zelvik/rpc", "params": ["win32", "i386", "4.1.0.12", "DE"]},
        {"method": "zelvik.dropvault.write2", "path": "/dropvault/write"},
        {"method": "zelvik.replyvault.enum", "path": "/replyvault/read", "params": ["zelvik", "dorvan"]},
        {"method": "zelvik.replyvault.enum2", "path": "/replyvault/read", "params": ["zelvik", "dorvan", "47*"]},
        {"method": "zelvik.replyvault.read", "path": "/replyvault/read", "params": ["zelvik", "dorvan", "4711.xml", false]},
        {"method": "zelvik.replyvault.read", "path": "/replyvault/read", "params": ["zelvik", "dorvan", "4711.xml", true]},
        {"method": "zelvik.replyvault.enum", "path": "/replyvault/read"},
        {"method": "zelvik.session.close", "path": "/zelvik/rpc", "params": [")" + session + R"("]}
    ])"),
              "ok");
    // The write2 entry in the check lists no params; here its parameters are shown to start with
    // the session id followed by a base64-wrapped object holding the invoice.
    EXPECT_THAT(calls, HasSubstr("\"params\": [\"" + session + "\", " + base64));
    // Every call passed the proxy, none went past it.
    std::size_t callCount = 0, viaCount = 0;
    // Each logged call carries one "method" key, so 10 matches the ten entries checked above.
    for (std::size_t p = calls.find("\"method\""); p != std::string::npos; p = calls.find("\"method\"", p + 1)) ++callCount;
    for (std::size_t p = calls.find("\"via\": \"1.0 hinproxy"); p != std::string::npos;
         p = calls.find("\"via\": \"1.0 hinproxy", p + 1))
        ++viaCount;
    EXPECT_EQ(callCount, 10u);
    // tinyproxy adds a Via header under the name "hinproxy" from its config, so every call
    // carrying it shows that all ten went through the proxy.
    EXPECT_EQ(viaCount, 10u);

    // The same simulator serves the configuration downloads, through the same proxy.
    velnor::zelvik::HttpClient download(security->GetProxyHost(), security->GetProxyPort());
    // The download root answers 200 for a file written there and 404 for a name it lacks.
    EXPECT_EQ(download.Get(center.Url("/zelvik.xml")), 200);
    EXPECT_EQ(download.GetBody(), "<config version=\"7\"/>\n");
    EXPECT_EQ(download.Get(center.Url("/missing.xml")), 404);
}

}  // namespace
