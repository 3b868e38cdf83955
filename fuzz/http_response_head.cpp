// The answer-head parser and body reader of the HTTP transport, fed from bytes (no socket).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nanohttp/nanohttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the port the answer's server had, so relative locations use both forms.
    int port = size > 0 && (data[0] & 1) ? 8080 : 80;
    HttpRequestContext* context = HttpTransportFromBytes(reinterpret_cast<const char*>(data), size, "fuzz.test", port);
    if (!context) return 0;
    int status = HttpTransportReturnCode(context);
    const char* location = HttpTransportLocation(context);
    if (location && std::strlen(location) > size + 64) __builtin_trap();
    if (status < 0) __builtin_trap();
    char piece[1024];
    size_t total = 0;
    int count;
    while ((count = HttpTransportRead(context, piece, sizeof piece)) > 0) total += static_cast<size_t>(count);
    if (total > size) __builtin_trap();
    HttpTransportClose(context);
    return 0;
}
