#pragma once
// The question whether to install a newer version: who asks the user, and the server's default.
#include <memory>
#include <string>

namespace velnor::zelvik {

class UpdatePrompt {
public:
    virtual ~UpdatePrompt() = default;
    // True for "yes". Text and caption are Latin-1, as the message box takes them. It must answer
    // within a bounded time: the running request waits for it.
    virtual bool AskYesNo(const std::string& text, const std::string& caption) = 0;
};

// The server has no desktop to show a question on: it answers "no" at once.
class NoUserPrompt : public UpdatePrompt {
public:
    bool AskYesNo(const std::string& text, const std::string& caption) override;
};

// The prompt of the process; the default is a NoUserPrompt. nullptr restores the default.
void SetUpdatePrompt(std::shared_ptr<UpdatePrompt> prompt);
std::shared_ptr<UpdatePrompt> GetUpdatePrompt();

}  // namespace velnor::zelvik
