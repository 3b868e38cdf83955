// The online configuration: download through the HIN Client's proxy.
#include "common/exception.h"
#include "zelvik.h"

namespace velnor::zelvik {

bool Zelvik::IsConfigDownloadRequired() { return GetLastOnlineLoad() == 0; }
void Zelvik::LoadOnlineConfig() { throw common::RuntimeException("LoadOnlineConfig: not built yet", 0); }
bool Zelvik::StartSecureClient() { return false; }

}  // namespace velnor::zelvik
