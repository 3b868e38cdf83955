#pragma once
// The publisher-signature check of a downloaded installer and the start of one that passed it.
// This platform has no code-signing trust check: the default check refuses every file, and the
// default starter starts nothing.
#include <memory>
#include <string>

namespace velnor::zelvik {

class CodeSigningCheck {
public:
    virtual ~CodeSigningCheck() = default;
    // True only when the file's publisher signature is trusted; otherwise *reason says why.
    virtual bool Verify(const std::string& path, std::string* reason) = 0;
};

class FailClosedCodeSigningCheck : public CodeSigningCheck {
public:
    bool Verify(const std::string& path, std::string* reason) override;
};

class InstallerStarter {
public:
    virtual ~InstallerStarter() = default;
    // Starts the installer without waiting for it; false when it was not started.
    virtual bool Start(const std::string& path) = 0;
};

// No installer runs on this platform.
class NoInstallerStarter : public InstallerStarter {
public:
    bool Start(const std::string& path) override;
};

// The process's check and starter; nullptr restores the defaults above.
void SetCodeSigningCheck(std::shared_ptr<CodeSigningCheck> check);
std::shared_ptr<CodeSigningCheck> GetCodeSigningCheck();
void SetInstallerStarter(std::shared_ptr<InstallerStarter> starter);
std::shared_ptr<InstallerStarter> GetInstallerStarter();

}  // namespace velnor::zelvik
