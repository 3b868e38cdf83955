// Links another local user plants in a work tree or invoice folder open to everyone, and the
// modes of what the steps make under the usual umask.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include "step_fixture.h"
#include "zelvik.h"

namespace {

using steptest::Invoice;
using steptest::StepFixture;
using testing::ElementsAre;
using testsupport::ReadFileBytes;
using testsupport::ShellQuote;
using testsupport::WriteFileBytes;
namespace fs = std::filesystem;

// The folder open to everyone (without the sticky bit, so only the program's own checks stand
// between the link and what it names), its ancestors in the fixture passable.
void OpenToOthers(const StepFixture& f, const std::string& folder) {
    ::chmod(f.root.path().c_str(), 0755);
    for (fs::path at = fs::path(folder).parent_path(); at.string().size() > f.root.path().size(); at = at.parent_path())
        ::chmod(at.c_str(), 0755);
    ::chmod(folder.c_str(), 0777);
}

int PlantLinkAsOtherUser(const std::string& target, const std::string& link) {
    return testsupport::RunAsOtherUser("ln -s " + ShellQuote(target) + " " + ShellQuote(link));
}

TEST(PlantedLinks, AnInputLinkOfAnotherUserIsRefusedAndLeftInPlace) {
    if (!testsupport::RunsAsRoot()) GTEST_SKIP() << "a link of another user needs a second user";
    StepFixture f;
    const std::string secret = f.root / "private.xml";
    WriteFileBytes(secret, Invoice("invoice_v1.xml"));
    ::chmod(secret.c_str(), 0600);
    OpenToOthers(f, f.invoices);
    ASSERT_EQ(PlantLinkAsOtherUser(secret, f.invoices + "/planted.xml"), 0);
    fs::create_symlink(secret, f.invoices + "/own.xml");  // the user's own link moves on as before

    f.engine->Read();
    EXPECT_TRUE(fs::is_symlink(f.invoices + "/planted.xml"));
    EXPECT_THAT(StepFixture::Files(f.work + "/input"), ElementsAre("own.xml"));
    EXPECT_EQ(ReadFileBytes(secret), Invoice("invoice_v1.xml"));
    const auto lines = f.Lines();
    EXPECT_THAT(lines, testing::Contains(testing::StartsWith("2|2|0|3|planted.xml|")));
    EXPECT_EQ(lines.back(), "1|2|0|1||Einlesen abgeschlossen: 1 kopiert, 0 fehlerhafte Rechnungsdateien");
}

// Today's error or archive folder linked to a folder of the server's user: the step refuses to
// work through it, and nothing reaches the folder linked to.
TEST(PlantedLinks, ADatedFolderThatIsALinkIsRefused) {
    struct Row {
        const char* label;
        const char* base;  // below the work tree
        std::function<void(StepFixture&)> prepare;
        std::function<void(velnor::zelvik::Zelvik&)> run;
    };
    const Row rows[] = {
        {"error folder", "err", [](StepFixture& f) { WriteFileBytes(f.invoices + "/a.xml", "<not an invoice/>"); },
         [](velnor::zelvik::Zelvik& e) { e.Read(); }},
        {"responses archive", "responses-archive",
         [](StepFixture& f) { WriteFileBytes(f.work + "/responses/r.xml", Invoice("invoice_v1.xml")); },
         [](velnor::zelvik::Zelvik& e) { e.Write(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        StepFixture f;
        row.prepare(f);
        f.logger->Log(1, 0, 0, 0, "", "session");  // fixes the session's date
        const std::string base = f.work + "/" + row.base;
        fs::create_directories(base);
        const std::string mine = f.root / "mine";
        fs::create_directories(mine);
        const std::string dated = base + "/" + f.engine->GetSession();
        if (testsupport::RunsAsRoot()) {
            OpenToOthers(f, base);
            ASSERT_EQ(PlantLinkAsOtherUser(mine, dated), 0);
        } else {
            fs::create_directory_symlink(mine, dated);  // refused whoever made it
        }
        row.run(*f.engine);
        EXPECT_TRUE(fs::is_symlink(dated));
        EXPECT_THAT(StepFixture::Files(mine, true), ElementsAre());
    }
}

TEST(PlantedLinks, WhatTheStepsMakeIsTheUsersAloneUnderUmask022) {
    StepFixture f;
    WriteFileBytes(f.invoices + "/bad.xml", "<not an invoice/>");
    WriteFileBytes(f.work + "/responses/r.xml", Invoice("invoice_v1.xml"));
    const mode_t saved = ::umask(022);
    f.engine->Read();
    f.engine->Write();
    ::umask(saved);
    const std::string day = f.engine->GetSession();
    const std::pair<std::string, const char*> rows[] = {
        {"err", "700"},
        {"err/" + day, "700"},
        {"responses-archive", "700"},
        {"responses-archive/" + day, "700"},
        {"responses-archive/" + day + "/r.xml", "600"},  // the archive's own copy
        {"logs", "700"},
        {"logs/" + day + ".log", "600"},
    };
    for (const auto& [path, mode] : rows) {
        const auto shown = testsupport::RunCommand("stat -c %a " + ShellQuote(f.work + "/" + path));
        EXPECT_EQ(shown.output, std::string(mode) + "\n") << path;
    }
}

}  // namespace
