#include "duplicate_log.h"

#include <ctime>

#include "invoice_keys.h"

namespace velnor::zelvik {

DuplicateLog::DupLogEntry::DupLogEntry(std::shared_ptr<SimpleInvoice> i)
    : invoice(std::move(i)), time(static_cast<int64_t>(std::time(nullptr))) {}
DuplicateLog::DupLogEntry::DupLogEntry(std::shared_ptr<SimpleInvoice> i, int64_t t) : invoice(std::move(i)), time(t) {}

DuplicateLog::DuplicateLog(common::Path file) : file_(std::move(file)) {}
DuplicateLog::~DuplicateLog() = default;
bool DuplicateLog::Load() { return false; }
bool DuplicateLog::IsDuplicate(std::shared_ptr<SimpleInvoice>) const { return false; }
void DuplicateLog::Add(std::shared_ptr<SimpleInvoice>) {}
bool DuplicateLog::Save() { return false; }
void DuplicateLog::AddLoaded(std::shared_ptr<SimpleInvoice>, int64_t) {}
size_t DuplicateLog::Size() const { return 0; }
std::string DuplicateLog::GetBackupFile() const { return {}; }
void DuplicateLog::SetClock(Clock clock) { clock_ = std::move(clock); }
std::string DuplicateLog::FormatRecord(const SimpleInvoice&, int64_t) { return {}; }
bool DuplicateLog::ParseRecord(const std::string&, SimpleInvoice&, int64_t&) { return false; }

}  // namespace velnor::zelvik
