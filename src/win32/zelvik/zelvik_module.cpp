/*
 * Turns the command line into one of five commands and runs it inside a multithreaded apartment
 * that the constructor joins and the destructor leaves only when joining worked. Registration and
 * unregistration each build a registrar over the platform registry for the chosen scope, with
 * replacements derived from the module path. Serving registers the class object suspended,
 * installs a lock-count observer and a monitor thread, then resumes the object. The observer, the
 * monitor and RunServer share mutex_, changed_ and the fields they guard, and the monitor posts
 * the quit that ends RunServer once the lock count has stayed at 0 for the idle time.
 */
#include "src/win32/zelvik/zelvik_module.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "common/known_folders.h"
#include "log/log.h"
#include "platform/mcom/apartment.h"
#include "platform/mcom/class_factory.h"
#include "platform/mcom/endpoint.h"
#include "platform/mcom/local_server.h"
#include "platform/mcom/module.h"
#include "platform/mcom/registry_writer.h"
#include "src/win32/zelvik/zelvik_com_impl.h"
#include "src/win32/zelvik/zelvik_contract.h"
#include "src/win32/zelvik/zelvik_registration.h"
#include "zk-client_config.h"

namespace velnor::zelvik {

using namespace mcom;

namespace {

// ASCII-only case folding, equal only when both texts end together: "regserver" matches
// "RegServer", but "RegServerX" stops with i at 9 of 10 and fails.
bool EqualsNoCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return i == a.size() && b[i] == '\0';
}

// '-' and '/' both end a word and start the next, so "-RegServer-x" yields the word "RegServer".
bool IsDelimiter(char c) { return c == ' ' || c == '\t' || c == '-' || c == '/'; }

}  // namespace

ModuleCommand ParseModuleCommand(const std::vector<std::string>& args) {
    struct Switch {
        const char* name;
        ModuleCommand command;
    };
    static constexpr Switch kSwitches[] = {
        {"RegServer", ModuleCommand::kRegServer},
        {"UnregServer", ModuleCommand::kUnregServer},
        {"RegServerPerUser", ModuleCommand::kRegServerPerUser},
        {"UnregServerPerUser", ModuleCommand::kUnregServerPerUser},
    };
    // The command line as one text, read word by word: a word begins after a '-' or '/'.
    std::string line;
    // Every argument gets a trailing space, so no word runs from one argument into the next; no
    // arguments give an empty line and kServe.
    for (const std::string& arg : args) line += arg + " ";
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '-' && line[i] != '/') continue;
        size_t start = i + 1;
        size_t end = start;
        while (end < line.size() && !IsDelimiter(line[end])) ++end;
        // The word may be empty, as for the first '-' of "--RegServer"; it matches nothing, and
        // scanning resumes at the second '-'.
        const std::string word = line.substr(start, end - start);
        // Switches are tried in table order and the first matching word ends the parse:
        // {"-Embedding", "/unregserver"} skips "Embedding" and returns kUnregServer.
        for (const Switch& candidate : kSwitches)
            if (EqualsNoCase(word, candidate.name)) return candidate.command;
        // Set to end - 1 so the loop's ++i lands on the delimiter that ended the word; end is at
        // least i + 1, so i never moves backwards.
        i = end - 1;
    }
    return ModuleCommand::kServe;
}

zelvikLib::zelvikLib(Timing timing)
    : timing_(timing), apartment_(InitializeApartment(ApartmentKind::kMultiThreaded)),
      modulePath_(common::GetModulePath()) {}

zelvikLib::~zelvikLib() {
    if (!Failed()) UninitializeApartment();
}

HRESULT zelvikLib::WinMain(const std::vector<std::string>& args) {
    // Without an apartment nothing runs; main turns -1 into exit code 255.
    if (Failed()) return -1;
    try {
        switch (ParseModuleCommand(args)) {
        case ModuleCommand::kRegServer:
        case ModuleCommand::kRegServerPerUser: {
            // The command is parsed again only to tell machine from per-user scope; it gives the
            // same result as for the switch.
            auto scope = ParseModuleCommand(args) == ModuleCommand::kRegServer ? RegistrationScope::kMachine
                                                                               : RegistrationScope::kUser;
            // The AppID goes in first, and a failure there leaves the class unregistered.
            HRESULT hr = RegisterAppId(scope);
            if (mcom::Failed(hr)) return hr;
            return RegisterServer(scope);
        }
        case ModuleCommand::kUnregServer:
        case ModuleCommand::kUnregServerPerUser: {
            auto scope = ParseModuleCommand(args) == ModuleCommand::kUnregServer ? RegistrationScope::kMachine
                                                                                 : RegistrationScope::kUser;
            // Both removals run even when the first fails; the class's failure is reported in
            // preference to the AppID's.
            HRESULT hr = UnregisterServer(scope);
            HRESULT appId = UnregisterAppId(scope);
            return mcom::Failed(hr) ? hr : appId;
        }
        case ModuleCommand::kServe: return RunServer();
        }
    } catch (const std::bad_alloc&) {
        // No exception leaves WinMain: allocation failure becomes E_OUTOFMEMORY, any other E_FAIL.
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
    // Reached only for a command value outside the enumerators.
    return E_FAIL;
}

HRESULT zelvikLib::RegisterAppId(RegistrationScope scope) {
    // Each registration method builds its own writer and registrar, keeping no registry state
    // between calls.
    PlatformRegistryWriter registry;
    Registrar registrar(registry, scope);
    auto replacements = RegistryReplacements(modulePath_);
    return registrar.Register(AppIdRegistryTable(), replacements);
}

HRESULT zelvikLib::UnregisterAppId(RegistrationScope scope) {
    PlatformRegistryWriter registry;
    Registrar registrar(registry, scope);
    auto replacements = RegistryReplacements(modulePath_);
    return registrar.Unregister(AppIdRegistryTable(), replacements);
}

HRESULT zelvikLib::RegisterServer(RegistrationScope scope) {
    // Made here when missing; the value itself is not needed.
    (void)GetMachineId();
    PlatformRegistryWriter registry;
    Registrar registrar(registry, scope);
    auto replacements = RegistryReplacements(modulePath_);
    // The type library is registered only after the class table succeeded.
    HRESULT hr = registrar.Register(ClassRegistryTable(), replacements);
    if (mcom::Failed(hr)) return hr;
    return registrar.RegisterTypeLibrary(zelvik_contract::kLibrary, modulePath_);
}

HRESULT zelvikLib::UnregisterServer(RegistrationScope scope) {
    PlatformRegistryWriter registry;
    Registrar registrar(registry, scope);
    auto replacements = RegistryReplacements(modulePath_);
    HRESULT hr = registrar.Unregister(ClassRegistryTable(), replacements);
    HRESULT library = registrar.UnregisterTypeLibrary(zelvik_contract::kLibrary);
    return mcom::Failed(hr) ? hr : library;
}

void zelvikLib::OnLockCountChanged(int32_t count) {
    std::lock_guard lock(mutex_);
    // Every change, up or down, restarts the idle clock; idle_ follows whether the count is 0.
    lastActivity_ = std::chrono::steady_clock::now();
    idle_ = count == 0;
    changed_.notify_all();
}

void zelvikLib::PostQuit() {
    std::lock_guard lock(mutex_);
    quit_ = true;
    changed_.notify_all();
}

void zelvikLib::MonitorShutdown() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Wait for the lock count to be 0, then for the idle time without any change.
        changed_.wait(lock, [&] { return stopMonitor_ || idle_; });
        if (stopMonitor_) return;
        // With the default 5000 ms: the count drops to 0 at t=0, so the deadline is t=5 s; a lock
        // taken and released at t=3 s moves lastActivity_, the predicate sees a different
        // deadline, and the loop restarts with t=8 s.
        auto deadline = lastActivity_ + timing_.idleTimeout;
        // True means a stop, a held lock or new activity came first; continue goes back to the
        // top, where stopMonitor_ ends the thread.
        if (changed_.wait_until(lock, deadline, [&] { return stopMonitor_ || !idle_ || lastActivity_ + timing_.idleTimeout != deadline; }))
            continue;
        // Released first: PostQuit locks mutex_, and a std::mutex this thread already holds cannot
        // be locked again.
        lock.unlock();
        // With the class objects suspended, the count is read again, since a client may have taken
        // a lock between the timeout and this point.
        SuspendClassObjects();
        const bool stillIdle = ModuleLockCount() == 0;
        if (stillIdle) {
            VLOG_DEBUG << "[zelvikLib::MonitorShutdown][idle, shutting down]";
            PostQuit();
            return;
        }
        // A client came in the meantime: serve on.
        ResumeClassObjects();
        lock.lock();
    }
}

HRESULT zelvikLib::RunServer() {
    Ptr<IClassFactory> factory;
    HRESULT hr = MakeClassFactory<CZelvik>(&factory);
    if (mcom::Failed(hr)) return hr;
    uint32_t cookie = 0;
    // Registered suspended, so no client reaches the object before the observer and monitor exist;
    // the cookie revokes it on each exit path below.
    hr = RegisterClassObject(CLSID_CZelvik, factory.Get(), kRegisterMultipleUse | kRegisterSuspended, &cookie);
    if (mcom::Failed(hr)) return hr;

    {
        std::lock_guard lock(mutex_);
        // A server that no client ever reaches ends after the idle time as well.
        lastActivity_ = std::chrono::steady_clock::now();
        idle_ = ModuleLockCount() == 0;
    }
    // The observer captures this, so each exit below clears it before returning.
    SetModuleLockObserver([this](int32_t count) { OnLockCountChanged(count); });
    std::thread monitor;
    try {
        monitor = std::thread([this] { MonitorShutdown(); });
    } catch (...) {
        // Creating the thread can throw; the observer and the registration are undone before
        // reporting E_FAIL.
        SetModuleLockObserver({});
        RevokeClassObject(cookie);
        return E_FAIL;
    }
    hr = ResumeClassObjects();
    if (mcom::Failed(hr)) {
        // The class's socket could not be opened: say why, or no one learns it.
        std::string reason;
        const std::string path = endpoint::SocketPath(CLSID_CZelvik, &reason);
        VLOG_ERROR << "[zelvikLib::RunServer][the class cannot be served]["
                   << (path.empty() ? reason : path + ": no socket could be opened there") << "]";
        {
            std::lock_guard lock(mutex_);
            // The monitor posts no quit on this path, so stopMonitor_ is what ends it; join waits
            // for that.
            stopMonitor_ = true;
            changed_.notify_all();
        }
        monitor.join();
        SetModuleLockObserver({});
        RevokeClassObject(cookie);
        return hr;
    }

    // The message loop: until the monitor posts the quit.
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return quit_; });
    }
    // The monitor's last step was PostQuit, so it has returned or is about to.
    monitor.join();
    SetModuleLockObserver({});
    RevokeClassObject(cookie);
    // Waits timing_.pause, 1000 ms by default, after revoking and before returning.
    std::this_thread::sleep_for(timing_.pause);
    return S_OK;
}

}  // namespace velnor::zelvik
