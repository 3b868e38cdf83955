/*
 * Implements the engine's locked accessors: each setter and getter of a shared member or string
 * takes mutex_, so a getter returns a copy taken under the lock that stays valid after a setter
 * replaces the member. The resource path is read once, at construction, from a process-wide test
 * override when one is set, else from the module path. The security-client setter also keeps weak
 * references to every client handed over, which LiveSecurityClients turns back into strong ones.
 */
#include "zelvik.h"

#include "common/known_folders.h"
#include "log/log.h"
#include "message_catalogue.h"
#include "zk-client_config.h"

namespace velnor::zelvik {

namespace {
// A separate static mutex, as the override is process-wide and is set before any engine exists to
// own a lock.
std::mutex resourceOverrideMutex;
common::Path resourceOverride;

common::Path StartResourcePath() {
    std::lock_guard<std::mutex> lock(resourceOverrideMutex);
    // An empty override string means no override, so the real module path is used.
    if (!resourceOverride.ToString().empty()) return resourceOverride;
    return common::Path(common::GetModulePath());
}
}  // namespace

void Zelvik::OverrideResourcePath(const common::Path& executable) {
    std::lock_guard<std::mutex> lock(resourceOverrideMutex);
    resourceOverride = executable;
}

// The path is copied once here; a later OverrideResourcePath changes only engines made after it,
// never this one.
Zelvik::Zelvik() : resourcePath_(StartResourcePath()) {
    VLOG_DEBUG << "Zelvik::Zelvik: resource path=" << resourcePath_.ToString();
}

common::Path Zelvik::GetResourcePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resourcePath_;
}

void Zelvik::SetResourcePath(const common::Path& executable) {
    std::lock_guard<std::mutex> lock(mutex_);
    resourcePath_ = executable;
}

// libxml2's process-wide clean-up is left to the end of the process: it would also drop the include
// callbacks that the configuration registered once for the process, while a later engine (after a
// failed start) or another thread still relies on them.
Zelvik::~Zelvik() = default;

// Each generated getter copies the shared_ptr under the lock, so the caller keeps the object alive
// even if a setter replaces it meanwhile.
#define ZELVIK_SHARED_ACCESSORS(Type, Name, member)          \
    void Zelvik::Set##Name(std::shared_ptr<Type> value) {    \
        std::lock_guard<std::mutex> lock(mutex_);            \
        member = std::move(value);                           \
    }                                                        \
    std::shared_ptr<Type> Zelvik::Get##Name() const {        \
        std::lock_guard<std::mutex> lock(mutex_);            \
        return member;                                       \
    }

ZELVIK_SHARED_ACCESSORS(ClientConfig, ClientConfig, clientConfig_)
ZELVIK_SHARED_ACCESSORS(ZelvikLogger, Logger, logger_)
ZELVIK_SHARED_ACCESSORS(DuplicateLog, DuplicateLog, duplicateLog_)
ZELVIK_SHARED_ACCESSORS(DropvaultClient, DropvaultClient, dropvaultClient_)
ZELVIK_SHARED_ACCESSORS(CredentialCache, CredentialCache, credentialCache_)
ZELVIK_SHARED_ACCESSORS(StepSemaphore, StepSemaphore, stepSemaphore_)
ZELVIK_SHARED_ACCESSORS(AbstractStep, CurrentStep, currentStep_)
#undef ZELVIK_SHARED_ACCESSORS

void Zelvik::SetSecurityClient(std::shared_ptr<SecurityClient> client) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every client handed over is remembered while something still uses it: a request that took
    // an earlier one may still wait in it.
    std::erase_if(securityClients_, [](const std::weak_ptr<SecurityClient>& known) { return known.expired(); });
    // A null client clears the current one but is not remembered.
    if (client) securityClients_.push_back(client);
    securityClient_ = std::move(client);
}

std::shared_ptr<SecurityClient> Zelvik::GetSecurityClient() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return securityClient_;
}

std::vector<std::shared_ptr<SecurityClient>> Zelvik::LiveSecurityClients() const {
    std::vector<std::shared_ptr<SecurityClient>> live;
    std::lock_guard<std::mutex> lock(mutex_);
    // lock() skips expired entries and turns each live one into a strong reference, so the
    // returned clients stay alive after mutex_ is released.
    for (const auto& known : securityClients_)
        if (auto client = known.lock()) live.push_back(std::move(client));
    return live;
}

void Zelvik::SetSession(const std::string& date) {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = date;
}

std::string Zelvik::GetSession() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_;
}

void Zelvik::SetUpdateMsg(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    updateMsg_ = text;
}

std::string Zelvik::GetUpdateMsg() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return updateMsg_;
}

void Zelvik::SetLanguage(const std::string& code) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        language_ = code;
    }
    // Runs after the lock's scope has ended, so mutex_ is not held while the message table is
    // selected.
    SelectMessageLanguage(code.c_str());
}

std::string Zelvik::GetLanguage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return language_;
}

// The namespace qualification calls the free function; unqualified, the member would call itself.
std::string Zelvik::GetLibVersion() const { return velnor::zelvik::GetLibVersion(); }
std::string Zelvik::GetMachineId() const { return velnor::zelvik::GetMachineId(); }

}  // namespace velnor::zelvik
