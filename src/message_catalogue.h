#pragma once
// The numbered user texts in German and French, and the selected language.

namespace velnor::zelvik {

inline constexpr int kMessageCount = 64;

struct MessageRecord {
    int id;
    const char* text;  // UTF-8
};

extern const MessageRecord kGermanMessages[kMessageCount];
extern const MessageRecord kFrenchMessages[kMessageCount];

// A later registration under the same code replaces the earlier one.
void RegisterMessageTable(const char* language, const MessageRecord* table);
// Selects the table registered under the code; none when nothing is registered under it.
void SelectMessageLanguage(const char* language);
// The text of a number in the selected language; "" without a selection or out of range.
const char* GetMessageText(int id);

}  // namespace velnor::zelvik
