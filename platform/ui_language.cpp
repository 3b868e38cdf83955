/*
 * Maps the locale variables onto one of two interface languages, French or German.
 */
#include "platform/ui_language.h"

#include <cctype>
#include <cstdlib>

namespace platform {

UiLanguage UiLanguageFromLocale(std::string_view locale) {
    // LANGUAGE may list several languages ("fr:de"); the first one counts.
    const size_t end = locale.find_first_of(":_.@-");
    std::string_view primary = locale.substr(0, end);
    // Case does not matter ("FR" counts), but the length must be exactly 2, so "fre" means German.
    if (primary.size() == 2 && std::tolower(static_cast<unsigned char>(primary[0])) == 'f' &&
        std::tolower(static_cast<unsigned char>(primary[1])) == 'r')
        return UiLanguage::kFrench;
    return UiLanguage::kGerman;
}

UiLanguage UserUiLanguage() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // An empty variable counts as unset and the next one is asked.
        if (value != nullptr && value[0] != '\0') return UiLanguageFromLocale(value);
    }
    return UiLanguage::kGerman;
}

}  // namespace platform
