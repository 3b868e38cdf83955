// The directory search lists "." and ".." first and then the names sorted without regard to case,
// whatever order the directory keeps; names the code page cannot hold are handed over in their place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/fs.h"
#include "platform/last_error.h"
#include "support/test_support.h"

namespace {

struct Listed {
    std::vector<std::string> names;    // in the code page
    std::vector<std::string> refused;  // as the system spells them, in the order they were passed
};

Listed List(const std::string& directory) {
    Listed listed;
    platform::DirectorySearch search(directory);
    EXPECT_TRUE(search.IsOpen());
    for (std::string name; search.Next(name);) {
        for (std::string& refused : search.TakeRefusedNames()) listed.refused.push_back(refused);
        listed.names.push_back(name);
    }
    EXPECT_EQ(platform::GetLastError(), platform::winerr::kNoMoreItems);
    for (std::string& refused : search.TakeRefusedNames()) listed.refused.push_back(refused);
    return listed;
}

TEST(DirectorySearch, ListsDotsFirstThenNamesSortedWithoutRegardToCase) {
    testsupport::TempDir dir;
    // Made in a scrambled order: neither creation order nor its reverse is the listing's order.
    const std::vector<std::string> made = {"m.xml", "2026-12-09", "B.xml", "\xC3\xA9t\xC3\xA9.xml" /* été */,
                                           "a.xml", "-dash", "2026-12-03", ".zelvik-a.moving", "Z.xml",
                                           "F.xml", "\xC3\x89T\xC3\x89-2.xml" /* ÉTÉ-2 */, "c.XML", "2026-12-14"};
    for (const std::string& name : made) testsupport::WriteFileBytes(dir / name, "x");
    const std::vector<std::string> expected = {
        ".",          "..",         "-dash", ".zelvik-a.moving", "2026-12-03", "2026-12-09", "2026-12-14",
        "a.xml",      "B.xml",      "c.XML", "F.xml",            "m.xml",      "Z.xml",
        "\xC9T\xC9-2.xml", "\xE9t\xE9.xml"};
    EXPECT_EQ(List(dir.path()).names, expected);
}

TEST(DirectorySearch, NamesTheCodePageCannotHoldAreRefusedInTheirPlace) {
    testsupport::TempDir dir;
    const std::string foreign = "b\xE6\x97\xA5.xml";  // b日.xml
    for (const std::string& name : {std::string("c.xml"), foreign, std::string("a.xml")})
        testsupport::WriteFileBytes(dir / name, "x");
    platform::DirectorySearch search(dir.path());
    std::vector<std::pair<std::string, std::vector<std::string>>> steps;
    for (std::string name; search.Next(name);) steps.emplace_back(name, search.TakeRefusedNames());
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {".", {}}, {"..", {}}, {"a.xml", {}}, {"c.xml", {foreign}}};
    EXPECT_EQ(steps, expected);
}

TEST(DirectorySearch, OrderOfTwoNames) {
    const struct {
        const char* a;
        const char* b;
        bool before;
    } cases[] = {
        {".", "..", true},       {"..", "!", true},      {"!", "..", false},  {"a", "B", true},
        {"B", "a", false},       {"A", "a", true},       {"a", "A", false},   {"ab", "AB", false},
        {"a", "ab", true},       {"Z", "\xC3\xA0", true} /* à after Z */,     {"\xC3\xA0", "\xC3\x80", false}, {"\xC3\xBFz", "\xC5\xB8" "a", false},
        {"\xC3\xBF", "\xC5\xB8", true} /* ÿ and Ÿ fold together */,         {"a_", "aa", false} /* '_' after 'A' */,
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::ComesBeforeInListing(c.a, c.b), c.before) << c.a << " / " << c.b;
}

TEST(DirectorySearch, MissingDirectoryIsNotOpen) {
    testsupport::TempDir dir;
    platform::DirectorySearch search(dir / "missing");
    EXPECT_FALSE(search.IsOpen());
    EXPECT_EQ(platform::GetLastError(), platform::winerr::kFileNotFound);
    std::string name;
    EXPECT_FALSE(search.Next(name));
}

}  // namespace
