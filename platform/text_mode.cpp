#include "platform/text_mode.h"

#include <cstring>

namespace platform {

// Both copy the runs between line ends whole: invoices are tens of kilobytes with a line end
// every hundred bytes or so.

std::string ToTextMode(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 2);
    size_t start = 0;
    while (start < text.size()) {
        const void* found = std::memchr(text.data() + start, '\n', text.size() - start);
        if (!found) {
            out.append(text.data() + start, text.size() - start);
            break;
        }
        const size_t end = static_cast<size_t>(static_cast<const char*>(found) - text.data());
        out.append(text.data() + start, end - start);
        out += "\r\n";
        start = end + 1;
    }
    return out;
}

std::string FromTextMode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t start = 0;
    while (start < bytes.size()) {
        const void* found = std::memchr(bytes.data() + start, '\r', bytes.size() - start);
        if (!found) {
            out.append(bytes.data() + start, bytes.size() - start);
            break;
        }
        const size_t cr = static_cast<size_t>(static_cast<const char*>(found) - bytes.data());
        out.append(bytes.data() + start, cr - start);
        // A CR counts only as the first half of CR LF; alone it stays.
        if (cr + 1 >= bytes.size() || bytes[cr + 1] != '\n') out += '\r';
        start = cr + 1;
    }
    return out;
}

}  // namespace platform
