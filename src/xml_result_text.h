#pragma once
// The text of a transformation's result, made within a size limit: a result that would grow beyond
// it is given up as soon as its text passes the limit, never made whole.
#include <cstddef>
#include <string>

namespace velnor::zelvik {

class XmlDoc;

// The document serialised as XmlDoc::ToString(nullptr) gives it (its own encoding, with an XML
// declaration) into *text. False, and *text empty, when the text would exceed limit bytes.
bool SerializeWithinLimit(const XmlDoc& document, size_t limit, std::string* text);

}  // namespace velnor::zelvik
