/*
 * Holds the process-wide update prompt behind one mutex: SetUpdatePrompt replaces it,
 * GetUpdatePrompt returns a shared handle to it, and a null setting falls back to a NoUserPrompt.
 */
#include "update_prompt.h"

#include <mutex>

#include "log/log.h"

namespace velnor::zelvik {

namespace {

std::mutex promptMutex;
std::shared_ptr<UpdatePrompt>& CurrentPrompt() {
    // Made on first use, so a GetUpdatePrompt before any SetUpdatePrompt already gets the no-user
    // default.
    static std::shared_ptr<UpdatePrompt> prompt = std::make_shared<NoUserPrompt>();
    return prompt;
}

}  // namespace

bool NoUserPrompt::AskYesNo(const std::string& text, const std::string& caption) {
    VLOG_INFO << "[NoUserPrompt::AskYesNo][no user to ask, answered no][" << caption << "][" << text << "]";
    return false;
}

void SetUpdatePrompt(std::shared_ptr<UpdatePrompt> prompt) {
    std::lock_guard<std::mutex> lock(promptMutex);
    CurrentPrompt() = prompt ? std::move(prompt) : std::make_shared<NoUserPrompt>();
}

std::shared_ptr<UpdatePrompt> GetUpdatePrompt() {
    std::lock_guard<std::mutex> lock(promptMutex);
    return CurrentPrompt();
}

}  // namespace velnor::zelvik
