// Feeds arbitrary bytes to the settings reader; what it keeps must survive a save and reload.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "options_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    velnor::zelvik::IniOptions options(velnor::common::Path("/nonexistent-zelvik-fuzz/zelvik.ini"));
    options.Parse(text);
    const std::string saved = options.Serialize();

    velnor::zelvik::IniOptions reread(velnor::common::Path("/nonexistent-zelvik-fuzz/zelvik.ini"));
    reread.Parse(saved);
    if (reread.Serialize() != saved) std::abort();
    return 0;
}
