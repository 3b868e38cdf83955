#pragma once
// The decisions of the main window's and the main page's buttons, without widgets.
#include <optional>
#include <string>

#include "ui/core/message_line.h"

namespace zelvikui {

// The Help box text: string 117, with " (Tel: N)" when the telephone has more than 3 characters.
std::u16string HelpText(const std::u16string& helpText, const std::optional<std::u16string>& tcTel);

// The address the "Dropvault Log" button opens, or none: the value needs more than 10 characters
// and must be an http:// or https:// address (nothing else is handed to the desktop's opener).
std::optional<std::u16string> DropvaultLogAddress(const std::u16string& dvLog);

// Only the trust center with esr "69" asks before a transmission.
bool NeedsTransmissionQuestion(const std::u16string& esr);
// The question: the format's one "%s" replaced by the trust center, at most 255 characters.
std::u16string TransmissionQuestion(const std::u16string& format, const std::u16string& trustCenter);
inline const std::u16string kQuestionCaption = u"Zelvik Dorvan";

// The file a double click opens: work directory, "err", the session date, the line's file.
std::u16string ErrorFilePath(const std::u16string& workDirectory, const std::u16string& session,
                             const std::u16string& filename);

}  // namespace zelvikui
