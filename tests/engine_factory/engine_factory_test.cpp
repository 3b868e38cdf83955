// The factory and the start-up sequence, each case in a fresh process with a fresh home.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "client_config.h"
#include "duplicate_log.h"
#include "invoice_keys.h"
#include "start_fixture.h"
#include "step_semaphore.h"
#include "zelvik.h"
#include "zelvik_factory.h"
#include "zelvik_logger.h"

using velnor::common::Path;
using velnor::zelvik::Zelvik;
using velnor::zelvik::ZelvikFactory;

namespace {

// Runs body in a child process and returns what it reported ("" when every check held).
std::string InChild(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        std::string report;
        try {
            report = body();
        } catch (const std::exception& e) {
            report = std::string("exception: ") + e.what();
        } catch (...) {
            report = "unknown exception";
        }
        size_t done = 0;
        while (done < report.size()) {
            const ssize_t n = write(fds[1], report.data() + done, report.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "\nchild did not end normally";
    return report;
}

class Checks {
public:
    void operator()(bool ok, const std::string& what) {
        if (!ok) report_ += what + "\n";
    }
    std::string Report() const { return report_; }

private:
    std::string report_;
};

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void InstallShipped(const StartHome& home) {
    std::filesystem::copy_file(testsupport::SourcePath("resources/zelvik.xml"), home.ExeDir() + "/zelvik.xml");
    std::filesystem::copy_file(testsupport::SourcePath("resources/zelvik.xsd"), home.ExeDir() + "/zelvik.xsd");
    Zelvik::OverrideResourcePath(Path(home.Executable()));
}

std::string ProgramLog(const StartHome& home) { return testsupport::ReadFileBytes(home.ProgramLog()); }

TEST(EngineFactory, StartsFromFreshHomeWithShippedConfiguration) {
    EXPECT_EQ(InChild([] {
                  StartHome home;
                  InstallShipped(home);
                  Checks check;
                  auto engine = ZelvikFactory().GetInstance();
                  if (!engine) return "no engine:\n" + ProgramLog(home);
                  check(ZelvikFactory().GetInstance() == engine, "a second call gives another engine");
                  auto config = engine->GetClientConfig();
                  check(engine->GetLogger() && engine->GetStepSemaphore() && engine->GetDuplicateLog(),
                        "members missing");
                  Path responses = config->GetWorkDir();
                  responses.PushDirectory("responses");
                  for (const Path& dir : {config->GetInputDir(), config->GetOutputDir(), config->GetWorkInputDir(),
                                          config->GetWorkValidDir(), config->GetWorkOutputDir(), responses})
                      check(std::filesystem::is_directory(dir.ToString()), "not created: " + dir.ToString());
                  const std::string dupLog = home.WorkDir() + "/zelvik.log";
                  check(std::filesystem::exists(dupLog) && std::filesystem::file_size(dupLog) == 0,
                        "duplicate log not started empty");
                  check(config->GetTrustCenters().size() == 3, "trust centers not listed");
                  check(config->GetTrustCenter() && config->GetTrustCenter()->GetTCid() == 1, "no default center");
                  check(engine->GetLanguage() == "de", "language " + engine->GetLanguage());
                  const std::string log = ProgramLog(home);
                  const std::string user = testsupport::RunCommand("id -un").output;
                  for (const std::string& line :
                       {std::string("INFO  - 0 zelvik_start.cpp"), std::string("[starting zelvik][version 4.2.25-]"),
                        std::string("[Zelvik::Init][starting zelvik][Debug mode = 0]"),
                        "[Zelvik::Init][running us user=" + user.substr(0, user.size() - 1) + "]",
                        "created: " + config->GetInputDir().ToString(),
                        // logged before the configuration is loaded: the settings alone
                        std::string("[ClientConfig::ClientConfig][forceLocalConfig=0][certUrl=][downUrl=]"),
                        std::string("[Zelvik::Init][config loaded and validated]"),
                        std::string("[Zelvik::Init][default trust center = Trust Center Nord]")})
                      check(Contains(log, line), "not logged: " + line);
                  check(!Contains(log, "] DEBUG - "), "DEBUG lines without the debug option");
                  return check.Report();
              }),
              "");
}

TEST(EngineFactory, DebugOptionAndFrenchInterface) {
    EXPECT_EQ(InChild([] {
                  StartHome home;
                  InstallShipped(home);
                  home.WriteIni("debug=1\r\n");
                  testsupport::ScopedEnv lang("LC_MESSAGES", "fr_CH.UTF-8");
                  Checks check;
                  auto engine = ZelvikFactory().GetInstance();
                  if (!engine) return "no engine:\n" + ProgramLog(home);
                  check(engine->GetLanguage() == "fr", "language " + engine->GetLanguage());
                  const std::string log = ProgramLog(home);
                  check(Contains(log, "[Zelvik::Init][starting zelvik][Debug mode = 1]"), "debug mode not logged");
                  check(Contains(log, "[Zelvik::Init]: successfully done"), "DEBUG end line missing");
                  return check.Report();
              }),
              "");
}

TEST(EngineFactory, TwoThreadsGetOneEngine) {
    EXPECT_EQ(InChild([] {
                  StartHome home;
                  InstallShipped(home);
                  std::atomic<int> ready{0};
                  std::shared_ptr<Zelvik> engines[4];
                  std::vector<std::thread> threads;
                  for (auto& slot : engines)
                      threads.emplace_back([&ready, &slot] {
                          ++ready;
                          while (ready < 4) std::this_thread::yield();
                          slot = ZelvikFactory().GetInstance();
                      });
                  for (auto& thread : threads) thread.join();
                  Checks check;
                  for (const auto& engine : engines) check(engine && engine == engines[0], "different engines");
                  check(Count(ProgramLog(home), "[starting zelvik][version") == 1, "started more than once");
                  return check.Report();
              }),
              "");
}

// A failed start leaves no engine; the next call starts again, into the same program log.
TEST(EngineFactory, FailedStartIsRetried) {
    EXPECT_EQ(InChild([] {
                  StartHome home;
                  Zelvik::OverrideResourcePath(Path(home.Executable()));
                  Checks check;
                  check(!ZelvikFactory().GetInstance(), "engine without zelvik.xml");
                  check(!ZelvikFactory().GetInstance(), "engine without zelvik.xml (second try)");
                  InstallShipped(home);
                  auto engine = ZelvikFactory().GetInstance();
                  check(engine != nullptr, "no engine after the file is back");
                  const std::string log = ProgramLog(home);
                  check(Count(log, "[starting zelvik][version") == 3, "three starts expected in one program log");
                  check(Count(log, "[Zelvik::Init][config loaded and validated]") == 1, "loaded count");
                  check(velnor::zelvik::ZelvikLogger::ProgramLogFile() == home.ProgramLog(), "program log moved");
                  return check.Report();
              }),
              "");
}

// A malformed folder in the settings makes the settings throw a standard exception: no engine,
// no crash, and a start after the settings are mended.
TEST(EngineFactory, MalformedDirectorySettingFailsTheStart) {
    EXPECT_EQ(InChild([] {
                  StartHome home;
                  InstallShipped(home);
                  home.WriteIni("workDir=1:/x\r\n");
                  Checks check;
                  check(!ZelvikFactory().GetInstance(), "engine with a malformed workDir");
                  home.WriteIni("workDir=" + home.dir.path() + "/W\r\n");
                  check(ZelvikFactory().GetInstance() != nullptr, "no engine after the mend");
                  return check.Report();
              }),
              "");
}

TEST(EngineFactory, SecretsOfTheEnvironmentAreMasked) {
    EXPECT_EQ(InChild([] {
                  StartHome home;
                  InstallShipped(home);
                  setenv("http_proxy", "http://u:secret@h:1", 1);
                  setenv("API_TOKEN", "x", 1);
                  setenv("DB_PASSWORD", "hunter2", 1);
                  setenv("PLAIN_VALUE", "visible", 1);
                  setenv("MIRRORS", "https://a:pw1@m1/x, ftp://m2/y?z@w https://b:p/w2@m3", 1);
                  home.WriteIni("downUrl=https://dl:pw3@example.invalid/zk\r\n");
                  Checks check;
                  if (!ZelvikFactory().GetInstance()) return "no engine:\n" + ProgramLog(home);
                  const std::string log = ProgramLog(home);
                  for (const char* secret : {"secret", "API_TOKEN=x", "hunter2", "pw1", "p/w2", "pw3"})
                      check(!Contains(log, secret), std::string("secret in the log: ") + secret);
                  for (const char* shown :
                       {"http_proxy=http://u:***@h:1", "API_TOKEN=***", "DB_PASSWORD=***", "PLAIN_VALUE=visible",
                        "MIRRORS=https://a:***@m1/x, ftp://m2/y?z@w https://b:***@m3",
                        "[downUrl=https://dl:***@example.invalid/zk]"})
                      check(Contains(log, shown), std::string("not logged: ") + shown);
                  return check.Report();
              }),
              "");
}

// A damaged newer download does not stop the engine: it starts on the installed copy.
TEST(EngineFactory, DamagedDownloadedCopy) {
    EXPECT_EQ(InChild([] {
                  StartHome home;
                  InstallShipped(home);
                  std::string damaged = StartHome::ShippedXml("1900000000", "downloaded");
                  damaged.resize(damaged.size() / 2);
                  home.WriteAppDataCopy(damaged);
                  Checks check;
                  auto engine = ZelvikFactory().GetInstance();
                  if (!engine) return "no engine:\n" + ProgramLog(home);
                  const std::string log = ProgramLog(home);
                  check(Contains(log, "ERROR - 0 local_config.cpp"), "fallback not logged at ERROR");
                  check(Contains(log, "[Zelvik::Init][default trust center = Trust Center Nord]"), "wrong copy");
                  check(engine->GetClientConfig()->GetTrustCenters().size() == 3, "not the installed copy");
                  return check.Report();
              }),
              "");
}

TEST(EngineFactory, ForeignDuplicateLogIsKeptAside) {
    EXPECT_EQ(InChild([] {
                  StartHome home;
                  InstallShipped(home);
                  std::filesystem::create_directories(home.WorkDir());
                  testsupport::WriteFileBytes(home.WorkDir() + "/zelvik.log", "not a duplicate log\r\n");
                  Checks check;
                  auto engine = ZelvikFactory().GetInstance();
                  if (!engine) return "no engine:\n" + ProgramLog(home);
                  check(testsupport::ReadFileBytes(home.WorkDir() + "/zelvik.log.bak") == "not a duplicate log\r\n",
                        "foreign file not kept");
                  check(testsupport::ReadFileBytes(home.WorkDir() + "/zelvik.log").empty(), "log not started empty");
                  auto invoice = std::make_shared<velnor::zelvik::SimpleInvoice>();
                  invoice->SetId("R-1");
                  engine->GetDuplicateLog()->Add(invoice);
                  check(engine->GetDuplicateLog()->IsDuplicate(invoice), "not recorded");
                  check(testsupport::ReadFileBytes(home.WorkDir() + "/zelvik.log").rfind("zkdl-1.1", 0) == 0,
                        "no header written");
                  return check.Report();
              }),
              "");
}

// The input folder cannot be made (a file stands in its path): the ERROR line names it, the other
// folders are not made, and the engine still starts.
TEST(EngineFactory, InputFolderThatCannotBeMade) {
    EXPECT_EQ(InChild([] {
                  StartHome home;
                  InstallShipped(home);
                  testsupport::WriteFileBytes(home.dir / "blocker", "");
                  home.WriteIni("inputDir=" + home.dir.path() + "/blocker/in\r\n");
                  Checks check;
                  auto engine = ZelvikFactory().GetInstance();
                  if (!engine) return "no engine:\n" + ProgramLog(home);
                  const std::string log = ProgramLog(home);
                  check(Contains(log, "ERROR - 0 zelvik_start.cpp"), "no ERROR line");
                  check(Contains(log, "can't write to dir: " + home.dir.path() + "/blocker/in/ : "),
                        "ERROR line does not name the folder");
                  auto config = engine->GetClientConfig();
                  check(!std::filesystem::exists(config->GetOutputDir().ToString()), "output folder made");
                  check(!std::filesystem::exists(config->GetWorkInputDir().ToString()), "work folder made");
                  return check.Report();
              }),
              "");
}

}  // namespace
