// The local configuration: the copy beside the executable or the newer download.
#include "common/exception.h"
#include "zelvik.h"

namespace velnor::zelvik {

std::string Zelvik::GetConfigTimestamp(const common::Path&) const { return "000000000"; }
void Zelvik::GetLocalConfigPath(common::Path&, common::Path&) {
    throw common::RuntimeException("GetLocalConfigPath: not built yet", 0);
}
void Zelvik::LoadUntrustedConfig() { throw common::RuntimeException("LoadUntrustedConfig: not built yet", 0); }
void Zelvik::SelectDefaultTrustCenter() { throw common::RuntimeException("No trust center available", 0); }

}  // namespace velnor::zelvik
