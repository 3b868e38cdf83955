// Whole-process tests: the test-only server (peer.cpp) registered per user in a private registry,
// started by activation, driven from this process, from peer clients and from mcomscript.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/mcom/mcom.h"
#include "platform/mcom/endpoint.h"
#include "platform/mcom/runtime_folder.h"
#include "platform/registry.h"
#include "src/win32/zelvik/zelvik_contract.h"
#include "support/test_support.h"
#include "tests/mcom/contract_fakes.h"
#include "tests/mcom_ipc/peer_contract.h"

namespace {

using namespace mcom;
using testsupport::ScopedEnv;
using testsupport::TempDir;

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// A child process with its standard input and output on pipes.
struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;

    std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::string line;
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd ready{out, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            char c;
            if (::read(out, &c, 1) != 1) break;
            if (c == '\n') return line;
            line.push_back(c);
        }
        return line;
    }
    int Wait() {
        if (in >= 0) ::close(in);
        in = -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (out >= 0) ::close(out);
        out = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

Child Spawn(const std::vector<std::string>& args) {
    int toChild[2];
    int fromChild[2];
    EXPECT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    child.in = toChild[1];
    child.out = fromChild[0];
    return child;
}

class EventSink : public fakes::EventSink {
public:
    std::vector<std::thread::id> threads;
    HRESULT zelvikEvent(tagMsgLevel level, tagMsgClass mclass, tagMsgOrigin origin, int32_t code, BSTR filename,
                        BSTR msg) override {
        {
            std::lock_guard lock(mutex);
            threads.push_back(std::this_thread::get_id());
        }
        return fakes::EventSink::zelvikEvent(level, mclass, origin, code, filename, msg);
    }
    bool WaitFor(size_t count, bool pump = false) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Count() < count && std::chrono::steady_clock::now() < end) {
            if (pump) {
                WaitForIncomingCalls(std::chrono::milliseconds(20));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return Count() >= count;
    }
};

class IpcTest : public ::testing::Test {
protected:
    // A per-user registration as the test server's own switch would write it.
    void SetUp() override {
        const std::string clsid = FormatGuid(peer::kClsid);
        const std::string command = "\"" + std::string(MCOM_IPC_PEER) + "\"";
        SetClassesString(std::string(peer::kCurrentProgId) + "\\CLSID", clsid);
        SetClassesString(std::string(peer::kProgId) + "\\CurVer", std::string(peer::kCurrentProgId));
        SetClassesString("CLSID\\" + clsid + "\\LocalServer32", command);
        SetActivationTimeout(std::chrono::seconds(20));
    }

    static void SetClassesString(const std::string& key, const std::string& value) {
        platform::RegistryKey opened = nullptr;
        ASSERT_EQ(platform::RegistryCreateKey(platform::RegistryCurrentUser(), "Software\\Classes\\" + key,
                                              platform::regaccess::kAllAccess, &opened, nullptr),
                  0u);
        ASSERT_EQ(platform::RegistrySetString(opened, "", value), 0u);
        platform::RegistryCloseKey(opened);
    }

    void TearDown() override {
        CloseServerConnections();
        // Servers end when idle; make sure none outlives its test.
        for (const std::string& line : LogLines())
            if (line.rfind("start ", 0) == 0) ::kill(std::stoi(line.substr(6)), SIGKILL);
    }

    std::vector<std::string> LogLines() {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    size_t Starts() {
        size_t count = 0;
        for (const std::string& line : LogLines()) count += line.rfind("start ", 0) == 0;
        return count;
    }

    Ptr<IZelvik> Activate() {
        CLSID clsid;
        EXPECT_EQ(ClsidFromProgId(peer::kProgId, &clsid), S_OK);
        EXPECT_EQ(clsid, peer::kClsid);
        Ptr<IZelvik> server;
        HRESULT hr = ActivateObject(clsid, kContextLocalServer, &server);
        EXPECT_EQ(hr, S_OK) << Hex(hr);
        return server;
    }

    struct Advised {
        Ptr<IConnectionPoint> point;
        uint32_t cookie = 0;
    };
    static Advised Advise(const Ptr<IZelvik>& server, IUnknown* sink) {
        Advised advised;
        Ptr<IConnectionPointContainer> container;
        EXPECT_EQ(server.As(&container), S_OK);
        EXPECT_EQ(container->FindConnectionPoint(IID__IZelvikEvents, advised.point.Put()), S_OK);
        EXPECT_EQ(advised.point->Advise(sink, &advised.cookie), S_OK);
        return advised;
    }

    // An object of the server through a connection of its own (kept in links), as another
    // client process has.
    static Ptr<IZelvik> ActivateOnOwnConnection(std::vector<std::shared_ptr<remoting::Connection>>* links) {
        std::string error;
        int fd = endpoint::Connect(endpoint::ClassPath(peer::kClsid, ".sock", &error));
        EXPECT_GE(fd, 0) << error;
        auto connection = fd >= 0 ? remoting::Connection::Start(fd) : nullptr;
        Ptr<IZelvik> object;
        if (connection) {
            links->push_back(connection);
            EXPECT_EQ(connection->CreateObject(peer::kClsid, IID_IZelvik, object.PutVoid()), S_OK);
        }
        return object;
    }

    static std::string Session(const Ptr<IZelvik>& server) {
        Bstr text;
        EXPECT_EQ(server->get_session(text.Put()), S_OK);
        return text.ToAnsi();
    }

    TempDir registry_;
    TempDir runtime_;
    TempDir work_;
    std::string log_ = work_ / "server.log";
    ScopedEnv registryEnv_{"VELNOR_REGISTRY_DIR", registry_.path()};
    ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.path()};
    ScopedEnv logEnv_{peer::kLogVariable, log_};
    ScopedEnv idleEnv_{peer::kIdleVariable, std::string("1500")};
    std::string release_ = work_ / "release";
    ScopedEnv releaseEnv_{peer::kReleaseVariable, release_};

    void ReleaseBlockedCalls() { std::ofstream(release_).put('x'); }
    // Waits until the server holds `count` objects.
    bool WaitForObjects(const Ptr<IZelvik>& server, int count) {
        const std::string wanted = "objects=" + std::to_string(count);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Session(server) != wanted && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Session(server) == wanted;
    }
};

TEST_F(IpcTest, ActivationStartsTheServerOnceForTwoClients) {
    Child first = Spawn({MCOM_IPC_PEER, "client", "hold"});
    Child second = Spawn({MCOM_IPC_PEER, "client", "hold"});
    std::string firstPid = first.ReadLine();
    std::string secondPid = second.ReadLine();
    EXPECT_FALSE(firstPid.empty());
    EXPECT_EQ(firstPid, secondPid);
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(Starts(), 1u);
}

TEST_F(IpcTest, PropertiesMethodsAndInterfacePointersCrossBothWays) {
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    // Texts keep every code unit; booleans keep their exact value.
    const std::u16string text = u"C:\\in\\\u00e4\u20ac\0x\xD800";
    Bstr value(std::u16string_view(text.data(), text.size()));
    EXPECT_EQ(server->put_inputDirectory(value.Get()), S_OK);
    Bstr back;
    EXPECT_EQ(server->get_inputDirectory(back.Put()), S_OK);
    EXPECT_EQ(back.View(), value.View());
    EXPECT_EQ(server->put_withArchive(1), S_OK);
    VARIANT_BOOL flag = 0;
    EXPECT_EQ(server->get_withArchive(&flag), S_OK);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(server->get_activateGUI(&flag), E_NOTIMPL);
    // S_FALSE leaves the out parameter untouched.
    Bstr esr = Bstr::FromAnsi("kept");
    BSTR raw = esr.Get();
    EXPECT_EQ(server->get_esr(&raw), S_FALSE);
    EXPECT_EQ(raw, esr.Get());

    // Out interface pointers, an aggregated collection and an enumerator.
    Ptr<IZelvikCollection> centers;
    ASSERT_EQ(server->get_trustCenters(centers.Put()), S_OK);
    int32_t count = 0;
    EXPECT_EQ(centers->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);
    Bstr item;
    EXPECT_EQ(centers->get_Item(2, item.Put()), S_OK);
    EXPECT_EQ(item.ToAnsi(), "Center B");
    EXPECT_EQ(centers->get_Item(3, item.Put()), E_FAIL);
    Ptr<IUnknown> enumUnknown;
    ASSERT_EQ(centers->get__NewEnum(enumUnknown.Put()), S_OK);
    Ptr<IEnumVARIANT> enumerator;
    ASSERT_EQ(enumUnknown.As(&enumerator), S_OK);
    VARIANT items[3];
    uint32_t fetched = 0;
    EXPECT_EQ(enumerator->Next(3, items, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(AnsiFromBstr(items[0].bstrVal), "Center A");
    EXPECT_EQ(AnsiFromBstr(items[1].bstrVal), "Center B");

    Ptr<IAsasCollection> logins;
    ASSERT_EQ(server->get_asasLogins(logins.Put()), S_OK);
    VARIANT login;
    EXPECT_EQ(logins->get_Item(1, &login), S_OK);
    ASSERT_EQ(login.vt, VT_BSTR);
    EXPECT_EQ(AnsiFromBstr(login.bstrVal), "anna");
    Ptr<IZelvikCollection> sameObject;
    EXPECT_EQ(logins.As(&sameObject), S_OK);  // asked of the server
    EXPECT_TRUE(SameObject(logins.Get(), sameObject.Get()));

    // Late binding through IDispatch, as scripts do.
    Ptr<IDispatch> dispatch;
    ASSERT_EQ(server.As(&dispatch), S_OK);
    const OLECHAR* names[] = {u"INPUTDIRECTORY"};
    DISPID id = 0;
    ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 4);
    DispParams none;
    VARIANT result;
    ASSERT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(BstrView(result.bstrVal), value.View());
    ExcepInfo excepInfo;
    const OLECHAR* gui[] = {u"activateGUI"};
    ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, gui, 1, 0, &id), S_OK);
    EXPECT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, &excepInfo, nullptr),
              DISP_E_EXCEPTION);
    EXPECT_EQ(excepInfo.scode, E_NOTIMPL);

    // An interface pointer into the server: the sink; events come back on threads of their own.
    Ptr<Object<EventSink>> sink;
    ASSERT_EQ(MakeObject<EventSink>(&sink), S_OK);
    Advised advised = Advise(server, sink->Identity());
    EXPECT_EQ(server->Send(), S_OK);
    ASSERT_TRUE(sink->WaitFor(3));
    EXPECT_EQ(sink->events[2].code, 3);
    EXPECT_EQ(sink->events[2].msg, u"worker");
    EXPECT_EQ(advised.point->Unadvise(advised.cookie), S_OK);
    EXPECT_EQ(advised.point->Unadvise(advised.cookie), CONNECT_E_NOCONNECTION);
    // A sink that does not answer the event interface cannot connect.
    Ptr<Object<fakes::DispatchOnlySink>> wrong;
    ASSERT_EQ(MakeObject<fakes::DispatchOnlySink>(&wrong), S_OK);
    uint32_t cookie = 0;
    EXPECT_EQ(advised.point->Advise(wrong->Identity(), &cookie), CONNECT_E_CANNOTCONNECT);
}

TEST_F(IpcTest, SingleThreadedClientRunsEventsDuringItsCallAndInItsLoop) {
    ApartmentScope apartment(ApartmentKind::kSingleThreaded);
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    Ptr<Object<EventSink>> sink;
    ASSERT_EQ(MakeObject<EventSink>(&sink), S_OK);
    Advised advised = Advise(server, sink->Identity());

    // The server calls back while this thread waits in Auto: the event runs here, inside the call.
    EXPECT_EQ(server->Auto(), S_OK);
    ASSERT_EQ(sink->Count(), 1u);
    EXPECT_EQ(sink->threads[0], std::this_thread::get_id());
    EXPECT_EQ(sink->events[0].filename, u"auto.xml");
    EXPECT_EQ(sink->events[0].msg, u"during the call");
    EXPECT_EQ(sink->events[0].level, mlInfo);

    // Events of a worker arrive when the loop sees the apartment's descriptor.
    EXPECT_EQ(server->Send(), S_OK);
    int fd = ApartmentEventFd();
    ASSERT_GE(fd, 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sink->Count() < 4 && std::chrono::steady_clock::now() < end) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) > 0) ProcessIncomingCalls();
    }
    ASSERT_EQ(sink->Count(), 4u);
    for (std::thread::id thread : sink->threads) EXPECT_EQ(thread, std::this_thread::get_id());
    // A sink that disconnects itself during an event does not deadlock.
    sink->onEvent = [&] { return advised.point->Unadvise(advised.cookie); };
    EXPECT_EQ(server->Auto(), S_OK);
    EXPECT_EQ(server->Auto(), S_OK);
    EXPECT_EQ(sink->Count(), 5u);
}

TEST_F(IpcTest, KilledClientHasItsReferencesReleased) {
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    Child holder = Spawn({MCOM_IPC_PEER, "client", "hold"});
    ASSERT_FALSE(holder.ReadLine().empty());
    EXPECT_EQ(Session(server), "objects=2");
    ::kill(holder.pid, SIGKILL);
    holder.Wait();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Session(server) != "objects=1" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Session(server), "objects=1");
    // This client still works, events included.
    Ptr<Object<EventSink>> sink;
    ASSERT_EQ(MakeObject<EventSink>(&sink), S_OK);
    Advise(server, sink->Identity());
    EXPECT_EQ(server->Auto(), S_OK);
    EXPECT_EQ(sink->Count(), 1u);
    EXPECT_EQ(Starts(), 1u);
}

// A stop signal takes effect when each of the process's threads next runs: true once every one
// of them is stopped.
bool AllThreadsStopped(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        bool stopped = true;
        bool any = false;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const size_t close = line.rfind(')');
            if (close == std::string::npos || close + 2 >= line.size()) continue;
            any = true;
            if (line[close + 2] != 'T') stopped = false;
        }
        if (any && stopped) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST_F(IpcTest, StoppedClientsSinkIsDisconnectedAndTheOthersGoOnGettingEvents) {
    ScopedEnv limit(peer::kSinkLimitVariable, std::string("300"));
    Child stopped = Spawn({MCOM_IPC_PEER, "client", "hold"});  // advises first
    ASSERT_FALSE(stopped.ReadLine().empty());
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    Ptr<Object<EventSink>> sink;
    ASSERT_EQ(MakeObject<EventSink>(&sink), S_OK);
    Advise(server, sink->Identity());
    ASSERT_EQ(::kill(stopped.pid, SIGSTOP), 0);
    ASSERT_TRUE(AllThreadsStopped(stopped.pid));
    // The event reaches the stopped client's sink first: it misses its limit, is disconnected,
    // and this sink gets the event all the same.
    EXPECT_EQ(server->Write(), RPC_E_TIMEOUT);
    EXPECT_EQ(sink->Count(), 1u);
    EXPECT_EQ(server->Write(), S_OK);
    EXPECT_EQ(sink->Count(), 2u);
    std::vector<std::string> lines = LogLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "dropped sink 1"), 1);
    // The client goes on where it stopped; its connection and objects are still there.
    ASSERT_EQ(::kill(stopped.pid, SIGCONT), 0);
    EXPECT_EQ(Session(server), "objects=2");
    EXPECT_EQ(stopped.Wait(), 0);
    EXPECT_TRUE(WaitForObjects(server, 1));
    EXPECT_EQ(Starts(), 1u);
}

TEST_F(IpcTest, StoppedClientsSinksAllGoWhenTheFirstMissesItsLimit) {
    ScopedEnv limit(peer::kSinkLimitVariable, std::string("300"));
    Child stopped = Spawn({MCOM_IPC_PEER, "client", "hold", "3"});  // three sinks, advised first
    ASSERT_FALSE(stopped.ReadLine().empty());
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    Ptr<Object<EventSink>> sink;
    ASSERT_EQ(MakeObject<EventSink>(&sink), S_OK);
    Advise(server, sink->Identity());
    ASSERT_EQ(::kill(stopped.pid, SIGSTOP), 0);
    ASSERT_TRUE(AllThreadsStopped(stopped.pid));
    // One limit: the first sink misses it, the other two of that client go with it unasked, and
    // this client's sink gets the event.
    EXPECT_EQ(server->Write(), RPC_E_TIMEOUT);
    EXPECT_EQ(sink->Count(), 1u);
    std::vector<std::string> lines = LogLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "dropped sink 1"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "dropped sink 2"), 0) << "the second sink waited its own limit";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "dropped sink 3"), 0) << "the third sink waited its own limit";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "dropped sink 2 with 1"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "dropped sink 3 with 1"), 1);
    // The next event waits for nobody.
    EXPECT_EQ(server->Write(), S_OK);
    EXPECT_EQ(sink->Count(), 2u);
    ASSERT_EQ(::kill(stopped.pid, SIGCONT), 0);
    EXPECT_EQ(Session(server), "objects=2");
    EXPECT_EQ(stopped.Wait(), 0);
    EXPECT_TRUE(WaitForObjects(server, 1));
    EXPECT_EQ(Starts(), 1u);
}

TEST_F(IpcTest, ReleasingTheLastReferenceLetsTheServerEnd) {
    ScopedEnv idle(peer::kIdleVariable, std::string("100"));
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    Ptr<IZelvikCollection> centers;
    ASSERT_EQ(server->get_trustCenters(centers.Put()), S_OK);
    // A server that went idle before this client's request came stops, and activation starts
    // another: watch the one that serves.
    Bstr pid;
    ASSERT_EQ(server->get_updateMsg(pid.Put()), S_OK);
    const std::string stop = "stop " + pid.ToAnsi();
    auto stopped = [&] {
        for (const std::string& line : LogLines())
            if (line == stop) return true;
        return false;
    };
    server.Reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(stopped()) << "a collection still holds the server";
    centers.Reset();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stopped() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(stopped());
}

TEST_F(IpcTest, CallsOfAVanishedServerFailAndTheNextActivationStartsAnother) {
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->Read(), RPC_E_SERVER_UNAVAILABLE);  // the server ends during the call
    Bstr text;
    EXPECT_EQ(server->get_zelvikVersion(text.Put()), RPC_E_SERVER_UNAVAILABLE);
    EXPECT_TRUE(text.IsNull());
    Ptr<IZelvik> again = Activate();
    ASSERT_TRUE(again);
    EXPECT_EQ(Session(again), "objects=1");
    EXPECT_EQ(Starts(), 2u);
}

TEST_F(IpcTest, UnregisteredClassIsReported) {
    Ptr<IZelvik> server;
    EXPECT_EQ(ActivateObject(MakeGuid("{00000000-1111-2222-3333-444444444444}"), kContextAll, &server),
              REGDB_E_CLASSNOTREG);
    CLSID clsid;
    EXPECT_EQ(ClsidFromProgId("no.such.class", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(ClsidFromString("{5B0C8E21-7A3D-4F6E-9C12-3E4D5A6B7C8D}", &clsid), S_OK);
    EXPECT_EQ(clsid, peer::kClsid);
}

int RawConnect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    return fd;
}

bool ClosedByPeer(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;  // end of stream, or a reset when unread bytes were left
}

TEST_F(IpcTest, MalformedOrOversizedFrameClosesOnlyThatConnection) {
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    std::string error;
    std::string path = endpoint::SocketPath(peer::kClsid, &error);
    const std::string cases[] = {
        std::string("GET / HTTP/1.0\r\n\r\n"),                               // not our magic
        std::string("MCO1\xff\xff\xff\x7f", 8),                            // body far above the limit
        std::string("MCO1\x03\x00\x00\x00\x63\x00\x00", 11),               // unknown message type
        // a reply holding a text longer than its frame
        std::string("MCO1\x14\x00\x00\x00\x03", 9) + std::string(12, '\0') +
            std::string("\x01\x08\x00\x00\xff\xff\xff", 7),
    };
    for (const std::string& bytes : cases) {
        int fd = RawConnect(path);
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        EXPECT_TRUE(ClosedByPeer(fd)) << testing::PrintToString(bytes);
        ::close(fd);
    }
    Bstr text;
    EXPECT_EQ(server->get_session(text.Put()), S_OK);
    EXPECT_EQ(Starts(), 1u);
}

TEST_F(IpcTest, FloodOfIdleAndHalfSentConnectionsDoesNotLockOutAClient) {
    // More connections than the server takes, idle ones and ones that sent half a frame: a client
    // that behaves still gets its object, and the floods' oldest connections are the ones closed.
    Ptr<IZelvik> first = Activate();
    ASSERT_TRUE(first);
    std::string error;
    std::string path = endpoint::SocketPath(peer::kClsid, &error);
    std::vector<int> flood;
    for (size_t i = 0; i < remoting::kMaxConnections + 16; ++i) {
        int fd = RawConnect(path);
        if (i % 2 == 1) {
            ASSERT_EQ(::send(fd, "MCO1\x40\x00\x00\x00\x02", 9, MSG_NOSIGNAL), 9);  // half a call
        }
        flood.push_back(fd);
    }
    // Another process's client connects anew.
    Child client = Spawn({MCOM_IPC_PEER, "client", "hold"});
    std::string line = client.ReadLine();
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.find("failed"), std::string::npos) << line;
    EXPECT_EQ(Session(first), "objects=2") << "the first client's connection was closed for the flood";
    EXPECT_TRUE(ClosedByPeer(flood.front()));
    EXPECT_EQ(client.Wait(), 0);
    for (int fd : flood) ::close(fd);
    EXPECT_EQ(Starts(), 1u);
}

TEST_F(IpcTest, AnotherUserCannotConnect) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    std::string error;
    std::string path = endpoint::SocketPath(peer::kClsid, &error);
    // The private folders keep the other user out.
    Child blocked = Spawn({MCOM_IPC_PEER, "rawcreate", path, "65534"});
    EXPECT_EQ(blocked.ReadLine(), "connect-failed 13");
    blocked.Wait();
    // With the folders opened, the server still refuses the peer.
    std::string folder = path.substr(0, path.rfind('/'));
    ASSERT_EQ(::chmod(runtime_.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    Child refused = Spawn({MCOM_IPC_PEER, "rawcreate", path, "65534"});
    EXPECT_EQ(refused.ReadLine(), "closed");
    refused.Wait();
    Child same = Spawn({MCOM_IPC_PEER, "rawcreate", path});
    EXPECT_EQ(same.ReadLine(), "reply");
    same.Wait();
    ::chmod(folder.c_str(), 0700);
    ::chmod(runtime_.path().c_str(), 0700);
    // A folder others can reach is refused by this side too.
    ::chmod(folder.c_str(), 0755);
    EXPECT_TRUE(RuntimeFolder().empty());
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(RuntimeFolder(), folder);
}

TEST_F(IpcTest, ScriptingClientReadsWritesCallsAndPrintsEvents) {
    std::string command = testsupport::ShellQuote(MCOM_SCRIPT) +
                          " mcomtest.Server put inputDirectory 'C:\\in\\' get inputDirectory put withArchive true"
                          " get withArchive call AutoOne 'a \"b\".xml' call Send events 3 10000 get session";
    testsupport::CommandResult result = testsupport::RunCommand(command);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output,
              "C:\\in\\\n"
              "true\n"
              "zelvikEvent 2 1 8 2 \"a \\\"b\\\".xml\" \"one file\"\n"
              "zelvikEvent 0 0 0 1 \"\" \"worker\"\n"
              "zelvikEvent 0 0 0 2 \"\" \"worker\"\n"
              "zelvikEvent 0 0 0 3 \"\" \"worker\"\n"
              "objects=1\n");
    testsupport::CommandResult failing =
        testsupport::RunCommand(testsupport::ShellQuote(MCOM_SCRIPT) + " mcomtest.Server get activateGUI 2>&1");
    EXPECT_EQ(failing.output, "mcomscript: get activateGUI: 0x80004001\n");
    EXPECT_EQ(failing.exitCode, 1);
    // Texts stay texts; the member's description decides what a value becomes.
    testsupport::CommandResult typed = testsupport::RunCommand(
        testsupport::ShellQuote(MCOM_SCRIPT) +
        " --no-events mcomtest.Server put inputDirectory 0042 get inputDirectory put workDirectory true"
        " get workDirectory put withArchive 0 get withArchive put withArchive TRUE get withArchive"
        " put trustCenter ' 7 ' 2>&1");  // the server's member throws
    EXPECT_EQ(typed.output,
              "0042\n"
              "true\n"
              "false\n"
              "true\n"
              "mcomscript: put trustCenter: 0x80010105\n");
    EXPECT_EQ(typed.exitCode, 0x05);
    testsupport::CommandResult coerced = testsupport::RunCommand(
        testsupport::ShellQuote(MCOM_SCRIPT) +
        " --no-events mcomtest.Server put outputDirectory -1e400 get outputDirectory put withArchive maybe 2>&1");
    EXPECT_EQ(coerced.output,
              "-1e400\n"
              "mcomscript: put withArchive: 0x80020005\n");
    EXPECT_EQ(coerced.exitCode, 0x05);
    testsupport::CommandResult unknown =
        testsupport::RunCommand(testsupport::ShellQuote(MCOM_SCRIPT) + " no.such.class get x 2>/dev/null");
    EXPECT_EQ(unknown.exitCode, 0xF3);
}

TEST_F(IpcTest, MemberEndingWithAnExceptionFailsOnlyItsCall) {
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    Ptr<Object<EventSink>> sink;
    ASSERT_EQ(MakeObject<EventSink>(&sink), S_OK);
    Advise(server, sink->Identity());
    Bstr path = Bstr::FromAnsi("C:\\in\\bad|name");
    EXPECT_EQ(server->put_trustCenter(path.Get()), RPC_E_SERVERFAULT);  // a std::exception
    Bstr text;
    EXPECT_EQ(server->get_tcTel(text.Put()), RPC_E_SERVERFAULT);  // any other thrown value
    EXPECT_TRUE(text.IsNull());
    // Through IDispatch as well.
    Ptr<IDispatch> dispatch;
    ASSERT_EQ(server.As(&dispatch), S_OK);
    const OLECHAR* names[] = {u"trustCenter"};
    DISPID id = 0;
    ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    VARIANT arg = VARIANT::String(u"x");
    DISPID put = DISPID_PROPERTYPUT;
    DispParams params;
    params.args = &arg;
    params.argCount = 1;
    params.namedArgs = &put;
    params.namedArgCount = 1;
    EXPECT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr),
              RPC_E_SERVERFAULT);
    // The same server serves on, this client's objects and sink included.
    EXPECT_EQ(Session(server), "objects=1");
    EXPECT_EQ(server->Auto(), S_OK);
    EXPECT_EQ(sink->Count(), 1u);
    EXPECT_EQ(Starts(), 1u);
    EXPECT_EQ(LogLines().size(), 1u) << "the server ended";
}

TEST_F(IpcTest, SinkEndingWithAnExceptionFailsOnlyItsEvent) {
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    Ptr<Object<EventSink>> sink;
    ASSERT_EQ(MakeObject<EventSink>(&sink), S_OK);
    Advise(server, sink->Identity());
    sink->onEvent = []() -> HRESULT { throw std::runtime_error("sink"); };
    EXPECT_EQ(server->Auto(), RPC_E_SERVERFAULT);  // the object hands back the event's result
    sink->onEvent = nullptr;
    EXPECT_EQ(server->Auto(), S_OK);
    EXPECT_EQ(sink->Count(), 2u);
}

TEST_F(IpcTest, OversizedCallResultOrEventFailsAloneAndKeepsTheConnection) {
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    Ptr<Object<EventSink>> sink;
    ASSERT_EQ(MakeObject<EventSink>(&sink), S_OK);
    Advise(server, sink->Identity());
    Ptr<IZelvikCollection> centers;
    ASSERT_EQ(server->get_trustCenters(centers.Put()), S_OK);

    // An argument above the limit never leaves this process.
    Bstr big(std::u16string(peer::kOversizedLength, u'a'));
    EXPECT_EQ(server->put_inputDirectory(big.Get()), RPC_E_MESSAGE_TOO_LARGE);
    Ptr<IDispatch> dispatch;
    ASSERT_EQ(server.As(&dispatch), S_OK);
    const OLECHAR* names[] = {u"AutoOne"};
    DISPID id = 0;
    ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    VARIANT arg = VARIANT::String(big.View());
    DispParams params;
    params.args = &arg;
    params.argCount = 1;
    EXPECT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              RPC_E_MESSAGE_TOO_LARGE);
    // A result above the limit fails the call on the server's side.
    Bstr text;
    EXPECT_EQ(server->get_dvLog(text.Put()), RPC_E_MESSAGE_TOO_LARGE);
    EXPECT_TRUE(text.IsNull());
    // An event above the limit fails for its sink alone; the next event arrives.
    EXPECT_EQ(server->Check(), RPC_E_MESSAGE_TOO_LARGE);
    ASSERT_EQ(sink->Count(), 1u);
    EXPECT_EQ(sink->events[0].msg, u"after the big one");

    // Nothing was released: the objects, the collection and the sink still work.
    EXPECT_EQ(Session(server), "objects=1");
    int32_t count = 0;
    EXPECT_EQ(centers->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(server->Auto(), S_OK);
    EXPECT_EQ(sink->Count(), 2u);
    Bstr small = Bstr::FromAnsi("C:\\in");
    EXPECT_EQ(server->put_inputDirectory(small.Get()), S_OK);
    EXPECT_EQ(Starts(), 1u);
}

TEST_F(IpcTest, ActivationWithoutAProxyForTheInterfaceFails) {
    // The server's object answers the interface; this process has no proxy for it.
    Ptr<IUnknown> object;
    EXPECT_EQ(ActivateObject(peer::kClsid, nullptr, kContextLocalServer, peer::kPeerOnlyIid, object.PutVoid()),
              E_NOINTERFACE);
    EXPECT_FALSE(object);
    // Interfaces with a proxy here come through as asked.
    Ptr<IConnectionPointContainer> container;
    ASSERT_EQ(ActivateObject(peer::kClsid, kContextLocalServer, &container), S_OK);
    Ptr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(IID__IZelvikEvents, point.Put()), S_OK);
    Ptr<IZelvik> server;
    ASSERT_EQ(container.As(&server), S_OK);
    // The failed activation leaves no object behind (the server drops it on a thread of its own).
    EXPECT_TRUE(WaitForObjects(server, 1)) << Session(server);
}

TEST_F(IpcTest, ServerEndingBeforeItListensFailsActivationAtOnce) {
    SetActivationTimeout(std::chrono::seconds(120));
    SetClassesString("CLSID\\" + FormatGuid(peer::kClsid) + "\\LocalServer32", "/bin/false");
    auto started = std::chrono::steady_clock::now();
    Ptr<IZelvik> server;
    EXPECT_EQ(ActivateObject(peer::kClsid, kContextLocalServer, &server), CO_E_SERVER_EXEC_FAILURE);
    // Far below the timeout, even on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_FALSE(server);
}

// A runtime folder another user made (planted before the user's first call): activation is
// refused, and the client is told whose folder it is.
TEST_F(IpcTest, ARuntimeFolderOfAnotherUserIsNamedInTheRefusal) {
    if (!testsupport::RunsAsRoot()) GTEST_SKIP() << "a folder of another user needs a second user";
    TempDir planted;
    ASSERT_EQ(::chown(planted.path().c_str(), 65534, 65534), 0);
    ScopedEnv runtime("XDG_RUNTIME_DIR", planted.path());
    Ptr<IZelvik> server;
    EXPECT_EQ(ActivateObject(peer::kClsid, kContextLocalServer, &server), CO_E_SERVER_EXEC_FAILURE);
    const std::string problem = LastActivationProblem();
    EXPECT_EQ(problem.rfind(planted.path() + ": owned by another user (", 0), 0u) << problem;
    EXPECT_NE(problem.find("uid 65534"), std::string::npos) << problem;
    EXPECT_NE(problem.find("uid 0)"), std::string::npos) << problem;  // and not by this one

    const testsupport::CommandResult script =
        testsupport::RunCommand(testsupport::ShellQuote(MCOM_SCRIPT) + " --no-events mcomtest.Server get session 2>&1");
    EXPECT_EQ(script.output, "mcomscript: creating mcomtest.Server (" + problem + "): 0x80080005\n");
    // The next activation, failing for another reason, tells nothing stale.
    EXPECT_TRUE(Failed(ActivateObject(peer::kClsid, kContextInProcess, &server)));
    EXPECT_EQ(LastActivationProblem(), "");
}

TEST_F(IpcTest, ClientKilledDuringACallHasItsReferencesReleased) {
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    Ptr<Object<EventSink>> sink;
    ASSERT_EQ(MakeObject<EventSink>(&sink), S_OK);
    Advise(server, sink->Identity());
    Child blocked = Spawn({MCOM_IPC_PEER, "client", "block"});
    ASSERT_FALSE(blocked.ReadLine().empty());
    EXPECT_EQ(Session(server), "objects=2");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the call is under way or arriving
    ::kill(blocked.pid, SIGKILL);
    blocked.Wait();
    // The call ends after its caller is gone; its answer goes nowhere and its object goes.
    ReleaseBlockedCalls();
    EXPECT_TRUE(WaitForObjects(server, 1));
    EXPECT_EQ(server->Auto(), S_OK);
    EXPECT_EQ(sink->Count(), 1u);
    EXPECT_EQ(Starts(), 1u);
    EXPECT_EQ(LogLines().size(), 1u) << "the server ended";
}

TEST_F(IpcTest, ConcurrentCallsFromSeveralProcessesKeepTheirOwnValues) {
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    std::vector<Child> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(Spawn({MCOM_IPC_PEER, "client", "calls", "150"}));
    // This process calls meanwhile, from two threads over one connection (an object each: the
    // test object is not made for concurrent calls).
    Ptr<IZelvik> other = Activate();
    ASSERT_TRUE(other);
    std::atomic<int> wrong{0};
    auto calls = [&](Ptr<IZelvik> object, const std::string& prefix) {
        for (int round = 0; round < 150; ++round) {
            std::string text = prefix + std::to_string(round);
            Bstr value = Bstr::FromAnsi(text);
            Bstr back;
            if (object->put_workDirectory(value.Get()) != S_OK || object->get_workDirectory(back.Put()) != S_OK ||
                back.ToAnsi() != text)
                ++wrong;
        }
    };
    std::thread first(calls, server, "a");
    std::thread second(calls, other, "b");
    first.join();
    second.join();
    EXPECT_EQ(wrong.load(), 0);
    for (Child& client : clients) {
        EXPECT_EQ(client.ReadLine(std::chrono::seconds(60)), "ok");
        EXPECT_EQ(client.Wait(), 0);
    }
    other.Reset();
    EXPECT_TRUE(WaitForObjects(server, 1));
    EXPECT_EQ(Starts(), 1u);
}

// Counts how blocking calls (Cancel, until the release file appears) ended.
struct BlockedCalls {
    std::atomic<size_t> refused{0};
    std::atomic<size_t> completed{0};
    std::atomic<size_t> other{0};
    std::vector<std::thread> callers;

    void Start(const Ptr<IZelvik>& server) {
        callers.emplace_back([this, server] {
            HRESULT hr = server->Cancel();  // blocks in the server until released
            if (hr == RPC_E_SERVERCALL_RETRYLATER) {
                ++refused;
            } else if (hr == S_OK) {
                ++completed;
            } else {
                ++other;
            }
        });
    }
    bool WaitForRefused(size_t count) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (refused.load() < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return refused.load() >= count;
    }
    void Join() {
        for (std::thread& caller : callers) caller.join();
    }
};

TEST_F(IpcTest, CallsBeyondTheServersThreadsAreRefusedAndTheRestComplete) {
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    // Clients of connections of their own, none of them beyond its share of the server's threads.
    const size_t connections = apartment_detail::kMaxCallThreads / remoting::kMaxCallsPerConnection + 1;
    std::vector<std::shared_ptr<remoting::Connection>> links;
    std::vector<Ptr<IZelvik>> clients;
    for (size_t i = 0; i < connections; ++i) {
        clients.push_back(ActivateOnOwnConnection(&links));
        ASSERT_TRUE(clients.back());
    }
    const size_t extra = 4;
    const size_t total = apartment_detail::kMaxCallThreads + extra;
    ASSERT_LE(total / connections + 1, remoting::kMaxCallsPerConnection);
    BlockedCalls calls;
    for (size_t i = 0; i < total; ++i) calls.Start(clients[i % connections]);
    EXPECT_TRUE(calls.WaitForRefused(extra));
    ReleaseBlockedCalls();
    calls.Join();
    EXPECT_EQ(calls.other.load(), 0u);
    EXPECT_EQ(calls.refused.load() + calls.completed.load(), total);
    EXPECT_GE(calls.completed.load(), apartment_detail::kMaxCallThreads - extra);
    // Threads are free again.
    clients.clear();
    for (auto& link : links) link->Close();
    EXPECT_TRUE(WaitForObjects(server, 1));
    EXPECT_EQ(server->Cancel(), S_OK);
    EXPECT_EQ(Starts(), 1u);
}

TEST_F(IpcTest, CallsOfOneConnectionBeyondItsShareAreRefusedWhileOthersAreServed) {
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    std::vector<std::shared_ptr<remoting::Connection>> links;
    Ptr<IZelvik> greedy = ActivateOnOwnConnection(&links);
    ASSERT_TRUE(greedy);
    const size_t extra = 4;
    BlockedCalls calls;
    for (size_t i = 0; i < remoting::kMaxCallsPerConnection + extra; ++i) calls.Start(greedy);
    EXPECT_TRUE(calls.WaitForRefused(extra));
    // The server still has threads for everyone else.
    EXPECT_EQ(Session(server), "objects=2");
    Child client = Spawn({MCOM_IPC_PEER, "client", "hold"});
    std::string line = client.ReadLine();
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.find("failed"), std::string::npos) << line;
    EXPECT_EQ(client.Wait(), 0);
    ReleaseBlockedCalls();
    calls.Join();
    EXPECT_EQ(calls.other.load(), 0u);
    EXPECT_EQ(calls.refused.load(), extra);
    EXPECT_EQ(calls.completed.load(), remoting::kMaxCallsPerConnection);
    greedy.Reset();
    for (auto& link : links) link->Close();
    EXPECT_TRUE(WaitForObjects(server, 1));
    EXPECT_EQ(Starts(), 1u);
}

TEST_F(IpcTest, ClientConnectedWhileTheServerRevokesIsToldToStartAnother) {
    // This process serves a class; a client connects, then the class is revoked before it asks.
    const CLSID clsid = MakeGuid("{7C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F}");
    Ptr<IClassFactory> factory;
    ASSERT_EQ(MakeClassFactory<fakes::Zelvik>(&factory), S_OK);
    uint32_t cookie = 0;
    ASSERT_EQ(RegisterClassObject(clsid, factory.Get(), kRegisterMultipleUse, &cookie), S_OK);
    std::string error;
    int fd = endpoint::Connect(endpoint::SocketPath(clsid, &error));
    ASSERT_GE(fd, 0) << error;
    auto connection = remoting::Connection::Start(fd);
    ASSERT_TRUE(connection);
    Ptr<IUnknown> object;
    ASSERT_EQ(connection->CreateObject(clsid, IUnknown::kIid, object.PutVoid()), S_OK);
    object.Reset();
    ASSERT_EQ(RevokeClassObject(cookie), S_OK);
    EXPECT_EQ(connection->CreateObject(clsid, IUnknown::kIid, object.PutVoid()), CO_E_SERVER_STOPPING);
    // Another class through this socket is simply not there.
    EXPECT_EQ(connection->CreateObject(peer::kClsid, IUnknown::kIid, object.PutVoid()), REGDB_E_CLASSNOTREG);
    connection->Close();
}

}  // namespace

TEST_F(IpcTest, EventSinkCallingBackIntoTheServerNestsCallsBothWays) {
    ApartmentScope apartment(ApartmentKind::kSingleThreaded);
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    Ptr<Object<EventSink>> sink;
    ASSERT_EQ(MakeObject<EventSink>(&sink), S_OK);
    Advise(server, sink->Identity());
    // Auto raises an event during the call; the sink calls Auto again from inside the event, three
    // levels deep, and reads a property at the innermost one: four calls wait on each other at once.
    int depth = 0;
    std::string innermost;
    sink->onEvent = [&]() -> HRESULT {
        if (depth == 3) {
            innermost = Session(server);
            return S_OK;
        }
        ++depth;
        return server->Auto();
    };
    EXPECT_EQ(server->Auto(), S_OK);
    EXPECT_EQ(depth, 3);
    EXPECT_EQ(innermost, "objects=1");
    ASSERT_EQ(sink->Count(), 4u);
    for (std::thread::id thread : sink->threads) EXPECT_EQ(thread, std::this_thread::get_id());
    sink->onEvent = nullptr;
    EXPECT_EQ(server->Auto(), S_OK);
    EXPECT_EQ(sink->Count(), 5u);
}

TEST_F(IpcTest, ConcurrentCallsOnOneConnectionEachGetTheirOwnEvent) {
    // Calls of several threads share one connection; each call's event comes back on it while
    // other calls and events are in flight, so frames of both directions pile up in one receive.
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    Ptr<Object<EventSink>> sink;
    ASSERT_EQ(MakeObject<EventSink>(&sink), S_OK);
    Advise(server, sink->Identity());
    const int threads = 8;
    const int rounds = 100;
    std::atomic<int> failed{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                Bstr name = Bstr::FromAnsi("t" + std::to_string(t) + "-" + std::to_string(round));
                if (server->AutoOne(name.Get()) != S_OK) ++failed;
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(failed.load(), 0);
    std::lock_guard lock(sink->mutex);
    ASSERT_EQ(sink->events.size(), static_cast<size_t>(threads * rounds));
    std::set<std::u16string> names;
    for (const auto& event : sink->events) names.insert(event.filename);
    EXPECT_EQ(names.size(), static_cast<size_t>(threads * rounds));
    EXPECT_TRUE(names.count(u"t7-99"));
}

TEST_F(IpcTest, ClientClosingItsConnectionDuringACallFailsTheCallAtOnce) {
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    Ptr<IUnknown> proxy;
    ASSERT_EQ(server->QueryInterface(remoting::kProxyObjectIid, proxy.PutVoid()), S_OK);
    std::promise<HRESULT> result;
    std::future<HRESULT> outcome = result.get_future();
    std::thread caller([&] { result.set_value(server->Cancel()); });  // blocks in the server
    std::this_thread::sleep_for(std::chrono::milliseconds(100));      // the call is under way or arriving
    static_cast<remoting::ProxyObject*>(proxy.Get())->Link().Close();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the call still waits";
    EXPECT_EQ(outcome.get(), RPC_E_SERVER_UNAVAILABLE);
    caller.join();
    EXPECT_EQ(server->Auto(), RPC_E_SERVER_UNAVAILABLE);
    // The server's call ends after its caller has gone; the server goes on serving others.
    ReleaseBlockedCalls();
    Ptr<IZelvik> other = Activate();
    ASSERT_TRUE(other);
    EXPECT_TRUE(WaitForObjects(other, 1));
    EXPECT_EQ(other->Cancel(), S_OK);
    EXPECT_EQ(Starts(), 1u);
}

TEST_F(IpcTest, ApartmentThatDoesNotPumpLeavesItsConnectionToOtherThreadsAndKeepsItsEvents) {
    // The connection belongs to this apartment's thread, which now does something else: another
    // thread's calls on it are read by that thread itself, and events for this thread's sink wait
    // until it pumps, then run here in the order they were raised.
    ApartmentScope apartment(ApartmentKind::kSingleThreaded);
    Ptr<IZelvik> server = Activate();
    ASSERT_TRUE(server);
    Ptr<Object<EventSink>> sink;
    ASSERT_EQ(MakeObject<EventSink>(&sink), S_OK);
    Advise(server, sink->Identity());
    EXPECT_EQ(server->Send(), S_OK);  // three events from a worker, soon
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> wrong = done->get_future();
    std::thread([server, done] {
        int mismatches = 0;
        for (int i = 0; i < 200; ++i)
            if (Session(server) != "objects=1") ++mismatches;
        done->set_value(mismatches);
    }).detach();
    bool finished = wrong.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the other thread's calls wait for this thread to pump";
    if (!finished) sink->WaitFor(3, true);  // lets it finish before the test ends
    EXPECT_EQ(wrong.get(), 0);
    EXPECT_EQ(sink->Count(), 0u) << "an event ran off this thread or while it did not pump";
    ASSERT_TRUE(sink->WaitFor(3, true));
    std::lock_guard lock(sink->mutex);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sink->events[i].code, i + 1);
        EXPECT_EQ(sink->threads[i], std::this_thread::get_id());
    }
}

TEST_F(IpcTest, SinkOfNoApartmentOnAnApartmentsConnectionGetsEventsWhileThatThreadIsBusyOrGone) {
    // The connection was opened by an apartment's thread; a sink of no apartment is handed over
    // it. Its events must not wait for that thread, which is busy elsewhere or has ended.
    for (bool ended : {false, true}) {
        SCOPED_TRACE(ended ? "apartment ended" : "apartment busy");
        Ptr<IZelvik> server;
        std::promise<void> opened;
        std::promise<void> finish;
        std::thread owner([&] {
            ApartmentScope apartment(ApartmentKind::kSingleThreaded);
            server = Activate();
            opened.set_value();
            if (!ended) finish.get_future().wait();  // busy: never pumps
        });
        opened.get_future().wait();
        if (ended) owner.join();
        ASSERT_TRUE(server);
        Ptr<Object<EventSink>> sink;
        ASSERT_EQ(MakeObject<EventSink>(&sink), S_OK);
        Advised advised = Advise(server, sink->Identity());
        EXPECT_EQ(server->Send(), S_OK);
        EXPECT_TRUE(sink->WaitFor(3)) << "events wait for the apartment's thread";
        EXPECT_TRUE(WaitForObjects(server, 1)) << Session(server);  // the first round's goes with its connection
        EXPECT_EQ(advised.point->Unadvise(advised.cookie), S_OK);
        if (!ended) {
            finish.set_value();
            owner.join();
        }
        server.Reset();
        CloseServerConnections();
    }
}

namespace {

// A runtime folder of 64 characters (an XDG_RUNTIME_DIR below a long home, say) still gives
// socket addresses that fit; one too long for any is refused with the reason.
TEST_F(IpcTest, LongRuntimeFolderStillServesAndATooLongOneSaysWhy) {
    std::string folder = runtime_.path() + "/";
    folder += std::string(64 - std::min<size_t>(folder.size(), 60), 'r');
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
    {
        ScopedEnv longRuntime{"XDG_RUNTIME_DIR", folder};
        Ptr<IZelvik> server = Activate();
        ASSERT_TRUE(server);
        EXPECT_FALSE(Session(server).empty());
        std::string error;
        const std::string path = endpoint::SocketPath(peer::kClsid, &error);
        EXPECT_EQ(path.rfind(folder + "/", 0), 0u) << path;
        EXPECT_TRUE(testsupport::PathExists(path));
        server = nullptr;
        CloseServerConnections();
    }
    std::string tooLong = runtime_.path() + "/" + std::string(110, 't');
    ASSERT_EQ(::mkdir(tooLong.c_str(), 0700), 0);
    ScopedEnv tooLongRuntime{"XDG_RUNTIME_DIR", tooLong};
    std::string error;
    EXPECT_EQ(endpoint::SocketPath(peer::kClsid, &error), "");
    EXPECT_NE(error.find("path too long for a socket"), std::string::npos) << error;
}

// Runtime folders whose socket address just fits, and the first one too long for it: the lock
// files beside the socket have longer names, but no socket's limit; the one that does not fit is
// refused with the reason.
TEST_F(IpcTest, RuntimeFoldersAtTheSocketAddressLimit) {
    // <XDG_RUNTIME_DIR>/velnor-mcom/<16 digits>.sock
    const size_t socketSuffix = std::string("/velnor-mcom/").size() + 16 + std::string(".sock").size();
    const std::string base = runtime_.path() + "/";
    const size_t longest = kMaxSocketPath - socketSuffix;
    ASSERT_LT(base.size() + 1, longest - 4) << base;
    for (size_t length = longest - 4; length <= longest + 1; ++length) {
        SCOPED_TRACE(length);
        const std::string folder = base + std::string(length - base.size(), static_cast<char>('a' + length % 26));
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
        ScopedEnv runtime{"XDG_RUNTIME_DIR", folder};
        Ptr<IZelvik> server;
        const HRESULT hr = ActivateObject(peer::kClsid, kContextLocalServer, &server);
        if (length <= longest) {
            ASSERT_EQ(hr, S_OK) << LastActivationProblem();
            EXPECT_FALSE(Session(server).empty());
            std::string error;
            EXPECT_EQ(endpoint::SocketPath(peer::kClsid, &error).size(), length + socketSuffix);
        } else {
            EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE);
            EXPECT_NE(LastActivationProblem().find("path too long for a socket"), std::string::npos)
                << LastActivationProblem();
        }
        server = nullptr;
        CloseServerConnections();
    }
}

}  // namespace
