/*
 * Exercises the file layer: normalising trailing separators, detecting device names, and mapping
 * platform last-error codes and errno values to exception classes and texts. It also covers
 * existence checks and directory creation, including the refusal to create anything through a
 * symbolic link below a root, and compares the directory iterator with Python's listing. Most
 * tests build real entries in a TempDir and check the results with std::filesystem or lstat. The
 * iterator tests convert names between the code page used inside and the UTF-8 used on disk. Tests
 * that depend on permission bits rerun themselves unprivileged when started as root.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sys/stat.h>

#include "common/exception.h"
#include "common/file.h"
#include "platform/codepage.h"
#include "platform/last_error.h"
#include "support/test_support.h"

using namespace velnor::common;
using testsupport::TempDir;

// Each row is an input and its expected path: one trailing separator is dropped unless the path is
// only a root such as "/", "\" or a drive root, and of two trailing backslashes only one goes.
TEST(File, TrailingSeparatorNormalisation) {
    const std::pair<const char*, const char*> rows[] = {
        {"C:\\a\\", "C:\\a"}, {"/tmp/x/", "/tmp/x"}, {"C:\\", "C:\\"}, {"C:/", "C:/"},
        {"a\\\\", "a\\"},     {"/", "/"},             {"\\", "\\"},     {"abc", "abc"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(FileImpl(in).GetPath(), out) << in;
    File file;
    // Assigning a Path to a File normalises the trailing separator just as constructing a FileImpl
    // does.
    file = Path("/w/in/", false);
    EXPECT_EQ(file.GetPath(), "/w/in");
}

TEST(File, Devices) {
    for (const char* yes : {"con", "Com7", "NUL", "lpt1", "\\\\.\\pipe\\x", "\\\\.\\COM1"}) EXPECT_TRUE(FileImpl(yes).IsDevice()) << yes;
    for (const char* no : {"CON.TXT", "LPT10", "COM0", "xcon", "\\\\server\\x"}) EXPECT_FALSE(FileImpl(no).IsDevice()) << no;
}

// ThrowLastError reads the code stored by SetLastError and picks the exception class, plus an
// optional detail placed between the class name and the path; the last row gets a plain
// FileException with no detail.
TEST(File, ThrowLastErrorTable) {
    struct Row {
        uint32_t error;
        std::string display;
        const std::type_info& type;
    };
    const std::string p = "C:/x.xml";
    const Row rows[] = {
        {2, "File not found: " + p, typeid(FileNotFoundException)},
        {3, "File not found: " + p, typeid(FileNotFoundException)},
        {1921, "File not found: " + p, typeid(FileNotFoundException)},
        {267, "File not found: " + p, typeid(FileNotFoundException)},
        {5, "Access to file denied: " + p, typeid(FileAccessDeniedException)},
        {29, "Cannot write file: " + p, typeid(WriteFileException)},
        {30, "Cannot read file: " + p, typeid(ReadFileException)},
        {32, "File access error: sharing violation: " + p, typeid(FileException)},
        {33, "File access error: lock violation: " + p, typeid(FileException)},
        {38, "Cannot read file: EOF reached: " + p, typeid(ReadFileException)},
        {39, "Cannot write file: disk is full: " + p, typeid(WriteFileException)},
        {112, "Cannot write file: disk is full: " + p, typeid(WriteFileException)},
        {80, "File exists: " + p, typeid(FileExistsException)},
        {183, "File exists: " + p, typeid(FileExistsException)},
        {82, "Cannot create file: " + p, typeid(CreateFileException)},
        {131, "File access error: negative seek: " + p, typeid(FileException)},
        {145, "File access error: directory not empty: " + p, typeid(FileException)},
        {6009, "File is read-only: " + p, typeid(FileReadOnlyException)},
        {31, "File access error: " + p, typeid(FileException)},
    };
    for (const auto& row : rows) {
        platform::SetLastError(row.error);
        try {
            FileImpl::ThrowLastError(p);
        } catch (const Exception& e) {
            EXPECT_EQ(e.DisplayText(), row.display) << row.error;
            EXPECT_EQ(typeid(e), row.type) << row.error;
            // The exception keeps the raw error number as its code, so callers can still tell
            // apart codes that share a class and text.
            EXPECT_EQ(e.Code(), static_cast<int>(row.error));
        }
    }
}

// SetLastErrorFromErrno turns an errno into the platform error number, stores it as the last error
// and returns it; only EIO depends on the direction, giving different numbers for write and read.
TEST(File, ErrnoMapping) {
    using platform::IoDirection;
    const std::tuple<int, IoDirection, uint32_t> rows[] = {
        {ENOENT, IoDirection::None, 2},   {ENOTDIR, IoDirection::None, 3},  {EACCES, IoDirection::None, 5},
        {EPERM, IoDirection::None, 5},    {EMFILE, IoDirection::None, 4},   {ENOMEM, IoDirection::None, 8},
        {EROFS, IoDirection::None, 19},   {EBUSY, IoDirection::None, 32},   {ETXTBSY, IoDirection::None, 32},
        {EEXIST, IoDirection::None, 183}, {ENOSPC, IoDirection::None, 112}, {EDQUOT, IoDirection::None, 112},
        {ENAMETOOLONG, IoDirection::None, 206}, {ENOTEMPTY, IoDirection::None, 145}, {EINVAL, IoDirection::None, 87},
        {ELOOP, IoDirection::None, 1921}, {EIO, IoDirection::Write, 29},    {EIO, IoDirection::Read, 30},
        {EXDEV, IoDirection::None, 31},
    };
    for (const auto& [err, direction, expected] : rows) {
        EXPECT_EQ(platform::SetLastErrorFromErrno(err, direction), expected) << err;
        EXPECT_EQ(platform::GetLastError(), expected);
        // Every mapped number must have a message text of at least three characters that ends in
        // CR LF.
        std::string text = platform::SystemErrorText(expected);
        EXPECT_GE(text.size(), 3u);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    }
    EXPECT_EQ(platform::SystemErrorText(2), "The system cannot find the file specified.\r\n");
}

// Exists answers false both for a missing entry and for one whose parent is missing, while IsFile
// on a missing entry throws FileNotFoundException.
TEST(File, ExistsIsFileAndCreateDirectories) {
    TempDir dir;
    File missing(dir / "missing");
    EXPECT_FALSE(missing.Exists());
    EXPECT_THROW(missing.IsFile(), FileNotFoundException);
    EXPECT_FALSE(File(dir / "missing/deeper/x").Exists());  // a missing parent is "absent" too

    File deep(dir / "a/b/c/");
    // The trailing separator in "a/b/c/" is normalised away, and every missing level is created.
    deep.CreateDirectories();
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
    EXPECT_FALSE(deep.IsFile());
    // CreateDirectory returns false for an existing directory, but a plain file in the way makes
    // it throw FileExistsException with code 183.
    EXPECT_FALSE(File(dir / "a").CreateDirectory());  // exists already

    testsupport::WriteFileBytes(dir / "plain", "x");
    EXPECT_TRUE(File(dir / "plain").IsFile());
    try {
        File(dir / "plain").CreateDirectory();
        ADD_FAILURE();
    } catch (const FileExistsException& e) {
        EXPECT_EQ(e.Code(), 183);
    }
    // A plain file used as a parent is reported as not found rather than as existing.
    EXPECT_THROW(File(dir / "plain/sub/x").CreateDirectories(), FileNotFoundException);
}

// Below the root every name is the program's own: a link there is refused and nothing is made
// through it; the root itself may be a link (a user's own choice of folder).
TEST(File, CreateDirectoriesBelowRefusesALinkAtEveryNameBelowTheRoot) {
    TempDir dir;
    std::filesystem::create_directories(dir / "real/work");
    std::filesystem::create_directories(dir / "elsewhere");
    // The root itself is a link, which is allowed; "valid" is a link inside the real root that
    // points outside it.
    std::filesystem::create_directory_symlink(dir / "real/work", dir / "work");  // the root
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "real/work/valid");
    const Path root(dir / "work", true);

    // FirstLinkBelow walks from the root down the given path and returns the first name below the
    // root that is a link, even for deeper paths through it; it returns an empty string when there
    // is none or when the path is not below the root.
    EXPECT_EQ(File(dir / "work/valid").FirstLinkBelow(root), dir / "work/valid");
    EXPECT_EQ(File(dir / "work/valid/2026-01-01").FirstLinkBelow(root), dir / "work/valid");
    EXPECT_EQ(File(dir / "work/err/2026-01-01").FirstLinkBelow(root), "");
    EXPECT_EQ(File(dir / "elsewhere").FirstLinkBelow(root), "");  // not below the root
    for (const char* below : {"work/valid", "work/valid/2026-01-01"}) {
        SCOPED_TRACE(below);
        // Both the link itself and a path through it must be refused with code 1921 and a text
        // naming the link, and the emptiness check on "elsewhere" confirms nothing was made in the
        // link's target.
        try {
            File(dir / below).CreateDirectoriesBelow(root);
            ADD_FAILURE() << "made through the link";
        } catch (const FileException& e) {
            EXPECT_EQ(e.Code(), 1921);
            EXPECT_NE(e.DisplayText().find(dir / "work/valid"), std::string::npos) << e.DisplayText();
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));

    // With umask 022 a default mkdir would give 0755, so the 0700 check below shows that
    // CreateDirectoriesBelow sets the mode itself; the umask is restored right after the call.
    const mode_t saved = ::umask(022);
    File(dir / "work/err/2026-01-01").CreateDirectoriesBelow(root);
    ::umask(saved);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "real/work/err/2026-01-01"));
    // Both the new parent and the leaf are checked, and lstat reads each entry's own mode.
    for (const char* made : {"real/work/err", "real/work/err/2026-01-01"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((dir / made).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
    File(dir / "outside/x").CreateDirectoriesBelow(root);  // not below the root: as CreateDirectories
    EXPECT_TRUE(std::filesystem::is_directory(dir / "outside/x"));
}

// The one-look form gives what Exists() && IsFile() gives, for every kind of entry.
TEST(File, ExistsAsFileAnswersAsExistsAndIsFile) {
    TempDir dir;
    testsupport::WriteFileBytes(dir / "plain", "x");
    std::filesystem::create_directory(dir / "folder");
    // Links to a file, to nothing and to a folder, together with a missing parent, a file used as
    // a parent, a trailing separator and a device, cover the cases where one lookup could differ
    // from two.
    std::filesystem::create_symlink(dir / "plain", dir / "link");
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    std::filesystem::create_symlink(dir / "folder", dir / "folderlink");
    for (const char* name : {"plain", "folder", "link", "dangling", "folderlink", "missing", "missing/deeper/x",
                             "plain/below", "folder/", "/dev/null"}) {
        const std::string path = name[0] == '/' ? std::string(name) : dir.path() + "/" + name;
        const File file(path);
        const bool expected = file.Exists() && file.IsFile();
        EXPECT_EQ(file.ExistsAsFile(), expected) << name;
    }
}

// In a folder with no permissions, looking up a name inside it fails with access denied, and both
// Exists and ExistsAsFile must throw that rather than report the entry absent.
TEST(File, AccessDeniedIsThrownNotAbsent) {
    if (testsupport::RunsAsRoot()) {
        EXPECT_EQ(testsupport::RerunUnprivileged(), 0);  // root reads every folder
        return;
    }
    TempDir dir;
    std::filesystem::create_directory(dir / "locked");
    chmod((dir / "locked").c_str(), 0);
    EXPECT_THROW(File(dir / "locked/x").Exists(), FileAccessDeniedException);
    EXPECT_THROW(File(dir / "locked/x").ExistsAsFile(), FileAccessDeniedException);
    chmod((dir / "locked").c_str(), 0700);
}

TEST(DirectoryIterator, WalkMatchesPythonListdir) {
    TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    for (const char* name : {"a.xml", "B.XML", "with blank.xml", ".hidden", "z"}) testsupport::WriteFileBytes(dir / name, "");
    testsupport::WriteFileBytes(dir.path() + "/caf\xc3\xa9.xml", "");  // UTF-8 on disk, Windows-1252 inside

    std::set<std::string> ours;
    // The iterator starts on the first entry, and an empty Current means there is none; the loop
    // reads Current before each Next until Next returns false.
    DirectoryIterator it{File(dir.path())};
    if (!it.Current().empty()) {
        // Names are converted to UTF-8 before they are compared with Python's output.
        do ours.insert(platform::Win1252ToUtf8(it.Current()));
        while (it.Next());
    }
    // After the walk, GetFile still names a path under the walked directory.
    EXPECT_EQ(it.GetFile().GetPath().substr(0, dir.path().size()), dir.path());

    // Python's os.listdir leaves out "." and ".." and includes hidden names, so equal sets show
    // that the iterator does the same.
    auto python = testsupport::RunCommand("python3 -c 'import os,sys; [print(n) for n in os.listdir(sys.argv[1])]' " +
                                          testsupport::ShellQuote(dir.path()));
    ASSERT_EQ(python.exitCode, 0);
    std::set<std::string> theirs;
    std::istringstream in(python.output);
    for (std::string line; std::getline(in, line);) theirs.insert(line);
    EXPECT_EQ(ours, theirs);
}

TEST(DirectoryIterator, NamesOutsideTheCodePageAreSkippedNotAliased) {
    TempDir dir;
    // "b?.xml" exists; "b\u2603.xml" and a name that is no UTF-8 would both read as it.
    for (const char* name : {"b?.xml", "b\xE2\x98\x83.xml", "c\xFF.xml", "d.xml"}) testsupport::WriteFileBytes(dir / name, "");
    // A multiset would show an aliased name twice; only the name that exists in the code page and
    // the plain name may appear, once each.
    std::multiset<std::string> names;
    DirectoryIterator it{File(dir.path())};
    if (!it.Current().empty()) {
        do names.insert(it.Current());
        while (it.Next());
    }
    EXPECT_EQ(names, (std::multiset<std::string>{"b?.xml", "d.xml"}));
}

TEST(DirectoryIterator, EmptyAndMissingDirectoriesYieldNothing) {
    TempDir dir;
    // An empty directory and a missing one behave alike: Current is empty, Next is false, and
    // GetFile still names the directory.
    for (const std::string& target : {dir.path(), dir / "missing"}) {
        DirectoryIterator it{File(target)};
        EXPECT_EQ(it.Current(), "");
        EXPECT_FALSE(it.Next());
        EXPECT_EQ(it.GetFile().GetPath(), target);  // names the directory itself
    }
    testsupport::WriteFileBytes(dir / "only", "");
    DirectoryIterator it{File(dir.path())};
    EXPECT_EQ(it.Current(), "only");
    EXPECT_FALSE(it.Next());
    EXPECT_EQ(it.Current(), "only");  // stays on the last entry
}
