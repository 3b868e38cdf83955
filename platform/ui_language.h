#pragma once
// Stand-in for the user's interface language (GetUserDefaultUILanguage): the first non-empty of
// LANGUAGE, LC_ALL, LC_MESSAGES and LANG; its primary language "fr" means French, every other
// value (and none) German.
#include <string_view>

namespace platform {

enum class UiLanguage { kGerman, kFrench };

// The language a locale text such as "fr_CH.UTF-8" or "fr:de" names.
UiLanguage UiLanguageFromLocale(std::string_view locale);
// Asked anew at every call: nothing is cached.
UiLanguage UserUiLanguage();

}  // namespace platform
