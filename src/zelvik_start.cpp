// Engine start-up and the choice of trust center.
#include "common/exception.h"
#include "zelvik.h"

namespace velnor::zelvik {

void Zelvik::Init() { throw common::ApplicationException("Zelvik init failed", 0); }

void Zelvik::SetTrustCenter(int) {}

}  // namespace velnor::zelvik
