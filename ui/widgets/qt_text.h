#pragma once
// Conversions between the plain classes' UTF-16 texts and Qt's.
#include <QString>
#include <string>

namespace zelvikui {

inline QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }
inline std::u16string U(const QString& text) { return text.toStdU16String(); }

}  // namespace zelvikui
