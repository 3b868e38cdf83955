// The proxy from the environment, read once per process: each case runs in a new process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_test_support.h"

using httptest::ChildProcess;
using httptest::PeerStep;
using httptest::ScriptedPeer;

namespace {

const char kOk[] = "HTTP/1.0 200 OK\r\n\r\nok";

// Runs the probe with only the given variables (plus PATH) and returns its output.
std::string RunProbe(const std::vector<std::string>& variables, const std::vector<std::string>& urls) {
    std::vector<std::string> env = variables;
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<std::string> argv = {HTTP_ENV_PROBE};
    argv.insert(argv.end(), urls.begin(), urls.end());
    ChildProcess probe(argv, env);
    std::string output = probe.ReadAll(30000);
    EXPECT_EQ(probe.Wait(30000), 0);
    return output;
}

std::string ProxyUrl(const ScriptedPeer& peer) { return "http://127.0.0.1:" + std::to_string(peer.port()) + "/"; }

TEST(EnvironmentProxy, FirstRequestUsesHttpProxyLaterOnesDoNot) {
    ScriptedPeer proxy({{kOk}});
    ScriptedPeer direct({{kOk}});
    EXPECT_EQ(RunProbe({"http_proxy=" + ProxyUrl(proxy)}, {"http://target.invalid/first", direct.Url("/second")}),
              "status=200\nstatus=200\n");
    EXPECT_EQ(proxy.Request(0).rfind("GET http://target.invalid/first HTTP/1.0\r\nHost: target.invalid\r\n", 0), 0u);
    EXPECT_EQ(direct.Request(0).rfind("GET /second HTTP/1.0\r\n", 0), 0u);
}

TEST(EnvironmentProxy, UpperCaseVariableAndPrecedence) {
    ScriptedPeer upperOnly({{kOk}});
    EXPECT_EQ(RunProbe({"HTTP_PROXY=" + ProxyUrl(upperOnly)}, {"http://target.invalid/upper"}), "status=200\n");
    EXPECT_EQ(upperOnly.Request(0).rfind("GET http://target.invalid/upper HTTP/1.0\r\n", 0), 0u);

    // http_proxy wins; the other proxy has exited at once, so using it would fail.
    ScriptedPeer lower({{kOk}});
    ScriptedPeer upper({});
    EXPECT_EQ(RunProbe({"http_proxy=" + ProxyUrl(lower), "HTTP_PROXY=" + ProxyUrl(upper)}, {"http://target.invalid/both"}),
              "status=200\n");
    EXPECT_EQ(lower.Request(0).rfind("GET http://target.invalid/both HTTP/1.0\r\n", 0), 0u);
}

TEST(EnvironmentProxy, NoProxyStarOnly) {
    ScriptedPeer unusedProxy({});
    ScriptedPeer direct({{kOk}});
    EXPECT_EQ(RunProbe({"no_proxy=*", "http_proxy=" + ProxyUrl(unusedProxy)}, {direct.Url("/direct")}), "status=200\n");
    EXPECT_EQ(direct.Request(0).rfind("GET /direct HTTP/1.0\r\n", 0), 0u);

    // A list that merely begins with an asterisk does not disable the proxy.
    ScriptedPeer proxy({{kOk}});
    EXPECT_EQ(RunProbe({"no_proxy=*,target.invalid", "http_proxy=" + ProxyUrl(proxy)}, {"http://target.invalid/listed"}),
              "status=200\n");
    EXPECT_EQ(proxy.Request(0).rfind("GET http://target.invalid/listed HTTP/1.0\r\n", 0), 0u);
}

TEST(EnvironmentProxy, UnusableProxyValueMeansDirect) {
    ScriptedPeer direct({{kOk, "full", 0, 0, false, 2}});
    EXPECT_EQ(RunProbe({"http_proxy=proxy.invalid:3128"}, {direct.Url("/a")}), "status=200\n");
    EXPECT_EQ(RunProbe({"http_proxy=https://127.0.0.1:1/"}, {direct.Url("/b")}), "status=200\n");
    EXPECT_EQ(direct.Request(1).rfind("GET /b HTTP/1.0\r\n", 0), 0u);
}

}  // namespace
