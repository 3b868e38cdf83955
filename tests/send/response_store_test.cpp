/*
 * Checks how a response name from the trust center becomes a local file name, and how
 * StoreResponse writes the response. ResponseFileName keeps the text after the last / or \,
 * replaces its last extension (if any) with .xml, and returns an empty name when no usable
 * component is left. StoreResponse makes the folder and takes the first free name among r.xml,
 * r.1.xml, r.2.xml and so on. It writes through a call that detail::SetResponseWriteCall can
 * replace, which the failure tests use to fake a full disk.
 */
#include "response_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <unistd.h>

#include "platform/last_error.h"
#include "support/test_support.h"

using velnor::zelvik::ResponseFileName;
using velnor::zelvik::StoreResponse;

namespace {

TEST(ResponseFileName, KeepsTheLastComponentWithTheExtensionXml) {
    const struct {
        const char* name;
        const char* file;
    } cases[] = {
        {"r.123", "r.xml"},
        {"abc", "abc.xml"},
        {"r.124.gz", "r.124.xml"},
        {"x.", "x.xml"},
        {"a/b/r.5", "r.xml"},
        {"..\\..\\evil.txt", "evil.xml"},
        {"/etc/passwd", "passwd.xml"},
        {"C:\\Windows\\win.ini", "win.xml"},
        {"..xml", "..xml"},
        {"", ""},
        {".", ""},
        {"..", ""},
        {"a/..", ""},
        {"a\\.", ""},
        {"dir/", ""},
        {"dir\\", ""},
    };
    // Worked examples: "r.124.gz" loses only .gz and becomes r.124.xml. "a/..", "dir/" and "." end
    // in no usable component, so they give an empty name.
    for (const auto& c : cases) EXPECT_EQ(ResponseFileName(c.name), c.file) << c.name;
    // The explicit length 7 keeps the NUL inside the name. A name with an embedded NUL gives an
    // empty result.
    EXPECT_EQ(ResponseFileName(std::string("r\0x.123", 7)), "");
}

TEST(StoreResponse, TakesTheNextFreeNameAndNeverOverwrites) {
    testsupport::TempDir dir;
    const velnor::common::Path folder(dir / "responses", true);
    std::string written;
    ASSERT_TRUE(StoreResponse(folder, "r.xml", "<a>1</a>\n", &written));  // the folder is made
    EXPECT_EQ(written, "r.xml");
    ASSERT_TRUE(StoreResponse(folder, "r.xml", "<a>2</a>\n", &written));
    // r.xml is taken, so the numbered names start at 1.
    EXPECT_EQ(written, "r.1.xml");
    testsupport::WriteFileBytes(dir / "responses/r.2.xml", "older");
    // r.2.xml already exists from outside, so the store skips to r.3.xml rather than overwrite it.
    ASSERT_TRUE(StoreResponse(folder, "r.xml", "<a>3</a>", &written));
    EXPECT_EQ(written, "r.3.xml");

    // The lone line end was stored as \r\n. The third text has none and is stored exactly as
    // given.
    EXPECT_EQ(testsupport::ReadFileBytes(dir / "responses/r.xml"), "<a>1</a>\r\n");
    EXPECT_EQ(testsupport::ReadFileBytes(dir / "responses/r.1.xml"), "<a>2</a>\r\n");
    EXPECT_EQ(testsupport::ReadFileBytes(dir / "responses/r.2.xml"), "older");
    EXPECT_EQ(testsupport::ReadFileBytes(dir / "responses/r.3.xml"), "<a>3</a>");
}

// A disk that fills up after half the text.
long HalfThenFull(int fd, const void* data, unsigned long size) {
    // The static flag makes the first call with more than one byte write half of them. The next
    // call fails with ENOSPC and re-arms the flag, so each store sees one partial write, then a
    // full disk.
    static bool first = true;
    if (first && size > 1) {
        first = false;
        return ::write(fd, data, size / 2);
    }
    first = true;
    errno = ENOSPC;
    return -1;
}

TEST(StoreResponse, AFailedWriteLeavesNoFileAndTheSystemError) {
    testsupport::TempDir dir;
    const velnor::common::Path folder(dir.path(), true);
    velnor::zelvik::detail::SetResponseWriteCall(&HalfThenFull);
    std::string written = "unchanged";
    const bool stored = StoreResponse(folder, "r.xml", std::string(10000, 'x'), &written);
    // The real write is restored before the checks, so the later store in this test writes for
    // real.
    velnor::zelvik::detail::SetResponseWriteCall(nullptr);
    EXPECT_FALSE(stored);
    EXPECT_EQ(written, "unchanged");
    // ENOSPC from the write reaches the caller as the platform's disk-full code.
    EXPECT_EQ(platform::GetLastError(), platform::winerr::kDiskFull);
    // The half-written file is removed, not left under the name.
    EXPECT_FALSE(testsupport::PathExists(dir / "r.xml"));
    EXPECT_TRUE(StoreResponse(folder, "r.xml", "ok", &written));  // the name is free again
    EXPECT_EQ(written, "r.xml");
}

TEST(StoreResponse, AFolderThatCannotBeMadeOrAnEmptyNameFails) {
    testsupport::TempDir dir;
    // A regular file at the folder's path makes creating the folder fail.
    testsupport::WriteFileBytes(dir / "responses", "a file where the folder belongs");
    std::string written;
    EXPECT_FALSE(StoreResponse(velnor::common::Path(dir / "responses", true), "r.xml", "text", &written));
    EXPECT_NE(platform::GetLastError(), 0u);
    // An empty file name fails with the invalid-name code even though the folder exists.
    EXPECT_FALSE(StoreResponse(velnor::common::Path(dir.path(), true), "", "text", &written));
    EXPECT_EQ(platform::GetLastError(), platform::winerr::kInvalidName);
}

// Stored for the user alone whatever the umask; a link at the name (planted in a folder others
// can write) only takes that name, and nothing is written where it points.
TEST(StoreResponse, PrivateAndNeverThroughALink) {
    testsupport::TempDir dir;
    const velnor::common::Path folder(dir / "responses", true);
    std::filesystem::create_directories(dir / "responses");
    ::symlink((dir / "elsewhere.xml").c_str(), (dir / "responses/r.xml").c_str());
    std::string written;
    // With umask 022 a default create would give mode 644. The check below expects 600.
    const mode_t saved = ::umask(022);
    const bool stored = StoreResponse(folder, "r.xml", "<a/>", &written);
    ::umask(saved);
    ASSERT_TRUE(stored);
    // The link occupies r.xml, so the text goes to r.1.xml and the link's target is never created.
    EXPECT_EQ(written, "r.1.xml");
    EXPECT_FALSE(testsupport::PathExists(dir / "elsewhere.xml"));
    EXPECT_EQ(testsupport::RunCommand("stat -c %a " + testsupport::ShellQuote(dir / "responses/r.1.xml")).output, "600\n");
    // Only the two names: no part of the write is left behind.
    EXPECT_EQ(testsupport::RunCommand("ls -A " + testsupport::ShellQuote(dir / "responses")).output, "r.1.xml\nr.xml\n");
}

}  // namespace
