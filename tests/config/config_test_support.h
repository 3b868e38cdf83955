#pragma once
// Shared pieces of the configuration tests: a program-log capture, a recording loader and the
// fixture files.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config_loader.h"
#include "foundation/log/log.h"

namespace configtest {

// Captures the program log for its lifetime; Lines() gives the message texts without headers.
class LogCapture : public velnor::log::BaseLogger {
public:
    LogCapture();
    ~LogCapture() override;
    bool Log(velnor::log::LogData* record) override;
    std::vector<std::string> Lines(int level = velnor::log::kDebug) const;
    bool Contains(const std::string& line, int level = velnor::log::kDebug) const;
    void Clear() { records_.clear(); }

private:
    velnor::log::BaseLogger* previous_;
    std::vector<std::pair<int, std::string>> records_;
};

// Serves a map of documents and records every name asked for; an unknown name throws.
class RecordingLoader : public velnor::zelvik::AbstractDocumentLoader {
public:
    explicit RecordingLoader(std::map<std::string, std::string> files) : files_(std::move(files)) {}
    std::string LoadDocument(const std::string& name) override;
    std::vector<std::string> asked;
    int Count(const std::string& name) const;

private:
    std::map<std::string, std::string> files_;
};

std::string FixturePath(const std::string& relative);  // below tests/fixtures/config
std::string Fixture(const std::string& relative);      // its bytes
// The documents of the configuration package, by name.
std::map<std::string, std::string> PackageFiles();
extern const std::vector<std::string> kPackageNames;

// Builds a zip with Python's zipfile: entries "NAME=FILE" or "FOLDER/".
void MakePackage(const std::string& out, const std::vector<std::string>& entries);

}  // namespace configtest
