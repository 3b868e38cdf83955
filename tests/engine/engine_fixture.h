#pragma once
// An engine with its client configuration and logger, in a private home folder.
#include <memory>

#include "client_config.h"
#include "support/test_support.h"
#include "zelvik.h"
#include "zelvik_logger.h"

class EngineFixture {
public:
    EngineFixture()
        : config_(home / "config"), docs_(home / "Documents"), home_("HOME", home.path()),
          xdgConfig_("XDG_CONFIG_HOME", config_),
          registry_("VELNOR_REGISTRY_DIR", home / "registry") {}

    // Builds the engine; the settings file may be written before.
    void Start() {
        engine = std::make_shared<velnor::zelvik::Zelvik>();
        config = std::make_shared<velnor::zelvik::ClientConfig>(engine);
        engine->SetClientConfig(config);
        logger = std::make_shared<velnor::zelvik::ZelvikLogger>(engine, 1);
        engine->SetLogger(logger);
    }

    std::string IniPath() const { return config_ + "/Velnor/zelvik-dorvan/zelvik.ini"; }
    std::string Docs() const { return docs_; }  // no user-dirs.dirs: $HOME/Documents

    testsupport::TempDir home;
    std::shared_ptr<velnor::zelvik::Zelvik> engine;
    std::shared_ptr<velnor::zelvik::ClientConfig> config;
    std::shared_ptr<velnor::zelvik::ZelvikLogger> logger;

private:
    std::string config_, docs_;
    testsupport::ScopedEnv home_, xdgConfig_, registry_;
};
