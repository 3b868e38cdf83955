/*
 * Serves this process's class objects to other processes of the same user. A class table holds the
 * registrations, and each class with a registration that is not suspended gets a listening socket.
 * One detached thread, started with the first listener, polls every listening socket together with
 * an eventfd. Register, Revoke, Resume and Suspend change the listener set under mutex_ and write
 * the eventfd, so that thread rebuilds its poll set. Descriptors taken out of the set wait in
 * closing_ until that thread closes them, so it never polls a closed one. Each accepted connection
 * gets a remoting connection whose creation requests go through the table.
 */
#include "platform/mcom/local_server.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/mcom/endpoint.h"
#include "platform/mcom/module.h"
#include "platform/mcom/remoting.h"

namespace mcom {

namespace {

// The device and inode are taken right after listening, so StopLocked can tell whether the file at
// path is still this socket's.
struct Listener {
    CLSID clsid;
    int fd;
    std::string path;
    dev_t device;
    ino_t inode;
};

class LocalServer {
public:
    // An eventfd counter: Wake adds to it, and the accepting thread polls it as its first entry
    // and reads it back to zero.
    LocalServer() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // The table registers first, so a failure to listen is undone by revoking the new cookie and
    // setting it to 0. A suspended registration gets no socket until Resume.
    HRESULT Register(const CLSID& clsid, IUnknown* classObject, uint32_t flags, uint32_t* cookie) {
        if (classObject == nullptr || cookie == nullptr) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        HRESULT hr = table_.Register(clsid, classObject, flags, cookie);
        if (Failed(hr)) return hr;
        registered_.emplace(*cookie, Registration{clsid, (flags & kRegisterSuspended) != 0});
        if ((flags & kRegisterSuspended) == 0) {
            // Returns S_OK at once when the class already has a listener, so two registrations of
            // one class share one socket.
            hr = ListenLocked(clsid);
            if (Failed(hr)) {
                table_.Revoke(*cookie);
                registered_.erase(*cookie);
                *cookie = 0;
            }
        }
        return hr;
    }

    // The socket stays while another cookie still registers the same class. With cookies 5 and 7
    // for one class, revoking 5 keeps it listening, and revoking 7 then stops it.
    HRESULT Revoke(uint32_t cookie) {
        std::lock_guard lock(mutex_);
        auto it = registered_.find(cookie);
        if (it == registered_.end()) return E_INVALIDARG;
        CLSID clsid = it->second.clsid;
        registered_.erase(it);
        table_.Revoke(cookie);
        bool stillServed = std::any_of(registered_.begin(), registered_.end(),
                                       [&](const auto& entry) { return entry.second.clsid == clsid; });
        if (!stillServed) StopLocked(clsid);
        return S_OK;
    }

    // Listens for every registration (a class that already has a listener returns at once), goes
    // on past failures and returns the last failing HRESULT. The table resumes only after the
    // sockets are open.
    HRESULT Resume() {
        std::lock_guard lock(mutex_);
        HRESULT result = S_OK;
        for (auto& [cookie, registration] : registered_) {
            registration.suspended = false;
            HRESULT hr = ListenLocked(registration.clsid);
            if (Failed(hr)) result = hr;
        }
        table_.ResumeAll();
        return result;
    }

    // The classes are gathered into a set first because StopLocked erases from listeners_, which
    // would break a loop over it.
    HRESULT Suspend() {
        std::lock_guard lock(mutex_);
        table_.SuspendAll();
        for (auto& [cookie, registration] : registered_) registration.suspended = true;
        std::set<CLSID> served;
        for (const Listener& listener : listeners_) served.insert(listener.clsid);
        for (const CLSID& clsid : served) StopLocked(clsid);
        return S_OK;
    }

    HRESULT GetClassObject(const CLSID& clsid, const IID& iid, void** out) {
        return table_.GetClassObject(clsid, iid, out);
    }

private:
    struct Registration {
        CLSID clsid;
        bool suspended;
    };

    HRESULT ListenLocked(const CLSID& clsid) {
        for (const Listener& listener : listeners_)
            if (listener.clsid == clsid) return S_OK;
        std::string error;
        std::string path = endpoint::SocketPath(clsid, &error);
        if (path.empty()) return E_FAIL;
        int fd = endpoint::Listen(path, &error);
        if (fd < 0) return E_FAIL;
        struct stat file {};
        ::stat(path.c_str(), &file);
        listeners_.push_back(Listener{clsid, fd, path, file.st_dev, file.st_ino});
        // With no accepting thread, nothing else can close the queued descriptors, so they are
        // closed here; accepting_ is still false, so nothing polls them.
        if (!StartAcceptingLocked()) {
            StopLocked(clsid);
            for (int closing : closing_) ::close(closing);
            closing_.clear();
            return E_OUTOFMEMORY;
        }
        // The running thread only sees the new descriptor after it rebuilds its poll set.
        Wake();
        return S_OK;
    }

    // The socket file goes at once (new clients start another server); the descriptor is
    // closed by the accepting thread, which may be polling it.
    void StopLocked(const CLSID& clsid) {
        auto it = std::find_if(listeners_.begin(), listeners_.end(),
                               [&](const Listener& listener) { return listener.clsid == clsid; });
        if (it == listeners_.end()) return;
        struct stat file {};
        // lstat, so a link at the path is not followed. A file another server has put at the same
        // path since then has another inode and stays.
        if (::lstat(it->path.c_str(), &file) == 0 && file.st_dev == it->device && file.st_ino == it->inode)
            ::unlink(it->path.c_str());
        closing_.push_back(it->fd);
        listeners_.erase(it);
        Wake();
    }

    void Wake() {
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    // False when the accepting thread cannot be started.
    bool StartAcceptingLocked() {
        // One thread serves every listener; accepting_ is set only after it has started and is
        // never cleared.
        if (accepting_) return true;
        try {
            std::thread([this] { AcceptLoop(); }).detach();
        } catch (...) {
            return false;
        }
        accepting_ = true;
        return true;
    }

    void AcceptLoop() {
        for (;;) {
            std::vector<pollfd> fds;
            std::vector<CLSID> served;  // the class of each listener in fds (after the wake)
            {
                std::lock_guard lock(mutex_);
                for (int fd : closing_) ::close(fd);
                closing_.clear();
                fds.push_back(pollfd{wake_, POLLIN, 0});
                for (const Listener& listener : listeners_) {
                    fds.push_back(pollfd{listener.fd, POLLIN, 0});
                    served.push_back(listener.clsid);
                }
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The wake comes first. Listeners ready in this round are left for the next poll,
            // which reports them again while a client waits.
            if (fds[0].revents & POLLIN) {
                uint64_t count;
                (void)!::read(wake_, &count, sizeof count);
                continue;  // the set changed: descriptors may be closing
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) == 0) continue;
                // A failed accept (the client may have gone) is passed over.
                int client = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                if (!endpoint::PeerIsSameUser(client)) {
                    ::close(client);  // another user: no word is exchanged
                    continue;
                }
                // Minus one because fds[0] is the eventfd.
                const CLSID listened = served[i - 1];
                remoting::Connection::Start(client, [this, listened](const CLSID& clsid, const IID& iid, void** out) {
                    // Counted from before the lookup: a server that finds itself idle meanwhile
                    // either refuses this creation (suspended) or stays up for it.
                    ScopedModuleLock creating;
                    Ptr<IClassFactory> factory;
                    HRESULT hr = table_.GetClassObject(clsid, IClassFactory::kIid, factory.PutVoid());
                    // The class of this socket revoked since the client connected: this server is
                    // on its way out, and the client starts another.
                    if (hr == REGDB_E_CLASSNOTREG && clsid == listened) return CO_E_SERVER_STOPPING;
                    // Any other lookup failure, or the same failure for a class other than the
                    // socket's, goes back to the client unchanged.
                    if (Failed(hr)) return hr;
                    return factory->CreateInstance(nullptr, iid, out);
                });
            }
        }
    }

    std::mutex mutex_;
    ClassObjectTable table_;
    std::map<uint32_t, Registration> registered_;
    std::vector<Listener> listeners_;
    std::vector<int> closing_;
    int wake_;
    bool accepting_ = false;
};

LocalServer& Server() {
    static auto* server = new LocalServer;  // lives until the process ends (its thread uses it)
    return *server;
}

}  // namespace

// Every entry point goes to the one process-wide server, created on first use.
HRESULT RegisterClassObject(const CLSID& clsid, IUnknown* classObject, uint32_t flags, uint32_t* cookie) {
    return Server().Register(clsid, classObject, flags, cookie);
}

HRESULT RevokeClassObject(uint32_t cookie) { return Server().Revoke(cookie); }

HRESULT ResumeClassObjects() { return Server().Resume(); }

HRESULT SuspendClassObjects() { return Server().Suspend(); }

HRESULT GetLocalClassObject(const CLSID& clsid, const IID& iid, void** out) {
    return Server().GetClassObject(clsid, iid, out);
}

}  // namespace mcom
