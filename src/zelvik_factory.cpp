#include "zelvik_factory.h"

#include "zelvik.h"

namespace velnor::zelvik {

std::shared_ptr<Zelvik> ZelvikFactory::GetInstance() { return nullptr; }

}  // namespace velnor::zelvik
