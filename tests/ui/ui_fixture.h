/*
 * Runs the desktop program inside the test process against a scripted server that it reaches by
 * activation. The server is found through registry, runtime and work folders that the fixture
 * points environment variables at. Script writes the server's lines and registers it, and Start
 * then builds the program with the fixture's fake dialogs, URL opener and viewer. The remaining
 * helpers read back the page's list, the calls file and the buttons' states, and PumpUntil runs
 * Qt's events until a condition holds. TearDown destroys the program before it closes the server
 * connections.
 */
#pragma once
// A desktop program in this process under Qt's offscreen platform, against a server started by
// activation through a private per-user registry; fakes for the desktop services.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QListWidget>
#include <QThread>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/mcom/activation.h"
#include "platform/registry.h"
#include "support/test_support.h"
#include "ui/core/layout.h"
#include "ui/widgets/main_page.h"
#include "ui/widgets/program.h"
#include "ui/widgets/progress_bar.h"
#include "ui/widgets/tab_control.h"

namespace uitest {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// Records every question and message. AskYesNo runs the whileOpen hook before it returns the
// preset answer, so a test can deliver events while a question is still open.
class FakeDialogs : public zelvikui::Dialogs {
public:
    struct Shown {
        QString caption, text;
    };
    bool AskYesNo(QWidget*, const QString& caption, const QString& text) override {
        asked.push_back({caption, text});
        // While the box is open, events keep arriving.
        if (whileOpen) whileOpen();
        return answer;
    }
    void Inform(QWidget*, const QString& caption, const QString& text) override { informed.push_back({caption, text}); }
    // False by default, so every question is declined unless the test sets this.
    bool answer = false;
    // An empty function is skipped, so the hook is optional.
    std::function<void()> whileOpen;
    std::vector<Shown> asked;
    std::vector<Shown> informed;
};

class FakeOpener : public zelvikui::UrlOpener {
public:
    void Open(const QString& address) override { opened.push_back(address); }
    std::vector<QString> opened;
};

// Runs Qt's events until the condition holds or the generous limit passes.
inline bool PumpUntil(const std::function<bool()>& done, int limitMs = 30000) {
    // The limit is checked before each round, so the condition is tested at least once. Each round
    // handles events for up to 20 ms and then sleeps 2 ms so the wait does not spin.
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Creates or opens HKCU\Software\Classes\<key> and sets its default (unnamed) value. A failed
// ASSERT returns only from this helper; the test is marked failed but its caller keeps going.
inline void SetClassesString(const std::string& key, const std::string& value) {
    platform::RegistryKey opened = nullptr;
    ASSERT_EQ(platform::RegistryCreateKey(platform::RegistryCurrentUser(), "Software\\Classes\\" + key,
                                          platform::regaccess::kAllAccess, &opened, nullptr),
              0u);
    ASSERT_EQ(platform::RegistrySetString(opened, "", value), 0u);
    platform::RegistryCloseKey(opened);
}

// Registers a server program under the contract's class and ProgIDs, as its per-user switch does.
inline void RegisterServer(const std::string& program) {
    const std::string clsid = "{A40A4257-972B-4D62-80EB-ABA22D9283CD}";
    SetClassesString("zelvik.1\\CLSID", clsid);
    SetClassesString("zelvik\\CLSID", clsid);
    SetClassesString("zelvik\\CurVer", "zelvik.1");
    // The program path is quoted so that a path with spaces is read as a single command.
    SetClassesString("CLSID\\" + clsid + "\\LocalServer32", "\"" + program + "\"");
}

class UiTest : public ::testing::Test {
protected:
    void SetUp() override { mcom::SetActivationTimeout(std::chrono::seconds(30)); }

    void TearDown() override {
        // The program goes first, while its server connections are still open.
        program_.reset();
        mcom::CloseServerConnections();
    }

    // Writes the scripted server's script and registers it.
    void Script(const std::vector<std::string>& lines) {
        std::ofstream out(script_);
        for (const std::string& line : lines) out << line << "\n";
        // Closed explicitly so the whole script is on disk before registration makes the server
        // startable.
        out.close();
        RegisterServer(UI_SCRIPT_SERVER);
    }

    // Starts the program; false when it did not come up with its window.
    bool Start() {
        // The options hold pointers to the fixture's fakes, which are declared before program_ and
        // so outlive it.
        zelvikui::ProgramOptions options;
        options.dialogs = &dialogs_;
        options.opener = &opener_;
        options.viewer = &viewer_;
        options.callLimit = callLimit_;
        program_ = std::make_unique<zelvikui::Program>(std::move(options));
        if (program_->Begin() != zelvikui::Program::Start::kRunning) return false;
        // A condition that is never true turns PumpUntil into a 50 ms event pump, which lets the
        // new window settle.
        PumpUntil([] { return false; }, 50);
        return true;
    }

    zelvikui::MainWindow* Window() { return program_->Window(); }
    // The cast relies on page 0 being the main page.
    zelvikui::MainPage* Page() { return static_cast<zelvikui::MainPage*>(Window()->Page(0)); }
    QPushButton* PageButton(int id) { return Page()->Button(id); }

    std::vector<QString> Lines() {
        std::vector<QString> lines;
        QListWidget* list = Page()->List();
        for (int i = 0; i < list->count(); ++i) lines.push_back(list->item(i)->text());
        return lines;
    }
    bool HasLine(const QString& text) {
        for (const QString& line : Lines())
            if (line == text) return true;
        return false;
    }
    // Reads the file again on every call. If the server has not created the file yet, the result
    // is empty.
    std::vector<std::string> Calls() {
        std::vector<std::string> calls;
        std::ifstream in(calls_);
        for (std::string line; std::getline(in, line);) calls.push_back(line);
        return calls;
    }
    bool Called(const std::string& name) {
        for (const std::string& call : Calls())
            if (call == name) return true;
        return false;
    }
    bool RunButtonsEnabled(bool enabled) {
        // Every id from kAuto through kWrite inclusive must match, so the ids have to be
        // contiguous.
        for (int id = zelvikui::pageid::kAuto; id <= zelvikui::pageid::kWrite; ++id)
            if (PageButton(id)->isEnabled() != enabled) return false;
        return true;
    }

    TempDir registry_;
    TempDir runtime_;
    TempDir work_;
    // These are built from work_, which must be declared above them because members are
    // initialized in declaration order.
    std::string script_ = work_ / "script.txt";
    std::string calls_ = work_ / "calls.txt";
    // Declared after the temporary folders, so the variables are restored before those folders are
    // destroyed.
    ScopedEnv registryEnv_{"VELNOR_REGISTRY_DIR", registry_.path()};
    ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.path()};
    ScopedEnv scriptEnv_{"ZELVIK_UI_SCRIPT", script_};
    ScopedEnv callsEnv_{"ZELVIK_UI_CALLS", calls_};
    ScopedEnv languageEnv_{"LANGUAGE", std::string("de_CH")};
    FakeDialogs dialogs_;
    FakeOpener opener_;
    zelvikui::PendingViewerOpener viewer_;
    std::chrono::milliseconds callLimit_ = zelvikui::kServerCallLimit;
    // Declared last, so it is destroyed before the fakes it points to even if TearDown did not
    // run.
    std::unique_ptr<zelvikui::Program> program_;
};

}  // namespace uitest
