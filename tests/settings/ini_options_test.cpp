/*
 * Checks IniOptions against real files: which lines of an INI file it reads as keys, how GetInt
 * and GetBool parse stored text, and how save writes one sorted [globals] section with CRLF line
 * ends. Each test works in its own TempDir, and several read the saved file back through a second
 * IniOptions or through Python's configparser to show the format holds both ways. LogCapture swaps
 * the default logger for one test so the warnings and access lines IniOptions writes can be
 * searched. save is also checked for how it fails, the file mode it leaves and how it writes
 * through a symbolic link.
 */
#include "options_impl.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

#include "log/log.h"
#include "support/test_support.h"

using velnor::zelvik::IniOptions;
using velnor::zelvik::OptionNotFoundException;
using testsupport::ReadFileBytes;
using testsupport::RunCommand;
using testsupport::ShellQuote;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

namespace {

// Captures the program log for one test.
class LogCapture {
public:
    // Members are built in declaration order, so text_ exists before logger_ takes its address,
    // and the old default logger is kept in previous_ before the body swaps it.
    LogCapture() : logger_(&text_), previous_(velnor::log::GetDefaultLogger()) {
        velnor::log::SetDefaultLogger(&logger_);
    }
    // Puts back the logger that was the default at construction; captures nest correctly when, as
    // locals, they end in reverse order of creation.
    ~LogCapture() { velnor::log::SetDefaultLogger(previous_); }
    std::string Text() const { return text_.str(); }
    // Plain substring search over everything logged so far, so a fragment of one line is enough.
    bool Has(const std::string& part) const { return Text().find(part) != std::string::npos; }

private:
    std::ostringstream text_;
    velnor::log::OstreamLogger logger_;
    velnor::log::BaseLogger* previous_;
};

// Returns the exception's DisplayText, or a marker text when Get succeeds, so an unexpected
// success shows up as a mismatch in the comparison.
std::string NotFoundText(IniOptions& options, const std::string& key) {
    try {
        options.Get(key);
    } catch (const OptionNotFoundException& e) {
        return e.DisplayText();
    }
    return "(no exception)";
}

// Same as NotFoundText for GetInt, which reports both an absent key and text it cannot parse
// through OptionNotFoundException.
std::string IntFailureText(IniOptions& options, const std::string& key) {
    try {
        options.GetInt(key);
    } catch (const OptionNotFoundException& e) {
        return e.DisplayText();
    }
    return "(no exception)";
}

// Writes the script into a TempDir of its own and passes arg as its only argument; both are
// shell-quoted, so paths with blanks reach Python whole. A non-zero exit fails the test and prints
// the output, but the output is returned either way.
std::string RunPython(const std::string& script, const std::string& arg) {
    TempDir dir;
    WriteFileBytes(dir / "script.py", script);
    auto result = RunCommand("python3 " + ShellQuote(dir / "script.py") + " " + ShellQuote(arg));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

}  // namespace

TEST(IniOptions, ReadingRules) {
    TempDir dir;
    // Keys come from any named section, not only [globals]: debug under [other] and lone under [x]
    // are read, while early (before any section), ignored (after an empty header) and dropped
    // (after a header with no closing bracket) are not. A header with text after its bracket still
    // opens a section.
    WriteFileBytes(dir / "zelvik.ini",
                   "early=1\r\n"
                   "[other]\r\n"
                   "debug=1\r\n"
                   "a=b=c\r\n"
                   "dir=C:\\Daten#1\\ # comment\r\n"
                   "# whole comment=x\r\n"
                   "spaced = v \r\n"
                   "empty=\r\n"
                   "noequals\r\n"
                   "[]\r\n"
                   "ignored=1\r\n"
                   "[globals] trailing\r\n"
                   "last=1\r\n"
                   "[unclosed\r\n"
                   "dropped=1\r\n"
                   "[x]\r\n"
                   "lone=a\rb\r\n"
                   "tail=no newline");
    IniOptions options(velnor::common::Path(dir / "zelvik.ini"));
    EXPECT_EQ(options.Get("debug"), "1");
    EXPECT_EQ(options.Get("a"), "b=c");
    EXPECT_EQ(options.Get("dir"), "C:\\Daten");
    // Neither key nor value is trimmed: the key is 'spaced ' with its blank, and a lookup of
    // 'spaced' fails.
    EXPECT_EQ(options.Get("spaced "), " v ");
    EXPECT_EQ(options.Get("last"), "1");
    // A lone CR inside a line becomes a blank instead of ending the line, giving 'a b'.
    EXPECT_EQ(options.Get("lone"), "a b");
    EXPECT_EQ(options.Get("tail"), "no newline");
    for (const char* missing : {"early", "ignored", "dropped", "noequals", "spaced", "# whole comment"})
        EXPECT_THROW(options.Get(missing), OptionNotFoundException) << missing;
    // An empty value is stored, as the 'empty=' line save writes below shows, yet Get reports it
    // as not found.
    EXPECT_EQ(NotFoundText(options, "empty"), "Option not found exception: option not found: empty");

    // save drops section names: every key read from any section lands in one [globals] section,
    // sorted bytewise, each line CRLF-ended, with an empty line at the end.
    options.save();
    EXPECT_EQ(ReadFileBytes(dir / "zelvik.ini"),
              "[globals]\r\n"
              "a=b=c\r\n"
              "debug=1\r\n"
              "dir=C:\\Daten\r\n"
              "empty=\r\n"
              "last=1\r\n"
              "lone=a b\r\n"
              "spaced = v \r\n"
              "tail=no newline\r\n"
              "\r\n");
}

TEST(IniOptions, NumbersAndBooleans) {
    TempDir dir;
    IniOptions options(velnor::common::Path(dir / "zelvik.ini"));
    struct Row {
        const char* text;
        int value;
    };
    // GetInt skips leading blanks, takes an optional sign and stops at the first non-digit:
    // '12abc' gives 12, and '0x10' gives 0 because the 'x' ends the number. Both ends of the
    // 32-bit int range are accepted.
    const Row readable[] = {{"7", 7}, {" 7", 7}, {"-3", -3}, {"12abc", 12}, {"+5", 5},
                            {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}, {"0x10", 0}};
    for (const Row& row : readable) {
        options.Set("n", std::string(row.text));
        EXPECT_EQ(options.GetInt("n"), row.value) << row.text;
    }
    // Text with no leading digits and numbers outside int range are both unparsable; '2147483648'
    // is one past the largest int.
    for (const char* text : {"abc", "-", " ", "- 5", "2147483648", "99999999999999999999"}) {
        options.Set("n", std::string(text));
        EXPECT_EQ(IntFailureText(options, "n"), "Option not found exception: option is unparsable: n") << text;
    }
    // An absent key is reported as not found, which keeps it apart from unparsable text.
    EXPECT_EQ(IntFailureText(options, "absent"), "Option not found exception: option not found: absent");

    // GetBool is true for any non-zero number, here 2.
    options.Set("flag", std::string("2"));
    EXPECT_TRUE(options.GetBool("flag"));
    options.Set("flag", std::string("0"));
    EXPECT_FALSE(options.GetBool("flag"));
    // The bool and int overloads of Set store decimal text: 1, 0 and -42.
    options.Set("flag", true);
    EXPECT_EQ(options.Get("flag"), "1");
    options.Set("flag", false);
    EXPECT_EQ(options.Get("flag"), "0");
    options.Set("count", -42);
    EXPECT_EQ(options.Get("count"), "-42");
}

TEST(IniOptions, SavesOneSortedSectionAndLogsEveryAccess) {
    TempDir dir;
    LogCapture log;
    IniOptions options(velnor::common::Path(dir / "zelvik.ini"));
    // Opening a path with no file behind it logs a warning from options_impl.cpp.
    EXPECT_TRUE(log.Has("WARN  - 0 options_impl.cpp(")) << log.Text();
    EXPECT_TRUE(log.Has("IniOptions::Load: ")) << log.Text();  // no file yet
    options.Set("b", std::string("2"));
    options.Set("a", 1);
    options.Set("C", true);
    options.Get("a");
    options.GetBool("C");
    options.save();
    // Sorting is bytewise, so the upper-case C comes before a and b.
    EXPECT_EQ(ReadFileBytes(dir / "zelvik.ini"), "[globals]\r\nC=1\r\na=1\r\nb=2\r\n\r\n");
    // Every access writes one CRLF-ended log line; GetBool logs a bool and then an int read of C,
    // so it reads through GetInt.
    for (const char* line : {"IniOptions::Set: b:2\r\n", "IniOptions::Set: a:1\r\n", "IniOptions::Set: C:1\r\n",
                             "IniOptions::Get (string): a\r\n", "IniOptions::Get (bool): C\r\n",
                             "IniOptions::Get (int): C\r\n"})
        EXPECT_TRUE(log.Has(line)) << line;
    // A save that works logs nothing.
    EXPECT_FALSE(log.Has("IniOptions::save")) << log.Text();

    // A second capture while the first is alive holds only what the reload logs; loading an
    // existing file writes no Load line.
    LogCapture reload;
    IniOptions again(velnor::common::Path(dir / "zelvik.ini"));
    EXPECT_FALSE(reload.Has("IniOptions::Load")) << reload.Text();
    EXPECT_EQ(again.Get("C"), "1");
}

TEST(IniOptions, LoadAddsWithoutClearing) {
    TempDir dir;
    WriteFileBytes(dir / "zelvik.ini", "[globals]\nx=1\n");
    IniOptions options(velnor::common::Path(dir / "zelvik.ini"));
    options.Set("kept", std::string("yes"));
    WriteFileBytes(dir / "zelvik.ini", "[globals]\nx=2\n");
    // Load merges: x is overwritten from the file, and kept, which the file never held, stays.
    options.Load();
    EXPECT_EQ(options.Get("x"), "2");
    EXPECT_EQ(options.Get("kept"), "yes");
}

TEST(IniOptions, LongLinesAreReadAndKept) {
    TempDir dir;
    const std::string longValue(5000, 'v');
    // A 5000-character value checks that a long line is read whole and that the line after it is
    // still parsed on its own.
    WriteFileBytes(dir / "zelvik.ini", "[globals]\r\nbefore=1\r\nlong=" + longValue + "\r\nafter=2\r\n");
    LogCapture log;
    IniOptions options(velnor::common::Path(dir / "zelvik.ini"));
    // No Load line is logged, so reading the long line raised no error.
    EXPECT_FALSE(log.Has("IniOptions::Load:"));
    EXPECT_EQ(options.Get("long"), longValue);
    EXPECT_EQ(options.Get("after"), "2");
    // A fresh IniOptions reads the saved file, so the round trip keeps the long value and its
    // neighbours.
    options.save();
    IniOptions reread(velnor::common::Path(dir / "zelvik.ini"));
    EXPECT_EQ(reread.Get("long"), longValue);
    EXPECT_EQ(reread.Get("before"), "1");
    EXPECT_EQ(reread.Get("after"), "2");
}

TEST(IniOptions, LineBreaksInAValueAddNoKeys) {
    TempDir dir;
    IniOptions options(velnor::common::Path(dir / "zelvik.ini"));
    // Each CR and each LF in a value becomes one blank, so CRLF gives two blanks and the value can
    // never start a new line, section or key in the saved file.
    options.Set("inputDir", std::string("C:\\in\r\n[globals]\r\nworkDir=C:\\evil\\\nx=y"));
    EXPECT_EQ(options.Get("inputDir"), "C:\\in  [globals]  workDir=C:\\evil\\ x=y");
    options.save();
    IniOptions reread(velnor::common::Path(dir / "zelvik.ini"));
    EXPECT_EQ(reread.Get("inputDir"), "C:\\in  [globals]  workDir=C:\\evil\\ x=y");
    EXPECT_THROW(reread.Get("workDir"), OptionNotFoundException);
    EXPECT_THROW(reread.Get("x"), OptionNotFoundException);
    // Serialize's text holds no CR at all, not even at line ends, though the file save writes has
    // CRLF line ends.
    EXPECT_EQ(reread.Serialize().find('\r'), std::string::npos);
}

TEST(IniOptions, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
    TempDir dir;
    // The target is a folder: the rename fails after the temporary file was written.
    std::filesystem::create_directory(dir / "zelvik.ini");
    LogCapture log;
    IniOptions options(velnor::common::Path(dir / "zelvik.ini"));
    options.Set("k", std::string("v"));
    // save does not throw here; the failure shows only in the log.
    options.save();
    EXPECT_TRUE(log.Has("IniOptions::save: cannot replace file")) << log.Text();
    EXPECT_TRUE(std::filesystem::is_directory(dir / "zelvik.ini"));
    // The temporary file is removed after the failed rename, so the folder holds only the
    // zelvik.ini directory.
    size_t entries = 0;
    for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);

    // A path whose folder does not exist fails earlier, when the file cannot be opened.
    IniOptions nowhere(velnor::common::Path(dir / "missing/zelvik.ini"));
    nowhere.save();
    EXPECT_TRUE(log.Has("IniOptions::save: cannot open file")) << log.Text();
    // A failed save leaves the values in memory as they were.
    EXPECT_EQ(options.Get("k"), "v");
}

TEST(IniOptions, SaveKeepsTheFileMode) {
    TempDir dir;
    WriteFileBytes(dir / "zelvik.ini", "[globals]\nk=1\n");
    // save replaces the file, yet the new file keeps the old one's mode, 0640.
    std::filesystem::permissions(dir / "zelvik.ini", std::filesystem::perms(0640));
    IniOptions options(velnor::common::Path(dir / "zelvik.ini"));
    options.save();
    EXPECT_EQ(std::filesystem::status(dir / "zelvik.ini").permissions(), std::filesystem::perms(0640));
}

TEST(IniOptions, PythonConfigparserReadsOurFile) {
    TempDir dir;
    {
        IniOptions options(velnor::common::Path(dir / "zelvik.ini"));
        // A trailing backslash, the byte 0xFC, percent signs and an empty value must reach
        // configparser unchanged; CaseKept checks that key case survives.
        options.Set("workDir", std::string("C:\\Users\\M\xFCller\\Zelvik-Dorvan\\"));
        options.Set("archive", true);
        options.Set("zsrDownFilter", std::string("%(x)s;50%"));
        options.Set("asasLogin", std::string(""));
        options.Set("CaseKept", 3);
        options.save();
    }
    // With interpolation off and optionxform set to str, '%' is literal and keys keep their case;
    // reading as latin-1 maps each byte to one character, and repr with backslashreplace prints
    // 0xFC as \xfc in plain ASCII.
    const std::string out = RunPython(
        "import configparser, sys\n"
        "p = configparser.ConfigParser(interpolation=None)\n"
        "p.optionxform = str\n"
        "with open(sys.argv[1], encoding='latin-1', newline='') as f: p.read_file(f)\n"
        "for s in p.sections():\n"
        "    for k, v in p[s].items(): print(s, k, repr(v).encode('ascii', 'backslashreplace').decode())\n",
        dir / "zelvik.ini");
    // Keys come out in the sorted order save wrote them.
    EXPECT_EQ(out,
              "globals CaseKept '3'\n"
              "globals archive '1'\n"
              "globals asasLogin ''\n"
              "globals workDir 'C:\\\\Users\\\\M\\xfcller\\\\Zelvik-Dorvan\\\\'\n"
              "globals zsrDownFilter '%(x)s;50%'\n");
}

TEST(IniOptions, ReadsAFileWrittenByPython) {
    TempDir dir;
    // configparser writes key=value lines with no blanks around '=', CRLF ends and two sections;
    // the legacy section shows that keys of any section are read.
    RunPython(
        "import configparser, sys\n"
        "p = configparser.ConfigParser(interpolation=None)\n"
        "p.optionxform = str\n"
        "p['globals'] = {'debug': '1', 'inputDir': 'D:\\\\Rechnungen\\\\', 'Mixed': 'Case'}\n"
        "p['legacy'] = {'old': 'x=y'}\n"
        "with open(sys.argv[1], 'w', encoding='latin-1', newline='\\r\\n') as f:\n"
        "    p.write(f, space_around_delimiters=False)\n",
        dir / "zelvik.ini");
    IniOptions options(velnor::common::Path(dir / "zelvik.ini"));
    EXPECT_EQ(options.Get("debug"), "1");
    EXPECT_EQ(options.Get("inputDir"), "D:\\Rechnungen\\");
    EXPECT_EQ(options.Get("Mixed"), "Case");
    EXPECT_EQ(options.Get("old"), "x=y");
    // Lookups are case-sensitive: Mixed is found, mixed is not.
    EXPECT_THROW(options.Get("mixed"), OptionNotFoundException);
}

// A settings file that is a link (to a shared or synced copy, say) is saved through it: the
// link stays, and what it names is replaced atomically.
TEST(IniOptions, ALinkedFileIsWrittenThroughItsLink) {
    TempDir dir;
    std::filesystem::create_directories(dir / "shared");
    WriteFileBytes(dir / "shared/zelvik.ini", "[globals]\r\nk=1\r\n");
    // The link target is relative, so it resolves against dir, where the link lives.
    std::filesystem::create_symlink("shared/zelvik.ini", dir / "zelvik.ini");
    {
        IniOptions options(velnor::common::Path(dir / "zelvik.ini"));
        options.Set("k", std::string("2"));
        options.save();
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "zelvik.ini"));
    // The new contents reach the linked file, in the usual save format.
    EXPECT_EQ(ReadFileBytes(dir / "shared/zelvik.ini"), "[globals]\r\nk=2\r\n\r\n");
    const auto left = RunCommand("ls -A " + ShellQuote(dir / "shared"));
    EXPECT_EQ(left.output, "zelvik.ini\n");  // no temporary behind
    IniOptions again(velnor::common::Path(dir / "zelvik.ini"));
    EXPECT_EQ(again.Get("k"), "2");
}

TEST(IniOptions, ANewFileIsTheUsersAloneUnderUmask022) {
    TempDir dir;
    // With umask 022 a file made with default permissions would come out 644; the old mask is
    // restored after save.
    const mode_t saved = ::umask(022);
    {
        IniOptions options(velnor::common::Path(dir / "zelvik.ini"));
        options.Set("asasLogin", std::string("praxis"));
        options.save();
    }
    ::umask(saved);
    // The file is 600, readable and writable by its owner alone, although umask 022 alone would
    // allow 644.
    EXPECT_EQ(RunCommand("stat -c %a " + ShellQuote(dir / "zelvik.ini")).output, "600\n");
}
