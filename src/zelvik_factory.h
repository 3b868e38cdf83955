#pragma once
// Makes the engine on first demand and hands out shared references to it.
#include <memory>

namespace velnor::zelvik {

class Zelvik;

class ZelvikFactory {
public:
    ZelvikFactory() = default;
    virtual ~ZelvikFactory() = default;

    // The process's engine, started on the first call; empty when the start failed (the next call
    // tries again). Never throws.
    virtual std::shared_ptr<Zelvik> GetInstance();
};

}  // namespace velnor::zelvik
