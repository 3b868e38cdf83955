/*
 * Turns a class identifier into a new object, in this process through its class factory or else
 * through a local server reached over a socket. Connections are cached per socket path in one
 * process-wide map under a mutex. ActivateLocalServer reuses a cached connection, or else takes
 * the class's lock file, opens or starts the server and polls until it listens. A server that
 * answers that it is stopping or unavailable is forgotten, and the round repeats until one
 * deadline; known failure reasons go to a thread-local text.
 */
#include "platform/mcom/activation.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "platform/mcom/endpoint.h"
#include "platform/mcom/local_server.h"
#include "platform/mcom/remoting.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace mcom {

namespace {

// Read once at the start of each activation, so a change affects only activations that begin
// afterwards.
std::atomic<int64_t> g_timeoutMs{30000};

std::mutex g_connectionsMutex;
// Allocated and never deleted, so the map stays usable for code that runs during static
// destruction; callers hold g_connectionsMutex.
std::map<std::string, std::shared_ptr<remoting::Connection>>& Connections() {
    static auto* connections = new std::map<std::string, std::shared_ptr<remoting::Connection>>;
    return *connections;
}

// A connection that is no longer open is dropped here, so the caller goes on to Open a fresh one
// for the same path.
std::shared_ptr<remoting::Connection> CachedConnection(const std::string& path) {
    std::lock_guard lock(g_connectionsMutex);
    auto it = Connections().find(path);
    if (it == Connections().end()) return nullptr;
    if (it->second->IsOpen()) return it->second;
    Connections().erase(it);
    return nullptr;
}

void Forget(const std::string& path, const std::shared_ptr<remoting::Connection>& connection) {
    std::lock_guard lock(g_connectionsMutex);
    auto it = Connections().find(path);
    // Erases only if the entry is still this connection: another thread may already have stored a
    // newer one for the path, which must stay.
    if (it != Connections().end() && it->second == connection) Connections().erase(it);
}

std::shared_ptr<remoting::Connection> Open(const std::string& path) {
    int fd = endpoint::Connect(path);
    if (fd < 0) return nullptr;
    auto connection = remoting::Connection::Start(fd);
    if (!connection) return nullptr;
    std::lock_guard lock(g_connectionsMutex);
    // Only a started connection reaches the map, replacing any earlier entry for the path.
    Connections()[path] = connection;
    return connection;
}

bool ReadClassesRootString(const std::string& key, std::string* value) {
    platform::RegistryKey opened = nullptr;
    if (platform::RegistryOpenKey(platform::RegistryClassesRoot(), key, platform::regaccess::kRead, &opened) != 0)
        return false;
    uint32_t result = platform::RegistryGetString(opened, "", value);
    platform::RegistryCloseKey(opened);
    return result == 0;
}

// The end of a started server: waits on its descriptor, or only sleeps without one.
class ExitWatch {
public:
    ExitWatch() = default;
    ~ExitWatch() { reset(-1); }
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // True when the server ended within `pause`.
    bool Ended(std::chrono::milliseconds pause) const {
        // Without a descriptor the server's end cannot be seen, so the caller keeps trying Open
        // until the deadline.
        if (fd_ < 0) {
            std::this_thread::sleep_for(pause);
            return false;
        }
        pollfd ready{fd_, POLLIN, 0};
        int n = ::poll(&ready, 1, static_cast<int>(pause.count()));
        return n > 0;
    }

private:
    int fd_ = -1;
};

// A server that is stopping answers CO_E_SERVER_STOPPING; a vanished one cannot be reached.
bool TryAgainLater(HRESULT hr) { return hr == CO_E_SERVER_STOPPING || hr == RPC_E_SERVER_UNAVAILABLE; }

thread_local std::string t_lastProblem;

HRESULT ActivateLocalServer(const CLSID& clsid, const IID& iid, void** out) {
    std::string error;
    std::string path = endpoint::SocketPath(clsid, &error);
    if (path.empty()) {
        t_lastProblem = error;
        return CO_E_SERVER_EXEC_FAILURE;
    }
    // One deadline covers every round, including the retries after a stopping server.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_timeoutMs.load());
    bool started = false;
    ExitWatch serverExit;
    for (;;) {
        // A cached connection is tried before the lock, so activations of a running server do not
        // queue on the lock file.
        if (auto connection = CachedConnection(path)) {
            HRESULT hr = connection->CreateObject(clsid, iid, out);
            if (!TryAgainLater(hr)) return hr;
            Forget(path, connection);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return CO_E_SERVER_EXEC_FAILURE;
        const std::string lockPath = endpoint::ClassPath(clsid, ".activate", &error);
        int lock = lockPath.empty() ? -1 : endpoint::Lock(lockPath, static_cast<int>(left.count()));
        if (lock < 0) {
            // Waiting out the deadline behind another activation is no fault of the lock file.
            if (lockPath.empty())
                t_lastProblem = error;
            else if (errno != EWOULDBLOCK)
                t_lastProblem = lockPath + ": " + std::strerror(errno);
            return CO_E_SERVER_EXEC_FAILURE;
        }
        // Opened again under the lock, since a client that held it before may already have started
        // the server.
        std::shared_ptr<remoting::Connection> connection = Open(path);
        // started limits this round to one launch; it is cleared at the end of the round so a
        // retry can launch a replacement.
        if (!connection && !started) {
            std::string command;
            if (!ReadClassesRootString("CLSID\\" + FormatGuid(clsid) + "\\LocalServer32", &command) ||
                command.empty()) {
                endpoint::Unlock(lock);
                return REGDB_E_CLASSNOTREG;
            }
            int watch = -1;
            if (!platform::StartDetached(command + " -Embedding", &watch)) {
                endpoint::Unlock(lock);
                return CO_E_SERVER_EXEC_FAILURE;
            }
            // serverExit now owns the watch descriptor and closes it when reset or destroyed.
            serverExit.reset(watch);
            started = true;
        }
        // Wait for the server to register its class (it then listens); a server that ends first
        // has failed.
        auto pause = std::chrono::milliseconds(2);
        while (!connection && std::chrono::steady_clock::now() < deadline) {
            if (serverExit.Ended(pause)) {
                connection = Open(path);  // it may have handed over to another server
                break;
            }
            // Pauses grow 2, 4, 8, 16, 32 ms and then stay at 50 ms, so a fast server is found
            // quickly without spinning.
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
            connection = Open(path);
        }
        // The watch descriptor is closed before the lock is released, on success and failure
        // alike.
        serverExit.reset(-1);
        endpoint::Unlock(lock);
        if (!connection) return CO_E_SERVER_EXEC_FAILURE;
        HRESULT hr = connection->CreateObject(clsid, iid, out);
        if (!TryAgainLater(hr)) return hr;
        Forget(path, connection);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the old server is on its way out
        started = false;
    }
}

}  // namespace

std::string LastActivationProblem() { return t_lastProblem; }

// Follows CurVer at most once: <progId>\CLSID is tried, then the CLSID under the CurVer value's
// key; a CurVer found at that second level is not followed. The output is cleared first, so every
// failure leaves IID_NULL, and an unparsable CLSID text fails at once.
HRESULT ClsidFromProgId(std::string_view progId, CLSID* clsid) {
    if (clsid == nullptr) return E_POINTER;
    *clsid = IID_NULL;
    std::string key(progId);
    for (int depth = 0; depth < 2 && !key.empty(); ++depth) {
        std::string text;
        if (ReadClassesRootString(key + "\\CLSID", &text)) {
            auto parsed = ParseGuid(text);
            if (!parsed) return CO_E_CLASSSTRING;
            *clsid = *parsed;
            return S_OK;
        }
        std::string current;
        if (!ReadClassesRootString(key + "\\CurVer", &current)) break;
        key = current;
    }
    return CO_E_CLASSSTRING;
}

HRESULT ClsidFromString(std::string_view text, CLSID* clsid) {
    if (clsid == nullptr) return E_POINTER;
    // Text starting with a brace must parse as a GUID; anything else, the empty string included,
    // goes to ClsidFromProgId, which returns CO_E_CLASSSTRING for empty text.
    if (!text.empty() && text.front() == '{') {
        auto parsed = ParseGuid(text);
        *clsid = parsed.value_or(IID_NULL);
        return parsed ? S_OK : CO_E_CLASSSTRING;
    }
    return ClsidFromProgId(text, clsid);
}

HRESULT ActivateObject(const CLSID& clsid, IUnknown* outer, uint32_t context, const IID& iid, void** out) {
    // Cleared first, so a success, or a failure without a known reason, leaves
    // LastActivationProblem empty.
    t_lastProblem.clear();
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (context & kContextInProcess) {
        Ptr<IClassFactory> factory;
        HRESULT hr = GetLocalClassObject(clsid, IClassFactory::kIid, factory.PutVoid());
        if (Succeeded(hr)) return factory->CreateInstance(outer, iid, out);
        // An in-process failure is returned as it is unless the local-server bit lets activation
        // go on to a server.
        if ((context & kContextLocalServer) == 0) return hr;
    }
    if ((context & kContextLocalServer) == 0) return E_INVALIDARG;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return ActivateLocalServer(clsid, iid, out);
}

void SetActivationTimeout(std::chrono::milliseconds timeout) { g_timeoutMs.store(timeout.count()); }

void CloseServerConnections() {
    std::map<std::string, std::shared_ptr<remoting::Connection>> closing;
    {
        std::lock_guard lock(g_connectionsMutex);
        // The map is emptied under the lock and the connections are closed outside it; later
        // activations open new ones.
        closing.swap(Connections());
    }
    for (auto& [path, connection] : closing) connection->Close();
}

}  // namespace mcom
