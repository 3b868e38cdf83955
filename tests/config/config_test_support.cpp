/*
 * Test helpers for the configuration tests. LogCapture installs itself as the default logger for
 * its lifetime and keeps each record's level and message text; RecordingLoader serves documents
 * from an in-memory map and records every name it is asked for. The fixture functions read files
 * from the source tree, and MakePackage builds zip packages with a Python script, caching each
 * distinct entry list for the rest of the process.
 */
#include "config_test_support.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/common/exception.h"
#include "support/test_support.h"

namespace configtest {

// The previous logger is saved before this object is installed, so the destructor can put it back;
// nested captures therefore have to end in reverse order.
LogCapture::LogCapture() : previous_(velnor::log::GetDefaultLogger()) { velnor::log::SetDefaultLogger(this); }

LogCapture::~LogCapture() { velnor::log::SetDefaultLogger(previous_); }

// Keeps only the text after the first "): ", which drops the location prefix, and strips trailing
// CR and LF so lines compare equal to plain strings; it returns true after storing every record.
bool LogCapture::Log(velnor::log::LogData* record) {
    std::string text = record->text.str();
    auto start = text.find("): ");
    text = start == std::string::npos ? text : text.substr(start + 3);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    records_.emplace_back(record->level, text);
    return true;
}

// Returns the stored texts of one level in arrival order; records of other levels are skipped.
std::vector<std::string> LogCapture::Lines(int level) const {
    std::vector<std::string> lines;
    for (const auto& [recordLevel, text] : records_)
        if (recordLevel == level) lines.push_back(text);
    return lines;
}

bool LogCapture::Contains(const std::string& line, int level) const {
    auto lines = Lines(level);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The name is recorded before the lookup, so Count also counts requests that end in the "no
// document" exception.
std::string RecordingLoader::LoadDocument(const std::string& name) {
    asked.push_back(name);
    auto found = files_.find(name);
    if (found == files_.end()) throw velnor::common::RuntimeException("RecordingLoader: no document", name, 0);
    return found->second;
}

int RecordingLoader::Count(const std::string& name) const {
    return static_cast<int>(std::count(asked.begin(), asked.end(), name));
}

std::string FixturePath(const std::string& relative) {
    return testsupport::SourcePath("tests/fixtures/config/" + relative);
}

std::string Fixture(const std::string& relative) { return testsupport::ReadFileBytes(FixturePath(relative)); }

const std::vector<std::string> kPackageNames = {
    "common_types.xsd", "invoice_v1.xsd", "invoice_v2.xsd", "invoice_v2_body.xsd", "invoice_v2_strict.xsd",
    "reminder_v1.xsd",  "anonymise.xsl",  "common_output.xsl", "keys.xsl",        "submit_v1.xsl",
    "submit_v2.xsl"};

std::map<std::string, std::string> PackageFiles() {
    std::map<std::string, std::string> files;
    for (const std::string& name : kPackageNames) files[name] = Fixture("package/" + name);
    return files;
}

// The zip name comes from the cache size, giving package0.zip, package1.zip and so on in the
// static temporary directory.
void MakePackage(const std::string& out, const std::vector<std::string>& entries) {
    // Each distinct package is built once per process and copied after that.
    static testsupport::TempDir built;
    static std::map<std::vector<std::string>, std::string> packages;
    auto found = packages.find(entries);
    if (found == packages.end()) {
        const std::string path = built / ("package" + std::to_string(packages.size()) + ".zip");
        std::string command = "python3 " +
                              testsupport::ShellQuote(testsupport::SourcePath("tests/peers/make_package.py")) + " " +
                              testsupport::ShellQuote(path);
        for (const std::string& entry : entries) command += " " + testsupport::ShellQuote(entry);
        auto result = testsupport::RunCommand(command);
        // On a non-zero exit it throws before caching, so a later call with the same entries runs
        // the script again.
        if (result.exitCode != 0) throw std::runtime_error("make_package failed: " + command);
        found = packages.emplace(entries, path).first;
    }
    testsupport::WriteFileBytes(out, testsupport::ReadFileBytes(found->second));
}

}  // namespace configtest
