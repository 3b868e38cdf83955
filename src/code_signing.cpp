/*
 * Keeps one process-wide code-signing check and one installer starter behind a mutex. The defaults
 * refuse every file and start nothing; the setters swap in replacements, and nullptr brings back
 * the default.
 */
#include "code_signing.h"

#include <mutex>

#include "log/log.h"

namespace velnor::zelvik {

namespace {

std::mutex hooksMutex;

// Created on first use; the returned reference lets the setters replace it, and the shown callers
// hold hooksMutex around each access.
std::shared_ptr<CodeSigningCheck>& CurrentCheck() {
    static std::shared_ptr<CodeSigningCheck> check = std::make_shared<FailClosedCodeSigningCheck>();
    return check;
}

std::shared_ptr<InstallerStarter>& CurrentStarter() {
    static std::shared_ptr<InstallerStarter> starter = std::make_shared<NoInstallerStarter>();
    return starter;
}

}  // namespace

bool FailClosedCodeSigningCheck::Verify(const std::string& path, std::string* reason) {
    // The reason is filled only when a pointer is given; the result is false for any path.
    if (reason) *reason = "no code-signing trust check on this platform: " + path + " is not trusted";
    return false;
}

bool NoInstallerStarter::Start(const std::string& path) {
    VLOG_ERROR << "[NoInstallerStarter::Start][installers are not started on this platform][" << path << "]";
    return false;
}

void SetCodeSigningCheck(std::shared_ptr<CodeSigningCheck> check) {
    std::lock_guard<std::mutex> lock(hooksMutex);
    CurrentCheck() = check ? std::move(check) : std::make_shared<FailClosedCodeSigningCheck>();
}

std::shared_ptr<CodeSigningCheck> GetCodeSigningCheck() {
    std::lock_guard<std::mutex> lock(hooksMutex);
    // Returns a shared copy, so a caller keeps the check it got even after a later Set replaces
    // it.
    return CurrentCheck();
}

void SetInstallerStarter(std::shared_ptr<InstallerStarter> starter) {
    std::lock_guard<std::mutex> lock(hooksMutex);
    CurrentStarter() = starter ? std::move(starter) : std::make_shared<NoInstallerStarter>();
}

std::shared_ptr<InstallerStarter> GetInstallerStarter() {
    std::lock_guard<std::mutex> lock(hooksMutex);
    return CurrentStarter();
}

}  // namespace velnor::zelvik
