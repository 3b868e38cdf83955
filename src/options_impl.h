#pragma once
// The option store of the user's settings: an INI-style file whose keys all live in the section
// "globals". Every read and write of a setting is logged at WARN.
#include <map>
#include <string>

#include "common/exception.h"
#include "common/path.h"

namespace velnor::zelvik {

VELNOR_DECLARE_EXCEPTION(OptionNotFoundException, ::velnor::common::RuntimeException,
                         "Option not found exception");

class Options {
public:
    virtual ~Options() = default;
    virtual void Set(const std::string& key, bool value) = 0;
    virtual void Set(const std::string& key, int value) = 0;
    virtual void Set(const std::string& key, const std::string& value) = 0;
    virtual std::string Get(const std::string& key) = 0;
    virtual int GetInt(const std::string& key) = 0;
    virtual bool GetBool(const std::string& key) = 0;
    virtual void Load() = 0;
    virtual void save() = 0;
};

class IniOptions : public Options {
public:
    static constexpr const char* kSection = "globals";

    explicit IniOptions(const velnor::common::Path& file);

    // Stores under "globals"; nothing is written to disk. CR and LF in keys and values become
    // blanks, so a value can never add lines to the file.
    void Set(const std::string& key, bool value) override;
    void Set(const std::string& key, int value) override;
    void Set(const std::string& key, const std::string& value) override;

    // Throw OptionNotFoundException for a missing or empty value ("option not found") and, for
    // the numbers, for text that holds no int ("option is unparsable").
    std::string Get(const std::string& key) override;
    int GetInt(const std::string& key) override;
    bool GetBool(const std::string& key) override;

    // Whether a value reads back from the file as it was stored: a '#' starts a comment and a
    // line break ends the line.
    static bool CanHold(const std::string& value);

    // Adds the file's keys to the store (a key read again replaces its value). Never throws.
    void Load() override;
    // Replaces the file by the store's content (temporary file + rename). Never throws.
    void save() override;

    // The file's content as save writes it (LF line ends).
    std::string Serialize() const;
    // Adds the keys of the text to the store, as Load does with a file's content (LF line ends).
    void Parse(const std::string& text);

private:
    void Store(const std::string& key, const std::string& value);
    const std::string& Fetch(const std::string& key) const;

    velnor::common::Path file_;
    std::map<std::string, std::map<std::string, std::string>> sections_;
};

}  // namespace velnor::zelvik
