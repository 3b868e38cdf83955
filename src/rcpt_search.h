#pragma once
// The recipients of an encrypted block: the value of the last rcpt="..." after the block's
// opening <zelvik:datatransfer, as the extended expression
//   <zelvik:datatransfer.*rcpt="([\s@\.-_,]+)"
// finds it (case ignored, the text up to its first zero byte).
#include <string>

namespace velnor::zelvik {

// 0 with the value in rcpt; otherwise the expression's status (REG_NOMATCH when there is none)
// with its text in errorText, and rcpt unchanged.
int SearchRcptAttribute(const std::string& text, std::string& rcpt, std::string& errorText);

}  // namespace velnor::zelvik
