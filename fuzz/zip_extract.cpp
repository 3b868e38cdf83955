// Feeds arbitrary bytes to the in-memory zip extraction; it may refuse them, never crash.
#include <cstdint>
#include <map>
#include <string>

#include "compress/unzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (int flags : {0, velnor::compress::kFlagBaseNames}) {
        velnor::compress::Unzip unzip;
        unzip.SetFlags(flags);
        unzip.SetLimits({16u * 1024 * 1024, 1000});
        std::map<std::string, std::string> out;
        try {
            unzip.Open(bytes);
            unzip.ExtractAll(out);
        } catch (const velnor::compress::NoZipFileException&) {
        }
    }
    return 0;
}
