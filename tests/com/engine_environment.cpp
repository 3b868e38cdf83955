/*
 * Builds one private test home per process and points the engine at it. It redirects HOME, the XDG
 * config and runtime folders and the registry folder into a temporary directory, and clears the
 * proxy variables. It then creates the folders and copies the fixture configuration with its
 * centers block swapped for kCenters. Last, it writes an INI naming the input, work and output
 * folders and redirects the engine's resource path into the home. Get makes the object on its
 * first call and never deletes it, so the folders last for the whole process.
 */
#include "tests/com/engine_environment.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sys/stat.h>

#include "common/path.h"
#include "zelvik.h"

namespace {

// The fixture configuration with centers that show the COM properties' rules: a labelNEW that is
// the label of a later center, an esr that begins with a lower-case letter, an empty esr, and a
// name with a letter outside ASCII.
constexpr char kCenters[] =
    "<centers>\n"
    "    <center TCid=\"1\" label=\"alpha\" labelNEW=\"Beta\" esr=\"01-11111-1\" ean=\"7601000000011\"\n"
    "            rcpt=\"tc.nord.1,tc.nord.2\" url=\"http://127.0.0.1:8080/zk/dropvault\" tel=\"+41 61 000 00 01\"\n"
    "            dvlog=\"https://alpha.example.invalid/log\"/>\n"
    "    <center TCid=\"2\" label=\"Beta\" labelNEW=\"Gamma S\xC3\xBC" "d\" esr=\"d-22222-2\" ean=\"7601000000028\"\n"
    "            rcpt=\"tc.west\" url=\"http://127.0.0.1:8080/zk/dropvault\" tel=\"+41 21 000 00 02\"\n"
    "            dvlog=\"https://beta.example.invalid/log\"/>\n"
    "    <center TCid=\"3\" label=\"gamma\" labelNEW=\"Delta\" esr=\"\" ean=\"7601000000035\"\n"
    "            rcpt=\"tc.sued.a\" url=\"http://127.0.0.1:8080/zk/dropvault\" tel=\"+41 91 000 00 03\"\n"
    "            dvlog=\"https://gamma.example.invalid/log\"/>\n"
    "  </centers>";

}  // namespace

EngineEnvironment& EngineEnvironment::Get() {
    // The function-local static is initialised once, even with concurrent callers, and is never
    // destroyed, so the TempDir is never removed by this code.
    static EngineEnvironment* environment = new EngineEnvironment();
    return *environment;
}

EngineEnvironment::EngineEnvironment() : home_(std::make_unique<testsupport::TempDir>()) {
    source_ = testsupport::SourcePath("tests/fixtures/config");
    const std::string home = home_->path();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("VELNOR_REGISTRY_DIR", (home + "/registry").c_str(), 1);
    ::mkdir((home + "/run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    ::unsetenv("HIN_CLIENT_INFO");
    for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(name);

    // The `-p` flag also creates config/Velnor, which the INI write below needs; the work and
    // output folders are not created here.
    testsupport::RunCommand("mkdir -p " + testsupport::ShellQuote(home + "/bin") + " " +
                            testsupport::ShellQuote(home + "/config/Velnor/zelvik-dorvan") + " " +
                            testsupport::ShellQuote(home + "/input"));
    std::string xml = testsupport::ReadFileBytes(source_ + "/zelvik.xml");
    // The greedy `[\s\S]*` spans from the first <centers> to the last </centers>. kCenters is read
    // as a format string, so a '$' added to it would act as a back-reference.
    xml = std::regex_replace(xml, std::regex("<centers>[\\s\\S]*</centers>"), kCenters);
    testsupport::WriteFileBytes(home + "/bin/zelvik.xml", xml);
    testsupport::WriteFileBytes(home + "/bin/zelvik.xsd", testsupport::ReadFileBytes(source_ + "/zelvik.xsd"));
    // The INI uses CRLF line endings. trustCenterID=3 selects the center whose esr is empty.
    testsupport::WriteFileBytes(IniPath(), "[globals]\r\ninputDir=" + Input() + "\r\nworkDir=" + Work() +
                                               "\r\noutputDir=" + home + "/output/\r\ntrustCenterID=3\r\n");
    // The path sits in bin, beside the zelvik.xml and zelvik.xsd written above.
    velnor::zelvik::Zelvik::OverrideResourcePath(velnor::common::Path(home + "/bin/zelvik"));
}
