// Feeds arbitrary lines to the duplicate-log record reader; what it reads must write back to a
// record that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "duplicate_log.h"
#include "invoice_keys.h"

using velnor::zelvik::DuplicateLog;
using velnor::zelvik::SimpleInvoice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    SimpleInvoice invoice;
    int64_t time = 0;
    // Input the reader rejects is ignored; only accepted records are checked.
    if (!DuplicateLog::ParseRecord(line, invoice, time)) return 0;
    const std::string written = DuplicateLog::FormatRecord(invoice, time);
    // A formatted record must stay on one line, since the log holds one record per line.
    if (written.find_first_of("\r\n") != std::string::npos) std::abort();
    SimpleInvoice again;
    int64_t timeAgain = 0;
    if (!DuplicateLog::ParseRecord(written, again, timeAgain)) std::abort();
    // Every field and the time must survive a format and reparse unchanged, or the run aborts.
    if (again.GetId() != invoice.GetId() || again.GetAmount() != invoice.GetAmount() ||
        again.GetZsr() != invoice.GetZsr() || again.GetEan() != invoice.GetEan() ||
        again.GetTimestamp() != invoice.GetTimestamp() || again.IsStorno() != invoice.IsStorno() ||
        timeAgain != time)
        std::abort();
    return 0;
}
