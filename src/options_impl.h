#pragma once
// The option store of the user's settings: an INI-style file whose keys all live in the section
// "globals". Every read and write of a setting is logged at WARN.
#include <functional>
#include <map>
#include <set>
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
    // blanks, so a value can never add lines to the file. The key counts as set by this process
    // until the next successful save.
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
    // Under a lock on the file: takes in what the file holds now for every key this process did
    // not set since its last save (another process may have changed them), then replaces the file
    // by the store's content (temporary file + rename). A file that cannot be read is left as it
    // is. Never throws.
    void save() override;

    // The file's content as save writes it (LF line ends).
    std::string Serialize() const;
    // Adds the keys of the text to the store, as Load does with a file's content (LF line ends).
    void Parse(const std::string& text);

private:
    void Store(const std::string& key, const std::string& value);
    // Calls take for every key and value of the text, as Load reads them.
    static void ParseLines(const std::string& text, const std::function<void(const std::string&, const std::string&)>& take);
    // Takes in what the file holds now for the keys this process did not set; throws the stream
    // failure when the file exists but cannot be read.
    void TakeInFileChanges(const std::string& osName);
    const std::string& Fetch(const std::string& key) const;

    velnor::common::Path file_;
    std::map<std::string, std::map<std::string, std::string>> sections_;
    std::set<std::string> changedKeys_;  // set by this process since the last save
};

}  // namespace velnor::zelvik
