#pragma once
// The program's string tables: German texts under their ids, French ones under id + 2000.
#include <string>

namespace zelvikui {

inline constexpr int kFrenchOffset = 2000;
// The longest text a loader gives (its buffer holds 256 characters with the final NUL).
inline constexpr size_t kMaxStringLength = 255;

// Text ids.
namespace sid {
inline constexpr int kMainClass = 101;
inline constexpr int kMainPageClass = 102;
inline constexpr int kDetailsClass = 103;
inline constexpr int kConfigClass = 104;
inline constexpr int kInfoClass = 105;
inline constexpr int kProgressClass = 106;
inline constexpr int kViewerClass = 107;
inline constexpr int kInvoiceClass = 108;
inline constexpr int kTitle = 110;
inline constexpr int kTabMain = 111;
inline constexpr int kTabDetails = 112;
inline constexpr int kTabConfig = 113;
inline constexpr int kTabInfo = 114;
inline constexpr int kHelp = 115;
inline constexpr int kQuit = 116;
inline constexpr int kHelpText = 117;
inline constexpr int kDropvaultLog = 118;
inline constexpr int kConfirmTransmission = 119;
inline constexpr int kAuto = 120;
inline constexpr int kRead = 121;
inline constexpr int kCheck = 122;
inline constexpr int kAnonymize = 123;
inline constexpr int kSend = 124;
inline constexpr int kCancel = 125;
inline constexpr int kLevelWarning = 148;
inline constexpr int kLevelError = 149;
inline constexpr int kLevelFatal = 150;
inline constexpr int kWrite = 206;
}  // namespace sid

// The stored text of an id (German ids, or French ones at id + 2000), "" when the id has none.
std::u16string LoadPlainString(int id);
// The text in the user's interface language, asked anew at every call.
std::u16string LoadLocalizedString(int id);
// Both from an explicit language choice, for the callers that know it.
std::u16string LoadStringFor(int id, bool french);

}  // namespace zelvikui
