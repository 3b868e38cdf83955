#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "common/path.h"

using velnor::common::Path;

namespace {

struct ParseRow {
    std::string text;
    bool isDirectory;
    std::string node, device;
    std::vector<std::string> dirs;
    std::string name;
    bool absolute;
    std::string composed;
};

}  // namespace

TEST(Path, ParsesAndComposesTable) {
    const std::vector<ParseRow> rows = {
        {"C:\\a\\b\\c.txt", false, "", "C", {"a", "b"}, "c.txt", true, "C:/a/b/c.txt"},
        {"C:/a/b/", false, "", "C", {"a", "b"}, "", true, "C:/a/b/"},
        {"x", false, "", "", {}, "x", false, "x"},
        {"\\\\server\\share\\dir\\file", false, "server", "", {"share", "dir"}, "file", true, "//server/share/dir/file"},
        {"\\\\server\\share", false, "server", "", {"share"}, "", true, "//server/share/"},
        {"\\\\server", false, "server", "", {}, "", true, "//server/"},
        {"a\\\\b", false, "", "", {"a"}, "b", false, "a/b"},
        {"C:\\..\\x", false, "", "C", {}, "x", true, "C:/x"},
        {"..\\x", false, "", "", {".."}, "x", false, "../x"},
        {"a\\..\\..\\b", false, "", "", {".."}, "b", false, "../b"},
        {"C:\\a\\..", false, "", "C", {"a"}, "..", true, "C:/a/.."},
        {"C:\\a\\..", true, "", "C", {}, "", true, "C:/"},
        {"C:\\a\\.", true, "", "C", {"a"}, "", true, "C:/a/"},
        {"", false, "", "", {}, "", false, ""},
        // Linux inputs
        {"/home/u/x.xml", false, "", "", {"home", "u"}, "x.xml", true, "/home/u/x.xml"},
        {"/", false, "", "", {}, "", true, "/"},
        {"a//b", false, "", "", {"a"}, "b", false, "a/b"},
        {"rel/../../b", false, "", "", {".."}, "b", false, "../b"},
        {"/tmp/work", true, "", "", {"tmp", "work"}, "", true, "/tmp/work/"},
        {"/../etc/x", false, "", "", {"etc"}, "x", true, "/etc/x"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        Path path(row.text, row.isDirectory);
        EXPECT_EQ(path.GetNode(), row.node);
        EXPECT_EQ(path.GetDevice(), row.device);
        EXPECT_EQ(path.GetDirectories(), row.dirs);
        EXPECT_EQ(path.GetFileName(), row.name);
        EXPECT_EQ(path.IsAbsolute(), row.absolute);
        EXPECT_EQ(path.ToString(), row.composed);
        // Composed text parses back to the same parts.
        Path again(path.ToString());
        EXPECT_EQ(again.ToString(), row.composed);
    }
}

TEST(Path, MalformedDrivePartsThrowTheInputText) {
    for (const std::string text : {"C:", "C:name", "1:\\x", "\\C:\\x", "/C:/x"}) {
        SCOPED_TRACE(text);
        try {
            Path path(text);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

TEST(Path, NameParts) {
    Path path("C:\\x\\archive.tar.gz");
    EXPECT_EQ(path.GetBaseName(), "archive.tar");
    EXPECT_EQ(path.GetExtension(), "gz");
    path.SetExtension("");
    EXPECT_EQ(path.GetFileName(), "archive.tar");
    path.SetExtension("xml");
    EXPECT_EQ(path.ToString(), "C:/x/archive.xml");

    Path plain("readme");
    EXPECT_EQ(plain.GetBaseName(), "readme");
    EXPECT_EQ(plain.GetExtension(), "");

    Path log("/w/logs", true);
    log.SetFileName("2026-12-15");
    log.SetExtension("log");
    EXPECT_EQ(log.ToString(), "/w/logs/2026-12-15.log");
}

TEST(Path, ParentAndDirectories) {
    Path root("C:\\");
    root.MakeParent();
    EXPECT_EQ(root.ToString(), "C:/");

    Path empty;
    empty.MakeParent();
    EXPECT_EQ(empty.ToString(), "../");

    Path file("/a/b/c.xml");
    file.MakeParent();
    EXPECT_EQ(file.ToString(), "/a/b/");
    file.MakeParent();
    EXPECT_EQ(file.ToString(), "/a/");
    EXPECT_EQ(file.Depth(), 1);

    Path up("../x/", false);
    up.MakeParent();
    up.MakeParent();
    EXPECT_EQ(up.ToString(), "../../");

    Path work("/w", true);
    for (const char* part : {"archive", "", ".", "2026-12-15"}) work.PushDirectory(part);
    EXPECT_EQ(work.ToString(), "/w/archive/2026-12-15/");
}

TEST(Path, ValueSemantics) {
    Path a("/a/b.xml");
    Path b = a;
    b.SetFileName("c.xml");
    EXPECT_EQ(a.ToString(), "/a/b.xml");
    a = a;
    EXPECT_EQ(a.ToString(), "/a/b.xml");
    b.SetFileName("x/y");  // stored unchanged
    EXPECT_EQ(b.ToString(), "/a/x/y");
}
