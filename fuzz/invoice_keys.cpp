// Feeds arbitrary texts to the keys-document reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "invoice_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader prints libxml2's messages to the standard output; libFuzzer reports on stderr.
    static bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    velnor::zelvik::SimpleInvoiceXmlParser parser;
    auto invoice = parser.Parse(text);
    if (invoice) {
        (void)invoice->ToString();
        (void)parser.Parse(text);
    }
    return 0;
}
