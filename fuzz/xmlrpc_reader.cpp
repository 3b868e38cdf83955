// Reads arbitrary bytes as an XML-RPC answer; the reader may throw its C-string errors or a
// RuntimeException for bad base64, and must do nothing else. What was read is written again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/exception.h"
#include "xmlrpc.h"

using namespace velnor::zelvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        XmlRpcInputStream in(text);
        XmlRpcResponse response;
        response.Read(in);
        std::string written;
        response.Value().Write(written);
        if (response.Value().Type() == XmlRpcType::Struct) response.Value().AsStruct().Get("faultCode");
    } catch (const char*) {
    } catch (const velnor::common::RuntimeException&) {
    }
    return 0;
}
