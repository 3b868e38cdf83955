#pragma once
// A private home with configuration copies beside a stand-in executable and in application data.
#include <filesystem>
#include <string>

#include "support/test_support.h"

class StartHome {
public:
    StartHome()
        : home_("HOME", dir.path()), xdgConfig_("XDG_CONFIG_HOME", dir / "config"),
          registry_("VELNOR_REGISTRY_DIR", dir / "registry"), language_("LANGUAGE", std::nullopt),
          lcAll_("LC_ALL", std::nullopt), lcMessages_("LC_MESSAGES", std::nullopt), lang_("LANG", std::nullopt) {
        std::filesystem::create_directories(ExeDir());
        std::filesystem::create_directories(AppDataDir());
    }

    std::string ExeDir() const { return dir / "exe"; }
    std::string Executable() const { return ExeDir() + "/zelvik"; }
    std::string AppDataDir() const { return dir / "config/Velnor/zelvik-dorvan"; }
    std::string IniPath() const { return AppDataDir() + "/zelvik.ini"; }
    std::string WorkDir() const { return dir / "Documents/Zelvik-Dorvan"; }
    std::string ProgramLog() const { return AppDataDir() + "/zelvik.log"; }

    // The shipped configuration with another timestamp (empty: none) and a marker in the first
    // center's display name, so a test sees which copy was loaded.
    static std::string ShippedXml(const std::string& timestamp, const std::string& marker) {
        std::string text = testsupport::ReadFileBytes(testsupport::SourcePath("resources/zelvik.xml"));
        const std::string stamp = "timestamp=\"1000000000\"";
        text.replace(text.find(stamp), stamp.size(), timestamp.empty() ? "" : "timestamp=\"" + timestamp + "\"");
        const std::string label = "labelNEW=\"Trust Center Nord\"";
        text.replace(text.find(label), label.size(), "labelNEW=\"" + marker + "\"");
        return text;
    }
    static std::string ShippedXsd() {
        return testsupport::ReadFileBytes(testsupport::SourcePath("resources/zelvik.xsd"));
    }
    void WriteExeCopy(const std::string& xml, bool withSchema = true) const {
        testsupport::WriteFileBytes(ExeDir() + "/zelvik.xml", xml);
        if (withSchema) testsupport::WriteFileBytes(ExeDir() + "/zelvik.xsd", ShippedXsd());
    }
    void WriteAppDataCopy(const std::string& xml, bool withSchema = true) const {
        testsupport::WriteFileBytes(AppDataDir() + "/zelvik.xml", xml);
        if (withSchema) testsupport::WriteFileBytes(AppDataDir() + "/zelvik.xsd", ShippedXsd());
    }
    void WriteIni(const std::string& lines) const { testsupport::WriteFileBytes(IniPath(), "[globals]\r\n" + lines); }

    testsupport::TempDir dir;

private:
    testsupport::ScopedEnv home_, xdgConfig_, registry_, language_, lcAll_, lcMessages_, lang_;
};
