/*
 * Tests Unzip against archives built by a Python script. The fixtures are built once per script
 * version and then read back as bytes. Extract and FailureText each drive a fresh Unzip through
 * SetFlags, SetLimits, Open and ExtractAll. The tests check naming with and without
 * kFlagBaseNames, that extraction merges into an existing map, and the exception text and code for
 * non-archives, bad checksums, oversized content and entry counts. The failure tests also check
 * what the map holds when extraction stops: entries extracted before the failure remain, and a
 * refused entry count leaves the map empty.
 */
#include "compress/unzip.h"

#include <functional>
#include <gtest/gtest.h>

#include "support/test_support.h"

using velnor::compress::kFlagBaseNames;
using velnor::compress::NoZipFileException;
using velnor::compress::Unzip;
using velnor::compress::UnzipLimits;
using Entries = std::map<std::string, std::string>;

namespace {

// The fixtures, made with Python's zipfile (tests/peers/make_zip.py) once per version of the
// script and kept in the build tree, so that every test process does not pay for them again.
class Fixtures {
public:
    static Fixtures& Get() {
        // A function-local static, so the fixture folder is resolved and built at most once per
        // process, on first use.
        static Fixtures fixtures;
        return fixtures;
    }
    std::string Zip(const std::string& name) const { return testsupport::ReadFileBytes(folder_ + "/" + name); }

private:
    Fixtures() {
        const std::string script = testsupport::SourcePath("tests/peers/make_zip.py");
        // The folder name comes from the hash of the script's text. An unchanged script reuses the
        // built folder, and an edited one gets a new folder.
        const size_t version = std::hash<std::string>{}(testsupport::ReadFileBytes(script));
        folder_ = testsupport::BinaryPath("tests/zip-fixtures-" + std::to_string(version));
        // The script writes into a scratch folder that is then moved to the final name in one
        // step, so the final name never holds a half-built set.
        if (testsupport::PathExists(folder_)) return;
        testsupport::TempDir scratch;
        const std::string made = scratch / "fixtures";
        auto result = testsupport::RunCommand("mkdir " + testsupport::ShellQuote(made) + " && python3 " +
                                              testsupport::ShellQuote(script) + " " + testsupport::ShellQuote(made) +
                                              " && mv -T " + testsupport::ShellQuote(made) + " " +
                                              testsupport::ShellQuote(folder_) + " 2>/dev/null");
        // Another test process may have won the race; its folder is as good.
        EXPECT_TRUE(result.exitCode == 0 || testsupport::PathExists(folder_ + "/many10001.zip"));
    }
    std::string folder_;
};

// The kind plus the optional argument gives the file name; for example ("many", "10001") reads
// many10001.zip.
std::string MakeZip(const std::string& kind, const std::string& arg = "") {
    return Fixtures::Get().Zip(kind + arg + ".zip");
}

std::string BigContent() {
    std::string bytes;
    // 20000 bytes whose values step by 7 modulo 251. This is the expected content of the fixture's
    // big.bin.
    for (int i = 0; i < 20000; ++i) bytes += static_cast<char>((i * 7) % 251);
    return bytes;
}

// Flags and limits are set before Open. A default UnzipLimits leaves the library's default limits
// in force.
Entries Extract(const std::string& zip, int flags, const UnzipLimits& limits = {}) {
    Unzip unzip;
    unzip.SetFlags(flags);
    unzip.SetLimits(limits);
    unzip.Open(zip);
    Entries out;
    unzip.ExtractAll(out);
    return out;
}

// The map is taken by reference so the caller can inspect what was extracted before the exception.
// Exceptions other than NoZipFileException propagate.
std::string FailureText(const std::string& zip, const UnzipLimits& limits, Entries& out) {
    Unzip unzip;
    unzip.SetFlags(kFlagBaseNames);
    unzip.SetLimits(limits);
    try {
        unzip.Open(zip);
        unzip.ExtractAll(out);
    } catch (const NoZipFileException& e) {
        return e.DisplayText();
    }
    return "(no exception)";
}

}  // namespace

TEST(Unzip, BaseNamesKeepTheLaterDuplicateAndSkipFolders) {
    // Two entries end in a.xsd. With base names only the later one, "second", is kept, and folder
    // entries add no key.
    const Entries out = Extract(MakeZip("basic"), kFlagBaseNames);
    const Entries expected = {{"a.xsd", "second"}, {"b.xsl", "<xsl/>"}, {"big.bin", BigContent()},
                              {"empty.txt", ""}, {"stored.txt", "stored"}};
    EXPECT_EQ(out, expected);
}

TEST(Unzip, FullNamesWithoutTheFlag) {
    const Entries out = Extract(MakeZip("basic"), 0);
    const Entries expected = {{"schemas/a.xsd", "<xs:schema/>"}, {"other\\a.xsd", "second"},
                              {"b.xsl", "<xsl/>"}, {"big.bin", BigContent()},
                              {"empty.txt", ""}, {"stored.txt", "stored"}};
    EXPECT_EQ(out, expected);
}

TEST(Unzip, ExtractionAddsToTheMapAndReplacesSameNames) {
    Entries out = {{"b.xsl", "old"}, {"kept", "yes"}};
    Unzip unzip;
    unzip.SetFlags(kFlagBaseNames);
    unzip.Open(MakeZip("basic"));
    unzip.ExtractAll(out);
    EXPECT_EQ(out["b.xsl"], "<xsl/>");
    EXPECT_EQ(out["kept"], "yes");
}

TEST(Unzip, BytesThatAreNoZipArchive) {
    const std::string valid = MakeZip("basic");
    // Empty input, an HTML page, the first half of a valid archive, and four bytes alone must each
    // fail in Open, with code 0.
    const std::string cases[] = {
        "", "<html><body>404 Not Found</body></html>", valid.substr(0, valid.size() / 2), "PK\x05\x06",
    };
    for (const std::string& bytes : cases) {
        Unzip unzip;
        try {
            unzip.Open(bytes);
            ADD_FAILURE() << "opened " << bytes.size() << " bytes";
        } catch (const NoZipFileException& e) {
            EXPECT_EQ(e.DisplayText(), "No valid Zip File exception: No valid zip file content");
            EXPECT_EQ(e.Code(), 0);
        }
    }
}

TEST(Unzip, ChecksumMismatchIsACorruptPackage) {
    const std::string zip = MakeZip("crc");
    // The independent unzip agrees that the fixture is broken.
    testsupport::TempDir dir;
    testsupport::WriteFileBytes(dir / "crc.zip", zip);
    auto check = testsupport::RunCommand("unzip -t " + testsupport::ShellQuote(dir / "crc.zip") + " 2>&1");
    EXPECT_NE(check.exitCode, 0);
    EXPECT_NE(check.output.find("bad CRC"), std::string::npos) << check.output;

    Entries out;
    EXPECT_EQ(FailureText(zip, {}, out), "No valid Zip File exception: Corrupt zip file content");
    // The entry extracted before the checksum failure stays in the map.
    EXPECT_EQ(out, (Entries{{"first.txt", "first"}}));
}

TEST(Unzip, PackageExpandingBeyondTheLimitIsRefused) {
    const std::string zip = MakeZip("bomb");
    // The archive is under 2 MiB on disk, yet it expands past the default limit of 268435456 bytes
    // (256 MiB).
    EXPECT_LT(zip.size(), 2u * 1024 * 1024);
    Entries out;
    EXPECT_EQ(FailureText(zip, {}, out),
              "No valid Zip File exception: Zip file content exceeds the size limit: 268435456 bytes");
    EXPECT_EQ(out, (Entries{{"small.txt", "small"}}));
}

TEST(Unzip, LimitsCountBytesAndEntries) {
    const std::string zip = MakeZip("basic");
    // The lengths of the basic fixture's contents: 12 for "<xs:schema/>", 6 each for "second",
    // "<xsl/>" and "stored", 0 for empty.txt and 20000 for big.bin. That makes 20030 in all.
    const uint64_t total = 12 + 6 + 6 + 0 + 20000 + 6;
    EXPECT_NO_THROW(Extract(zip, 0, UnzipLimits{total, 7}));
    Entries out;
    EXPECT_EQ(FailureText(zip, UnzipLimits{total - 1, 7}, out),
              "No valid Zip File exception: Zip file content exceeds the size limit: " + std::to_string(total - 1) +
                  " bytes");
    out.clear();
    // The error reports 7, so the archive holds seven entries, and a limit of 6 refuses it before
    // anything is extracted.
    EXPECT_EQ(FailureText(zip, UnzipLimits{total, 6}, out),
              "No valid Zip File exception: Zip file holds too many entries: 7");
    EXPECT_TRUE(out.empty());
}

TEST(Unzip, MoreThanTenThousandEntriesAreRefused) {
    Entries out;
    // Exactly 10000 entries pass with the default limits; the 10001-entry archive is refused up
    // front.
    EXPECT_EQ(Extract(MakeZip("many", "10000"), 0).size(), 10000u);
    EXPECT_EQ(FailureText(MakeZip("many", "10001"), {}, out),
              "No valid Zip File exception: Zip file holds too many entries: 10001");
    EXPECT_TRUE(out.empty());
}

TEST(Unzip, ExtractWithoutOpenThrows) {
    Unzip unzip;
    Entries out;
    // Calling ExtractAll without a prior Open throws.
    EXPECT_THROW(unzip.ExtractAll(out), NoZipFileException);
}
