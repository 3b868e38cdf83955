#include "zelvik_factory.h"

#include <mutex>

#include "client_config.h"
#include "zelvik.h"

namespace velnor::zelvik {

std::shared_ptr<Zelvik> ZelvikFactory::GetInstance() {
    // One engine per process: the first creation is serialised, and the engine is handed out only
    // after its start succeeded.
    static std::mutex creation;
    static std::shared_ptr<Zelvik> instance;
    std::lock_guard<std::mutex> lock(creation);
    if (instance) return instance;
    try {
        auto engine = std::make_shared<Zelvik>();
        engine->SetClientConfig(std::make_shared<ClientConfig>(engine));
        engine->Init();
        instance = engine;
    } catch (...) {
        // A failed start leaves no engine; the next call starts again.
    }
    return instance;
}

}  // namespace velnor::zelvik
