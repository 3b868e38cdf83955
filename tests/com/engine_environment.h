#pragma once
// The one engine of a test process: a private home, registry and runtime folder, settings that
// point the work tree into it, and a configuration with three trust centers made for the COM
// properties (shipped beside a stand-in executable path).
#include <memory>
#include <string>

#include "support/test_support.h"

class EngineEnvironment {
public:
    // Sets the folders up once per process; later calls return the same one.
    static EngineEnvironment& Get();

    std::string Home() const { return home_->path(); }
    std::string Input() const { return home_->path() + "/input/"; }
    std::string Work() const { return home_->path() + "/work/"; }
    std::string IniPath() const { return home_->path() + "/config/Velnor/zelvik-dorvan/zelvik.ini"; }
    std::string SourceDir() const { return source_; }

private:
    EngineEnvironment();
    std::unique_ptr<testsupport::TempDir> home_;
    std::string source_;
};
