#pragma once
// The server executable's module: the command line (registration switches or serving), the
// registration of the AppID, the class and the type library, serving the class object, and the
// shutdown once no client has held an object for the idle time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mcom/hresult.h"
#include "platform/mcom/registrar.h"

namespace velnor::zelvik {

enum class ModuleCommand { kServe, kRegServer, kUnregServer, kRegServerPerUser, kUnregServerPerUser };

// The first word after a '-' or '/' that equals a switch name, without regard to case and as a
// whole word, decides; anything else serves.
ModuleCommand ParseModuleCommand(const std::vector<std::string>& args);

class zelvikLib {
public:
    struct Timing {
        std::chrono::milliseconds idleTimeout{5000};
        std::chrono::milliseconds pause{1000};
    };

    // Joins the multithreaded apartment; Failed() afterwards when that did not work.
    zelvikLib() : zelvikLib(Timing{}) {}
    explicit zelvikLib(Timing timing);
    ~zelvikLib();
    zelvikLib(const zelvikLib&) = delete;
    zelvikLib& operator=(const zelvikLib&) = delete;

    bool Failed() const { return mcom::Failed(apartment_); }

    // The whole process: the command's HRESULT (-1 when COM could not be initialised).
    mcom::HRESULT WinMain(const std::vector<std::string>& args);

    mcom::HRESULT RegisterAppId(mcom::RegistrationScope scope);
    mcom::HRESULT UnregisterAppId(mcom::RegistrationScope scope);
    // The machine identifier, the class and the type library.
    mcom::HRESULT RegisterServer(mcom::RegistrationScope scope);
    // The class and the type library.
    mcom::HRESULT UnregisterServer(mcom::RegistrationScope scope);
    // Serves until idle.
    mcom::HRESULT RunServer();

    // For an executable other than this process's (tests).
    void SetModulePath(std::string path) { modulePath_ = std::move(path); }

private:
    void MonitorShutdown();
    void OnLockCountChanged(int32_t count);
    void PostQuit();

    Timing timing_;
    mcom::HRESULT apartment_;
    std::string modulePath_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::steady_clock::time_point lastActivity_;
    bool idle_ = true;
    bool stopMonitor_ = false;
    bool quit_ = false;
};

}  // namespace velnor::zelvik
