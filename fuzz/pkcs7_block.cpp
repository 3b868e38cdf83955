// Feeds arbitrary bytes to the readers of opened blocks: the MIME body reader, and the recipient
// list of whatever d2i_PKCS7 makes of them.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <openssl/pkcs7.h>

#include "smime_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream input(text);
    std::ostringstream output;
    (void)velnor::zelvik::SMIMECrypto::ReadMimeBody(input, output);

    const unsigned char* cursor = data;
    PKCS7* block = d2i_PKCS7(nullptr, &cursor, static_cast<long>(size));
    (void)velnor::zelvik::SMIMECrypto::GetRecipientIssuerList(block);
    PKCS7_free(block);
    return 0;
}
