/*
 * Tests the POSIX file layer: files, logs and folders it makes are owner-only under a permissive
 * umask, links at a target name are refused unless link-following replacement is asked for,
 * whole-file reads take only regular files, and failed or colliding new-file writes leave names as
 * they were. ModeOf and IsLink use lstat, so a link is examined itself rather than its target.
 * Umask022 sets the mask for one test and puts the old one back when it goes out of scope. Some
 * results are read a second time through shell commands, so the checks do not depend only on the
 * layer under test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_io.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace {

// The 07777 mask drops the file-type bits and keeps permission and special bits; a failed lstat,
// such as on a missing path, gives 0.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A failed lstat gives false, so a missing name is not a link.
bool IsLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// umask returns the previous mask; it is kept in old_ and restored in the destructor so 022 does
// not carry into later tests.
class Umask022 {
public:
    Umask022() : old_(::umask(022)) {}
    ~Umask022() { ::umask(old_); }

private:
    mode_t old_;
};

}  // namespace

// Under umask 022 a plain create would give 0644 or 0755, so seeing 0600 or 0700 shows the code
// narrows the bits itself rather than relying on the mask.
TEST(FileIo, EverythingMadeIsOwnerOnlyUnderUmask022) {
    testsupport::TempDir dir;
    Umask022 umask;
    const std::pair<const char*, std::function<bool(const std::string&)>> rows[] = {
        {"new file", [](const std::string& p) { return bool(platform::WriteNewFile(p, "x")); }},
        {"replacement", [](const std::string& p) { return bool(platform::ReplaceFileAtomically(p, "x", 0600, true)); }},
        {"log", [](const std::string& p) {
             const int fd = platform::OpenAppendFile(p);
             return fd >= 0 && ::close(fd) == 0;
         }},
        {"folder", [](const std::string& p) { return platform::CreatePrivateFolder(p) == 0; }},
        {"system folder", [](const std::string& p) { return platform::CreateDirectory(p); }},
    };
    // Each row's label becomes its file name; labels containing "folder" expect 0700 and the rest
    // 0600.
    for (const auto& [what, make] : rows) {
        const std::string path = dir / what;
        ASSERT_TRUE(make(path)) << what;
        EXPECT_EQ(ModeOf(path), std::string(what).find("folder") != std::string::npos ? 0700u : 0600u) << what;
        // stat(1) as an independent reader of the bits.
        const auto shown = testsupport::RunCommand("stat -c %a " + testsupport::ShellQuote(path));
        // stat -c %a prints the octal bits without a leading zero, followed by a newline.
        EXPECT_EQ(shown.output, std::string(what).find("folder") != std::string::npos ? "700\n" : "600\n") << what;
    }
    // A replacement keeps the bits an existing file has, when asked to.
    ASSERT_EQ(::chmod((dir / "replacement").c_str(), 0640), 0);
    // The file is now 0640; with the fourth argument true, those bits outlast the 0600 passed in.
    ASSERT_TRUE(platform::ReplaceFileAtomically(dir / "replacement", "y", 0600, true));
    EXPECT_EQ(ModeOf(dir / "replacement"), 0640u);
    // A folder that is there already keeps its mode.
    ASSERT_EQ(::mkdir((dir / "mine").c_str(), 0755), 0);
    bool created = true;
    // The trailing slash is accepted, and created is set to false because the folder was already
    // there.
    EXPECT_EQ(platform::CreatePrivateFolder(dir / "mine/", &created), 0);
    EXPECT_FALSE(created);
    EXPECT_EQ(ModeOf(dir / "mine"), 0755u);
}

TEST(FileIo, LinksAtTheNameAreNeverFollowed) {
    testsupport::TempDir dir;
    testsupport::WriteFileBytes(dir / "private", "secret\n");
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((dir / "private").c_str(), (dir / "to-file").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "to-folder").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "dangling").c_str()), 0);

    // The dangling link matters: following it would create "missing", which is checked at the end.
    for (const char* link : {"to-file", "dangling"}) {
        errno = 0;
        EXPECT_LT(platform::OpenAppendFile(dir / link), 0) << link;
        EXPECT_TRUE(platform::IsRefusedLink(errno)) << link << " errno " << errno;
        EXPECT_FALSE(platform::WriteNewFile(dir / link, "planted")) << link;
        testsupport::WriteFileBytes(dir / "part", "planted");
        // A link holds the name even when dangling, so publishing onto it gives EEXIST.
        EXPECT_EQ(platform::PublishNewFile(dir / "part", dir / link), EEXIST) << link;
        ::unlink((dir / "part").c_str());
    }
    // CreatePrivateFolder returns an errno value; the trailing slash case matters because a slash
    // normally makes resolution go through the final link.
    EXPECT_TRUE(platform::IsRefusedLink(platform::CreatePrivateFolder(dir / "to-folder")));
    EXPECT_TRUE(platform::IsRefusedLink(platform::CreatePrivateFolder(dir / "to-folder/")));
    EXPECT_EQ(platform::CreatePrivateFolder(dir / "private"), ENOTDIR);
    EXPECT_EQ(testsupport::ReadFileBytes(dir / "private"), "secret\n");
    EXPECT_FALSE(testsupport::PathExists(dir / "missing"));

    // A pipe under a log's name neither blocks nor is taken.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // errno is cleared so the check sees only what this call set; either EINVAL or ENXIO is
    // accepted.
    errno = 0;
    EXPECT_LT(platform::OpenAppendFile(dir / "pipe"), 0);
    EXPECT_TRUE(errno == EINVAL || errno == ENXIO) << errno;

    // An existing log is appended to, not emptied.
    testsupport::WriteFileBytes(dir / "log", "one\n");
    const int fd = platform::OpenAppendFile(dir / "log");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform::AppendDurably(fd, "two\n"), 0);
    ::close(fd);
    EXPECT_EQ(testsupport::ReadFileBytes(dir / "log"), "one\ntwo\n");
}

// A whole-file read takes only a regular file, and a pipe under the name does not hold it.
TEST(FileIo, WholeFileReadsTakeOnlyRegularFiles) {
    testsupport::TempDir dir;
    testsupport::WriteFileBytes(dir / "plain", "text\n");
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const struct {
        std::string path;
        int err;
    } rows[] = {{dir / "plain", 0}, {dir / "folder", EISDIR}, {dir / "pipe", EINVAL}, {"/dev/null", EINVAL},
                {dir / "missing", ENOENT}};
    // The buffer starts as "old" so each failing row proves a failed read empties it;
    // EndsWithoutWaitingOnFifo must return true for every row, not only the pipe.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        std::string bytes = "old";
        platform::FileIoResult read;
        EXPECT_TRUE(testsupport::EndsWithoutWaitingOnFifo(dir / "pipe", [&] { read = platform::ReadWholeFile(row.path, &bytes); }));
        EXPECT_EQ(read.err, row.err);
        EXPECT_EQ(bytes, row.err == 0 ? "text\n" : "");
    }
}

TEST(FileIo, ReplacementThroughALinkKeepsTheLink) {
    testsupport::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
    testsupport::WriteFileBytes(dir / "real/target", "old");
    ASSERT_EQ(::chmod((dir / "real/target").c_str(), 0640), 0);
    struct Row {
        const char* link;
        const char* pointsTo;
        const char* target;
    };
    const Row rows[] = {
        {"absolute", nullptr, "real/target"},
        {"relative", "real/target", "real/target"},
        {"chain", "relative", "real/target"},
        {"dangling", "real/new", "real/new"},
    };
    for (const Row& row : rows) {
        // A null pointsTo means the link holds an absolute path; the others are relative and
        // resolve from the link's own folder, so "chain" reaches real/target through "relative".
        const std::string pointsTo = row.pointsTo ? row.pointsTo : dir / "real/target";
        ASSERT_EQ(::symlink(pointsTo.c_str(), (dir / row.link).c_str()), 0);
        const std::string text = std::string("via ") + row.link;
        ASSERT_TRUE(platform::ReplaceFileAtomically(dir / row.link, text, 0600, true, platform::LinkedTarget::WriteTarget))
            << row.link;
        EXPECT_TRUE(IsLink(dir / row.link)) << row.link;
        EXPECT_EQ(testsupport::ReadFileBytes(dir / row.target), text) << row.link;
    }
    // real/target keeps the 0640 set before the writes, while real/new, made through the dangling
    // link, gets the 0600 passed in.
    EXPECT_EQ(ModeOf(dir / "real/target"), 0640u);
    EXPECT_EQ(ModeOf(dir / "real/new"), 0600u);
    const auto left = testsupport::RunCommand("ls -A " + testsupport::ShellQuote(dir / "real"));
    // ls -A shows hidden names but not "." or "..", so exactly two lines mean no temporary file
    // was left in the target's folder.
    EXPECT_EQ(left.output, "new\ntarget\n");  // no temporary behind

    // The default replaces the link itself and leaves its target alone.
    ASSERT_TRUE(platform::ReplaceFileAtomically(dir / "absolute", "own", 0600, true));
    EXPECT_FALSE(IsLink(dir / "absolute"));
    // The target still holds the last write made through a link, from the "chain" row.
    EXPECT_EQ(testsupport::ReadFileBytes(dir / "real/target"), "via chain");

    // A loop of links is an error, not a hang.
    ASSERT_EQ(::symlink("loop-b", (dir / "loop-a").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a", (dir / "loop-b").c_str()), 0);
    EXPECT_EQ(platform::ReplaceFileAtomically(dir / "loop-a", "x", 0600, true, platform::LinkedTarget::WriteTarget).err,
              ELOOP);
}

TEST(FileIo, NewFileFailuresLeaveNothingAndPublishingNeverReplaces) {
    testsupport::TempDir dir;
    // Static, so the captureless lambda can count calls; it is reset because a static keeps its
    // value if the test runs again.
    static int calls;
    calls = 0;
    const platform::WriteCall fullDisk = [](int, const void*, size_t) -> ssize_t {
        ++calls;
        errno = ENOSPC;
        return -1;
    };
    const auto failed = platform::WriteNewFile(dir / "part", "bytes", fullDisk);
    EXPECT_EQ(failed.err, ENOSPC);
    EXPECT_EQ(failed.stage, platform::FileIoStage::Write);
    // One call shows the writer stops at the first ENOSPC instead of retrying, and the partial
    // file is gone afterwards.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(testsupport::PathExists(dir / "part"));

    ASSERT_TRUE(platform::WriteNewFile(dir / "part", "new"));
    EXPECT_FALSE(platform::WriteNewFile(dir / "part", "again"));  // exclusive
    testsupport::WriteFileBytes(dir / "taken", "kept");
    EXPECT_EQ(platform::PublishNewFile(dir / "part", dir / "taken"), EEXIST);
    EXPECT_EQ(testsupport::ReadFileBytes(dir / "taken"), "kept");
    // Publishing to a free name moves the file, so "part" no longer exists afterwards.
    EXPECT_EQ(platform::PublishNewFile(dir / "part", dir / "free"), 0);
    EXPECT_EQ(testsupport::ReadFileBytes(dir / "free"), "new");
    EXPECT_FALSE(testsupport::PathExists(dir / "part"));
}
