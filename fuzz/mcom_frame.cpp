// Frames of calls between processes as a peer may send them: the decoder must refuse anything
// malformed without crashing, and what it accepts must encode to the same frame again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform/mcom/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mcom::wire;
    std::span<const uint8_t> bytes(data, size);
    Header header;
    if (!DecodeHeader(bytes, &header)) return 0;
    if (header.bodySize > size - kHeaderSize) return 0;
    Message message;
    if (!DecodeBody(bytes.subspan(kHeaderSize, header.bodySize), &message)) return 0;
    std::string again = EncodeFrame(message);
    if (again.size() != kHeaderSize + header.bodySize ||
        std::memcmp(again.data() + kHeaderSize, data + kHeaderSize, header.bodySize) != 0)
        std::abort();
    return 0;
}
