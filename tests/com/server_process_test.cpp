// The `zelvik` executable as clients meet it: registered per user in a private registry, started
// by activation from the scripting client and from this process, one server for concurrent first
// clients, and its own end after the last client, also after a client was killed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <cstring>
#include <cerrno>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/mcom/endpoint.h"
#include "platform/mcom/mcom.h"
#include "platform/mcom/wire.h"
#include "src/win32/zelvik/zelvik_contract.h"
#include "support/test_support.h"
#include "tests/hin_client/sim_peer.h"

namespace {

using namespace mcom;
using testsupport::RunCommand;
using testsupport::ScopedEnv;
using testsupport::ShellQuote;
using testsupport::TempDir;

// A process started without a shell, its output into a file.
struct Process {
    pid_t pid = -1;
    int Wait() {
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Kill() {
        if (pid > 0) ::kill(pid, SIGKILL);
        Wait();
    }
};

Process Start(const std::vector<std::string>& args, const std::string& output) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    Process process;
    process.pid = ::fork();
    if (process.pid == 0) {
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return process;
}

class ServerProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RunCommand(ShellQuote(ZELVIK_SERVER) + " -RegServerPerUser").exitCode, 0);
    }
    void TearDown() override {
        // Nothing of ours may stay behind.
        for (pid_t pid : ServerPids()) ::kill(pid, SIGKILL);
    }

    // The servers that run with this test's runtime folder.
    std::vector<pid_t> ServerPids() {
        std::vector<pid_t> pids;
        std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
        if (!proc) return pids;
        const std::string marker = "XDG_RUNTIME_DIR=" + runtime_.path();
        char server[4096];
        ssize_t length = ::readlink(ZELVIK_SERVER, server, sizeof server);
        (void)length;
        while (dirent* entry = ::readdir(proc.get())) {
            pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0) continue;
            const std::string base = std::string("/proc/") + entry->d_name;
            char exe[4096];
            ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
            if (n <= 0) continue;
            exe[n] = '\0';
            if (std::string(exe) != ZELVIK_SERVER) continue;
            // A server may end between the two reads (one that lost the race to be first does).
            std::ifstream environ(base + "/environ", std::ios::binary);
            std::string environment((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
            if (environment.find(marker + '\0') != std::string::npos) pids.push_back(pid);
        }
        return pids;
    }

    bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    TempDir home_;
    TempDir runtime_;
    ScopedEnv homeEnv_{"HOME", home_.path()};
    ScopedEnv configEnv_{"XDG_CONFIG_HOME", home_ / "config"};
    ScopedEnv registryEnv_{"VELNOR_REGISTRY_DIR", home_ / "registry"};
    ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.path()};
    ScopedEnv hinEnv_{"HIN_CLIENT_INFO", std::nullopt};
};

TEST_F(ServerProcess, ScriptingClientStartsTheServerWhichEndsAfterItsLastClient) {
    auto result = RunCommand(ShellQuote(MCOM_SCRIPT) + " zelvik get zelvikVersion get esrPDF 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "Zelvik Dorvan V 4.2.25\n99\n");
    std::vector<pid_t> servers = ServerPids();
    ASSERT_EQ(servers.size(), 1u);
    // It waits the idle time before it ends, then it ends by itself.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(::kill(servers[0], 0), 0) << "the server ended before its idle time";
    EXPECT_TRUE(WaitUntil([&] { return ServerPids().empty(); })) << "the server did not end by itself";
    // A hidden member answers E_NOTIMPL through the scripting client; its low byte is the exit code.
    result = RunCommand(ShellQuote(MCOM_SCRIPT) + " zelvik.1 get activateGUI 2>&1");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("0x80004001"), std::string::npos) << result.output;
}

TEST_F(ServerProcess, CreationThatOutlastsTheIdleTimeIsServedAndTheServerEndsAfterTheRelease) {
    // A HIN Client that accepts and never answers: the object's construction waits for it up to
    // its bound (about 10 s), twice the idle time.
    hintest::SilentPeer silent;
    const std::string script = home_ / "hin";
    testsupport::WriteFileBytes(script, "#!/bin/sh\necho " + std::to_string(silent.port()) + "\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    ScopedEnv info("HIN_CLIENT_INFO", script);
    auto start = std::chrono::steady_clock::now();
    auto result = RunCommand(ShellQuote(MCOM_SCRIPT) + " --no-events zelvik get zelvikVersion get esrPDF 2>&1");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "Zelvik Dorvan V 4.2.25\n99\n");
    EXPECT_GT(seconds, 5.0) << "the creation did not wait for the HIN Client";
    std::vector<pid_t> servers = ServerPids();
    ASSERT_EQ(servers.size(), 1u);
    // The idle time counts from the client's release, not from the server's start.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(::kill(servers[0], 0), 0) << "the server ended before its idle time";
    EXPECT_TRUE(WaitUntil([&] { return ServerPids().empty(); })) << "the server did not end by itself";
}

TEST_F(ServerProcess, ClientThatSendsAndNeverReadsKeepsNoOtherClientOut) {
    // The server runs, held by a client that waits.
    Process holder = Start({MCOM_SCRIPT, "--no-events", "zelvik", "get", "zelvikVersion", "wait", "120000"},
                           home_ / "holder.out");
    ASSERT_TRUE(WaitUntil([&] {
        return testsupport::PathExists(home_ / "holder.out") &&
               testsupport::ReadFileBytes(home_ / "holder.out").find("Zelvik") != std::string::npos;
    }));
    // Creation requests one after the other, whose replies are never read: the replies soon
    // fill the connection, and the server's threads wait to send them.
    std::string error;
    const std::string path = endpoint::ClassPath(CLSID_CZelvik, ".sock", &error);
    int hostile = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(hostile, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path << error;
    std::string frames;
    wire::Message create;
    create.type = wire::MessageType::kCreate;
    create.clsid = CLSID_CZelvik;
    create.iid = IUnknown::kIid;
    for (uint64_t request = 1; request <= 3000; ++request) {
        create.request = request;
        frames += wire::EncodeFrame(create);
    }
    for (size_t sent = 0; sent < frames.size();) {
        pollfd room{hostile, POLLOUT, 0};
        if (::poll(&room, 1, 2000) <= 0) break;  // the server reads no more of it
        ssize_t n = ::send(hostile, frames.data() + sent, frames.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    auto hungUp = [&](int waitMs) {
        pollfd end{hostile, POLLRDHUP, 0};
        return ::poll(&end, 1, waitMs) > 0 && (end.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    };
    EXPECT_FALSE(hungUp(0)) << "the server closed the connection before its replies waited their limit";
    // Other clients are served meanwhile.
    for (int i = 0; i < 3; ++i) {
        auto result = RunCommand(ShellQuote(MCOM_SCRIPT) + " --no-events zelvik get zelvikVersion 2>&1");
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(result.output, "Zelvik Dorvan V 4.2.25\n");
    }
    // Once a reply has waited its limit, the connection that reads nothing is closed.
    EXPECT_TRUE(hungUp(60000)) << "the server still holds the connection that reads nothing";
    ::close(hostile);
    auto result = RunCommand(ShellQuote(MCOM_SCRIPT) + " --no-events zelvik get zelvikVersion 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(ServerPids().size(), 1u);
    holder.Kill();
}

TEST_F(ServerProcess, ConcurrentFirstClientsShareOneServer) {
    std::vector<Process> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(Start({MCOM_SCRIPT, "--no-events", "zelvik", "get", "zelvikVersion", "wait", "3000"},
                                home_ / ("client" + std::to_string(i) + ".out")));
    std::vector<pid_t> seen;
    for (int i = 0; i < 40; ++i) {
        for (pid_t pid : ServerPids())
            if (std::find(seen.begin(), seen.end(), pid) == seen.end()) seen.push_back(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(clients[i].Wait(), 0);
        EXPECT_EQ(testsupport::ReadFileBytes(home_ / ("client" + std::to_string(i) + ".out")),
                  "Zelvik Dorvan V 4.2.25\n");
    }
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(ServerProcess, KilledClientsObjectsAreFreedAndTheServerStillEnds) {
    Process client = Start({MCOM_SCRIPT, "zelvik", "get", "zelvikVersion", "wait", "120000"}, home_ / "client.out");
    ASSERT_TRUE(WaitUntil([&] {
        return testsupport::PathExists(home_ / "client.out") &&
               testsupport::ReadFileBytes(home_ / "client.out").find("Zelvik") != std::string::npos;
    }));
    ASSERT_EQ(ServerPids().size(), 1u);
    client.Kill();
    EXPECT_TRUE(WaitUntil([&] { return ServerPids().empty(); })) << "the server kept the dead client's objects";
}

TEST_F(ServerProcess, ObjectsFromThisProcessAndEventsConnect) {
    ApartmentScope apartment(ApartmentKind::kMultiThreaded);
    CLSID clsid{};
    ASSERT_EQ(ClsidFromProgId("zelvik", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_CZelvik);
    Ptr<IZelvik> first, second;
    ASSERT_EQ(ActivateObject(clsid, kContextLocalServer, &first), S_OK);
    ASSERT_EQ(ActivateObject(clsid, kContextLocalServer, &second), S_OK);
    EXPECT_EQ(ServerPids().size(), 1u);
    Ptr<IConnectionPointContainer> container;
    ASSERT_EQ(first.As(&container), S_OK);
    Ptr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IID__IZelvikEvents, point.Put()), S_OK);
    Ptr<IProvideClassInfo2> info;
    ASSERT_EQ(first.As(&info), S_OK);
    GUID source{};
    EXPECT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
    EXPECT_EQ(source, IID__IZelvikEvents);
    Bstr esrPdf;
    EXPECT_EQ(second->get_esrPDF(esrPdf.Put()), S_OK);
    EXPECT_EQ(esrPdf.View(), u"99");
}

}  // namespace
