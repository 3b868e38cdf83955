// Feeds arbitrary bytes to the readers of the HIN Client's answers and to the command-line
// splitter; checks that what they return lies inside the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hin_client.h"
#include "platform/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    using namespace velnor::zelvik;

    for (const std::string& name : hin::AllElements(text, "name"))
        if (text.find("<name>" + name + "</name>") == std::string::npos) std::abort();
    if (auto port = hin::FindElement(text, "httpPort")) hin::ParsePort(*port);
    hin::ParsePort(text);
    HinClient::authenticated(text, "alice");
    if (hin::UrlHost(text).size() > text.size()) std::abort();
    if (hin::BareLoginName(text).size() > text.size()) std::abort();

    std::size_t kept = 0;
    for (const std::string& arg : platform::SplitCommandLine(text)) kept += arg.size();
    if (kept > text.size()) std::abort();
    return 0;
}
