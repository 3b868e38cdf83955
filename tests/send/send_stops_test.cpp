// How the check and send steps stop: a Cancel while a file's duplicate-check keys are read, a
// Cancel against a trust center that should get no further call, a send step that stops before its
// first file, and a session the trust center no longer knows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "client_config.h"
#include "duplicate_log.h"
#include "hin_client.h"
#include "interrupted_moves.h"
#include "invoice_keys.h"
#include "log/log.h"
#include "message_catalogue.h"
#include "send_fixture.h"
#include "send_step.h"
#include "step_fixture.h"
#include "step_semaphore.h"
#include "zelvik.h"
#include "zk-client_config.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using namespace velnor::zelvik;
using sendtest::SendFixture;

using sendtest::FileMessages;
using sendtest::Line;
using sendtest::Lines;
using sendtest::Msg;

// The summary of the last step that ended (class mcModule, code 1).
std::string Summary(const sendtest::RecordingSink& sink) {
    const auto ends = sink.With(mcModule, 1);
    return ends.empty() ? std::string("(no summary)") : ends.back().message;
}

// Raises the request's cancel flag on the thread that logs the line naming the file's rule: right
// after the file was read, before its keys are read. Every transformation begun from then on sees
// the flag.
class CancelWhenFileIsRead : public velnor::log::BaseLogger {
public:
    explicit CancelWhenFileIsRead(std::string file)
        : needle_(" : " + std::move(file) + " : Rule: "), previous_(velnor::log::GetDefaultLogger()) {
        velnor::log::SetDefaultLogger(this);
    }
    ~CancelWhenFileIsRead() override { velnor::log::SetDefaultLogger(previous_); }
    bool Log(velnor::log::LogData* record) override {
        if (record->text.str().find(needle_) != std::string::npos) {
            CancelRequested = true;
            raised = true;
        }
        return true;
    }
    std::atomic<bool> raised{false};

private:
    std::string needle_;
    velnor::log::BaseLogger* previous_;
};

std::shared_ptr<SimpleInvoice> KeysOf(const std::string& id, const std::string& amount) {
    auto keys = std::make_shared<SimpleInvoice>();
    keys->SetId(id);
    keys->SetAmount(amount);
    keys->SetTimestamp("1718000100");
    keys->SetEan("7601000000103");
    keys->SetZsr("Z123456");
    return keys;
}

// ---- a Cancel while the keys are read ----

// The keys of the file being read when the Cancel comes are unknown, not missing: the file stays
// where it is, reported as nothing, counted as nothing, and the next run handles it as if nothing
// had happened. For the check step, the send step and the recovery of a parked upload.
TEST(CancelledKeys, TheFileStaysWhereItIsForTheNextRun) {
    struct Case {
        const char* caller;
        std::string folder;     // below the work folder
        std::string file;       // the name it waits under
        std::string summary;    // of the cancelled run
        std::string nextFolder; // where the next run puts it: "valid" or "archive"
    };
    const std::vector<Case> cases = {
        {"check step", "input", "a.xml", "Überprüfen abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien", "valid"},
        {"send step", "output", "a.xml", "Senden/Empfangen abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien",
         "archive"},
        {"recovery of a parked upload", "output", SendingFileName("a.xml"),
         "Senden/Empfangen abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien", "archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caller);
        SendFixture fx;
        const bool checks = c.folder == "input";
        const std::string text = checks ? steptest::Invoice("invoice_v2.xml") : SendFixture::Submission("R-1", "10.00");
        std::filesystem::create_directories(fx.WorkDir() + "/input");
        std::filesystem::create_directories(fx.WorkDir() + "/valid");
        const std::string path = fx.WorkDir() + "/" + c.folder + "/" + c.file;
        testsupport::WriteFileBytes(path, text);
        const bool parked = c.file != "a.xml";
        // A parked upload is recovered only once it is recorded as sent.
        if (parked) fx.duplicates->Add(KeysOf("R-1", "10.00"));
        const size_t recordsBefore = fx.duplicates->Size();
        {
            CancelWhenFileIsRead cancel(parked ? "a.xml" : c.file);
            if (checks) fx.engine.engine->Validate(); else fx.RunSendStep();
            EXPECT_TRUE(cancel.raised);
        }
        CancelRequested = false;
        if (!testsupport::PathExists(path)) {
            ADD_FAILURE() << "the file left " << path << "\n" << fx.sink->Dump();
            continue;
        }
        EXPECT_EQ(testsupport::ReadFileBytes(path), text);
        EXPECT_FALSE(testsupport::PathExists(fx.ErrorFile("a.xml")));
        EXPECT_FALSE(testsupport::PathExists(fx.ArchiveFile("a.xml")));
        EXPECT_THAT(FileMessages(*fx.sink, "a.xml"), IsEmpty()) << fx.sink->Dump();
        EXPECT_THAT(fx.sink->With(mcModule, 11), IsEmpty());
        EXPECT_EQ(Summary(*fx.sink), c.summary);
        EXPECT_EQ(fx.CountCalls("zelvik.dropvault.write2"), 0);
        EXPECT_EQ(fx.duplicates->Size(), recordsBefore);

        fx.sink->Clear();
        if (checks) fx.engine.engine->Validate(); else fx.RunSendStep();
        EXPECT_FALSE(testsupport::PathExists(path));
        if (c.nextFolder == "valid") {
            EXPECT_EQ(testsupport::ReadFileBytes(fx.WorkDir() + "/valid/a.xml"), text);
        } else {
            EXPECT_EQ(testsupport::ReadFileBytes(fx.ArchiveFile("a.xml")), text);
            // Sent once in all (a parked one had been sent by the run that parked it) and recorded.
            EXPECT_EQ(fx.CountCalls("zelvik.dropvault.write2"), parked ? 0 : 1);
            EXPECT_TRUE(fx.duplicates->IsDuplicate(KeysOf("R-1", "10.00")));
        }
        EXPECT_THAT(FileMessages(*fx.sink, "a.xml"), ElementsAre("1/2/" + std::to_string(checks ? 1 : 4) + "/2/a.xml/" + Msg(29)))
            << fx.sink->Dump();
    }
}

// A failure of the keys' transformation for any other reason than a Cancel still finds the invoice
// incomplete.
TEST(CancelledKeys, AnExtractionThatFailsOtherwiseIsStillIncomplete) {
    SendFixture fx;
    std::filesystem::create_directories(fx.WorkDir() + "/input");
    std::filesystem::create_directories(fx.WorkDir() + "/valid");
    auto failing = std::make_shared<Transformer>();
    failing->SetName("failing_keys.xsl");
    failing->SetDocument(std::make_shared<XslDoc>(
        R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/"><xsl:message terminate="yes">no keys</xsl:message></xsl:template>
</xsl:stylesheet>)"));
    for (const auto& rule : fx.engine.config->GetRules()) rule->set_duplicate_check_transformer(failing);
    testsupport::WriteFileBytes(fx.WorkDir() + "/input/a.xml", steptest::Invoice("invoice_v2.xml"));
    fx.engine.engine->Validate();
    EXPECT_THAT(FileMessages(*fx.sink, "a.xml"), ElementsAre("3/2/1/11/a.xml/" + Msg(22))) << fx.sink->Dump();
    EXPECT_TRUE(testsupport::PathExists(fx.ErrorFile("a.xml")));
    EXPECT_EQ(Summary(*fx.sink), "Überprüfen abgeschlossen: 0 kopiert, 1 fehlerhafte Rechnungsdateien");
}

// ---- a Cancel makes no further call to the trust center ----

// Raises the cancel flag when a message of its kind is reported.
class CancelOnMessage : public sendtest::RecordingSink {
public:
    CancelOnMessage(int msgClass, int code, std::string file) : msgClass_(msgClass), code_(code), file_(std::move(file)) {}
    void Log(LogMessage message) override {
        if (message.msgClass == msgClass_ && message.code == code_ && message.fileName == file_) CancelRequested = true;
        RecordingSink::Log(std::move(message));
    }

private:
    int msgClass_, code_;
    std::string file_;
};

// After a Cancel the files not reached wait uncounted, and the cleanup makes no call: no
// responses, no version question, no session close. The session is dropped, so the next run opens
// a new one and sends the rest.
TEST(CancelledSend, NoCallAfterTheCancelAndTheNextRunOpensANewSession) {
    struct Case {
        const char* when;
        int msgClass, code;
        const char* file;
        int uploads;  // before the Cancel took effect
        const char* summary;
    };
    const std::vector<Case> cases = {
        {"before the first file (the count)", mcCount, 3, "", 0,
         "Senden/Empfangen abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien"},
        {"after the first upload", mcModule, 2, "a.xml", 1,
         "Senden/Empfangen abgeschlossen: 1 kopiert, 0 fehlerhafte Rechnungsdateien"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        SendFixture fx;
        auto sink = std::make_shared<CancelOnMessage>(c.msgClass, c.code, c.file);
        fx.engine.logger->SetEventSink(sink);
        fx.center->Configure(R"({"responses": {"r.1": "<r/>"}})");
        const std::vector<std::string> names = {"a.xml", "b.xml", "c.xml"};
        fx.PutSubmissions(names);
        fx.RunSendStep();
        EXPECT_EQ(fx.CountCalls("zelvik.dropvault.write2"), c.uploads);
        EXPECT_EQ(fx.CountCalls("zelvik.session.new"), c.uploads > 0 ? 1 : 0);
        for (const char* method : {"zelvik.replyvault.enum", "zelvik.replyvault.read", "zelvik.querynewversion2",
                                   "zelvik.session.close"})
            EXPECT_EQ(fx.CountCalls(method), 0) << method;
        EXPECT_FALSE(fx.client->IsConnected());
        EXPECT_EQ(fx.Files("output").size(), names.size() - static_cast<size_t>(c.uploads));
        EXPECT_THAT(sink->With(mcModule, 3), IsEmpty()) << sink->Dump();
        EXPECT_EQ(Line(sink->With(mcModule, 5).at(0)), "2/2/4/5//" + Msg(32));
        EXPECT_EQ(Summary(*sink), c.summary);

        CancelRequested = false;
        fx.engine.logger->SetEventSink(fx.sink);
        fx.RunSendStep();
        EXPECT_THAT(fx.Files("output"), IsEmpty());
        EXPECT_EQ(fx.CountCalls("zelvik.dropvault.write2"), 3);
        EXPECT_EQ(fx.CountCalls("zelvik.session.new"), c.uploads > 0 ? 2 : 1);
        EXPECT_EQ(fx.CountCalls("zelvik.session.close"), 1);
        EXPECT_EQ(fx.StoredDocuments().size(), 3u);
    }
}

// A Cancel before the send step starts: the step makes no call and reports the pass's end, so
// that every client learns that the pass is over. Run by the request entry, and by itself outside
// a request, where it frees the busy mark.
TEST(CancelledSend, ACancelBeforeTheStepStartsReportsTheEndAndMakesNoCall) {
    for (const bool entry : {true, false}) {
        SCOPED_TRACE(entry ? "the request entry" : "the step alone");
        SendFixture fx;
        fx.PutOutput("a.xml", SendFixture::Submission("R-1", "10.00"));
        fx.center->Configure(R"({"responses": {"r.1": "<r/>"}})");
        auto semaphore = fx.engine.engine->GetStepSemaphore();
        ASSERT_TRUE(semaphore->IsGreen());  // taken, as by the request that started the step
        CancelRequested = true;
        if (entry)
            fx.RunSendStep();
        else
            std::make_shared<SendStep>(fx.engine.engine)->Run();
        EXPECT_THAT(Lines(fx.sink->Messages()),
                    ElementsAre("2/2/4/5//" + Msg(32),
                                "1/2/4/1//Senden/Empfangen abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien"));
        EXPECT_EQ(fx.center->Calls(), "[]");
        EXPECT_EQ(fx.Proxied(), fx.proxiedAtStart);
        EXPECT_THAT(fx.Files("output"), ElementsAre("a.xml"));
        EXPECT_TRUE(semaphore->IsGreen());  // free again
        semaphore->SetGreen();
    }
}

// ---- a send step that stops before its first file ----

// However the step stops before its first file, every file waits in work/output, each reported
// as not copied and counted as faulty, so that the summary does not read as nothing left to do.
TEST(SendStops, EveryWaitingFileIsCountedWhenTheStepStopsBeforeItsFirst) {
    struct Case {
        const char* what;
        std::function<void(SendFixture&)> arrange;
        int code;  // the mcModule message that says why, reported once
    };
    const std::vector<Case> cases = {
        {"the trust center answers the session with 503",
         [](SendFixture& fx) { fx.center->Configure(R"({"status": {"zelvik.session.new": [503, "busy"]}})"); }, 16},
        {"the trust center refuses the session with a fault",
         [](SendFixture& fx) { fx.center->Configure(R"({"fault": {"zelvik.session.new": [1, "closed"]}})"); }, 16},
        {"the HIN Client is offline",
         [](SendFixture& fx) { fx.hin->Configure(R"({"connected": "false"})"); }, 16},
        {"the HIN Client's proxy is down",
         [](SendFixture& fx) { fx.hin->Configure(R"({"proxy_listening": false})"); }, 16},
        {"the security client does not log in",
         [](SendFixture& fx) {
             fx.hin->Configure(R"({"active": "bob", "authenticated": false, "login_after": -1})");
             HinClientTiming timing;
             timing.apiPort = static_cast<uint16_t>(fx.hin->port());
             timing.loginPoll = std::chrono::milliseconds(10);
             timing.loginDeadline = std::chrono::milliseconds(500);
             fx.engine.engine->SetSecurityClient(std::make_shared<HinClient>(timing));
         },
         24},
        {"the duplicate log cannot be read",
         [](SendFixture& fx) {
             auto log = std::make_shared<DuplicateLog>(fx.engine.config->GetDuplicateLogPath());
             DuplicateLog::FileCalls calls;
             calls.open = [](const std::string&, int, mode_t) {
                 errno = EIO;
                 return -1;
             };
             log->SetFileCalls(calls);
             log->Load();
             fx.engine.engine->SetDuplicateLog(log);
         },
         17},
        {"the record of a recovered upload fails again",
         [](SendFixture& fx) {
             fx.PutOutput(UnrecordedFileName("p.xml"), SendFixture::Submission("R-9", "90.00"));
             // A folder in the way of the log's lock file: the log reads, but cannot be saved.
             std::filesystem::create_directory(fx.engine.config->GetDuplicateLogPath().ToString() + ".lock");
         },
         17},
    };
    const std::vector<std::string> names = {"a.xml", "b.xml", "c.xml"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SendFixture fx;
        fx.PutSubmissions(names);
        c.arrange(fx);
        fx.RunSendStep();
        fx.hin->Configure(R"({"proxy_listening": true, "login_after": 0})");
        EXPECT_EQ(fx.CountCalls("zelvik.dropvault.write2"), 0);
        for (const std::string& name : names) {
            EXPECT_TRUE(testsupport::PathExists(fx.OutputFile(name))) << name;
            EXPECT_THAT(FileMessages(*fx.sink, name), ElementsAre("2/2/4/3/" + name + "/" + Msg(30))) << fx.sink->Dump();
        }
        EXPECT_FALSE(fx.sink->With(mcModule, c.code).empty()) << fx.sink->Dump();
        const bool recovered = std::string(c.what).find("recovered") != std::string::npos;
        EXPECT_EQ(Summary(*fx.sink), std::string("Senden/Empfangen abgeschlossen: 0 kopiert, ") +
                                         (recovered ? "4" : "3") + " fehlerhafte Rechnungsdateien");
    }
}

// A file whose name the code page cannot hold cannot be read: it waits, counted as not sent.
TEST(SendStops, AnUnreadableFileIsCountedAsNotSent) {
    SendFixture fx;
    fx.PutOutput("a.xml", SendFixture::Submission("R-1", "10.00"));
    const std::string unreadable = "\xC4\x81.xml";  // U+0101, outside Windows-1252
    testsupport::WriteFileBytes(fx.WorkDir() + "/output/" + unreadable, SendFixture::Submission("R-2", "20.00"));
    fx.RunSendStep();
    EXPECT_TRUE(testsupport::PathExists(fx.ArchiveFile("a.xml")));
    EXPECT_TRUE(testsupport::PathExists(fx.WorkDir() + "/output/" + unreadable));
    EXPECT_EQ(fx.sink->With(mcModule, 3).size(), 1u) << fx.sink->Dump();
    EXPECT_EQ(Summary(*fx.sink), "Senden/Empfangen abgeschlossen: 1 kopiert, 1 fehlerhafte Rechnungsdateien");
}

// Files the error folder cannot take stay in work/output, each counted as not sent: one for
// another trust center and one whose name is too long to park, both of whose names are taken in
// the error folder by a file that leaves no room for a free name (".1" would pass 255 bytes).
TEST(SendStops, FilesTheErrorFolderCannotTakeAreCounted) {
    SendFixture fx;
    const std::string otherCenter = std::string(250, 'o') + ".xml";  // 254 bytes
    const std::string tooLong = std::string(250, 'l') + ".xml";
    fx.PutOutput(otherCenter, SendFixture::Submission("R-1", "10.00", "tcelsewhere"));
    fx.PutOutput(tooLong, SendFixture::Submission("R-2", "20.00"));
    fx.PutOutput("a.xml", SendFixture::Submission("R-3", "30.00"));
    // The error folder is named after the day of the newest message: one first, so that it is known.
    fx.engine.logger->Log(mlInfo, mcModule, moPSender, 0, "", "");
    std::filesystem::create_directories(fx.engine.config->GetErrorDir().ToString());
    for (const std::string& name : {otherCenter, tooLong}) testsupport::WriteFileBytes(fx.ErrorFile(name), "taken");
    fx.RunSendStep();
    EXPECT_EQ(fx.CountCalls("zelvik.dropvault.write2"), 1);
    for (const std::string& name : {otherCenter, tooLong}) {
        EXPECT_TRUE(testsupport::PathExists(fx.OutputFile(name))) << name;
        EXPECT_EQ(testsupport::ReadFileBytes(fx.ErrorFile(name)), "taken");
    }
    EXPECT_EQ(Summary(*fx.sink), "Senden/Empfangen abgeschlossen: 1 kopiert, 2 fehlerhafte Rechnungsdateien");
}

// ---- a session the trust center no longer knows ----

// A practice program sends invoice by invoice and keeps the session; the trust center forgets it.
// The upload it refuses waits, and the next upload opens a new session first.
TEST(SendSession, AnUploadRefusedWithAFaultDropsTheSessionAndTheNextOpensANewOne) {
    SendFixture fx;
    fx.PutOutput("a.xml", SendFixture::Submission("R-1", "10.00"));
    fx.PutOutput("b.xml", SendFixture::Submission("R-2", "20.00"));
    fx.PutOutput("c.xml", SendFixture::Submission("R-3", "30.00"));
    auto sendOne = [&](const std::string& name) {
        SetSingleFile(true, name);
        SingleFileMode = true;
        fx.RunSendStep();
        SingleFileMode = false;
        SetSingleFile(false, "");
    };
    sendOne("a.xml");
    EXPECT_TRUE(testsupport::PathExists(fx.ArchiveFile("a.xml")));
    ASSERT_TRUE(fx.client->IsConnected());

    fx.center->Reset();  // the trust center's restart: it knows no session
    fx.sink->Clear();
    sendOne("b.xml");
    EXPECT_THAT(FileMessages(*fx.sink, "b.xml"), ElementsAre("3/2/4/17/b.xml/" + Msg(17), "2/2/4/3/b.xml/" + Msg(30)));
    EXPECT_TRUE(testsupport::PathExists(fx.OutputFile("b.xml")));
    EXPECT_FALSE(fx.client->IsConnected());

    fx.sink->Clear();
    sendOne("c.xml");
    EXPECT_TRUE(testsupport::PathExists(fx.ArchiveFile("c.xml")));
    EXPECT_EQ(fx.CountCalls("zelvik.session.new"), 1);

    fx.sink->Clear();
    fx.RunSendStep();
    EXPECT_TRUE(testsupport::PathExists(fx.ArchiveFile("b.xml")));
    EXPECT_EQ(fx.StoredDocuments(), (std::vector<std::string>{SendFixture::Submission("R-3", "30.00"),
                                                              SendFixture::Submission("R-2", "20.00")}));
}

// Within one run: the session forgotten after the first upload, the second upload is refused and
// waits, the third opens a new session and is sent.
TEST(SendSession, ARunReplacesASessionLostBetweenTwoUploads) {
    SendFixture fx;
    class ForgetAfterFirst : public sendtest::RecordingSink {
    public:
        explicit ForgetAfterFirst(SendFixture& fx) : fx_(fx) {}
        void Log(LogMessage message) override {
            if (message.msgClass == mcModule && message.code == 2 && message.fileName == "a.xml") fx_.center->Reset();
            RecordingSink::Log(std::move(message));
        }

    private:
        SendFixture& fx_;
    };
    auto sink = std::make_shared<ForgetAfterFirst>(fx);
    fx.engine.logger->SetEventSink(sink);
    fx.PutOutput("a.xml", SendFixture::Submission("R-1", "10.00"));
    fx.PutOutput("b.xml", SendFixture::Submission("R-2", "20.00"));
    fx.PutOutput("c.xml", SendFixture::Submission("R-3", "30.00"));
    fx.RunSendStep();
    EXPECT_THAT(FileMessages(*sink, "b.xml"), ElementsAre("3/2/4/17/b.xml/" + Msg(17), "2/2/4/3/b.xml/" + Msg(30)));
    EXPECT_TRUE(testsupport::PathExists(fx.ArchiveFile("c.xml")));
    EXPECT_TRUE(testsupport::PathExists(fx.OutputFile("b.xml")));
    EXPECT_EQ(fx.StoredDocuments(), std::vector<std::string>{SendFixture::Submission("R-3", "30.00")});
    EXPECT_EQ(Summary(*sink), "Senden/Empfangen abgeschlossen: 2 kopiert, 1 fehlerhafte Rechnungsdateien");
}

// Raises the request's cancel flag at the nth program-log line holding a text, on the thread that
// logs it.
class CancelAtProgramLogLine : public velnor::log::BaseLogger {
public:
    CancelAtProgramLogLine(std::string needle, int nth)
        : needle_(std::move(needle)), nth_(nth), previous_(velnor::log::GetDefaultLogger()) {
        velnor::log::SetDefaultLogger(this);
    }
    ~CancelAtProgramLogLine() override { velnor::log::SetDefaultLogger(previous_); }
    bool Log(velnor::log::LogData* record) override {
        if (record->text.str().find(needle_) != std::string::npos && ++seen_ == nth_) CancelRequested = true;
        return true;
    }

private:
    std::string needle_;
    int nth_;
    std::atomic<int> seen_{0};
    velnor::log::BaseLogger* previous_;
};

// A fault to an upload drops the session; a Cancel while the next file opens a new one stops the
// run before that file's upload: it waits uncounted, and the next run sends every file once.
TEST(SendSession, ACancelDuringTheConnectAfterARefusedUploadSendsNothingMore) {
    SendFixture fx;
    fx.center->Configure(R"({"fault": {"zelvik.dropvault.write2": [2, "unknown session"]}})");
    const std::vector<std::string> names = {"a.xml", "b.xml", "c.xml"};
    const std::vector<std::string> texts = fx.PutSubmissions(names);
    {
        // The second session is opened for b.xml, after the fault to a.xml.
        CancelAtProgramLogLine cancel("[DropvaultClient::Connect][write_uri: ", 2);
        fx.RunSendStep();
    }
    ASSERT_TRUE(CancelRequested);
    EXPECT_EQ(fx.center->Check(R"([{"method": "zelvik.session.new"}, {"method": "zelvik.dropvault.write2"},
                                  {"method": "zelvik.session.new"}])"),
              "ok");
    EXPECT_EQ(fx.Files("output"), names);
    EXPECT_THAT(FileMessages(*fx.sink, "a.xml"), ElementsAre("3/2/4/17/a.xml/" + Msg(17), "2/2/4/3/a.xml/" + Msg(30)));
    EXPECT_THAT(FileMessages(*fx.sink, "b.xml"), IsEmpty()) << fx.sink->Dump();
    EXPECT_THAT(FileMessages(*fx.sink, "c.xml"), IsEmpty());
    EXPECT_EQ(Summary(*fx.sink), "Senden/Empfangen abgeschlossen: 0 kopiert, 1 fehlerhafte Rechnungsdateien");

    CancelRequested = false;
    fx.center->Configure(R"({"fault": {}})");
    fx.sink->Clear();
    fx.RunSendStep();
    EXPECT_THAT(fx.Files("output"), IsEmpty());
    EXPECT_EQ(fx.StoredDocuments(), texts);
    EXPECT_EQ(Summary(*fx.sink), "Senden/Empfangen abgeschlossen: 3 kopiert, 0 fehlerhafte Rechnungsdateien");
}

// A refused session close (the trust center forgot the session, a gateway's page in place of an
// answer) is no failure of the step: its end counts what it did, at level info. The session is
// let go, so the next run opens a new one before its first upload.
TEST(SendSession, ARefusedCloseEndsTheStepAsDoneAndTheNextRunOpensANewSession) {
    struct Case {
        const char* what;
        const char* knobs;
    };
    const Case cases[] = {
        {"a fault", R"({"fault": {"zelvik.session.close": [2, "unknown session"]}})"},
        {"no XML-RPC", R"({"raw": {"zelvik.session.close": "<html>gateway</html>"}})"},
    };
    // The second upload meets a proxy's 502; the others pass.
    class BadGatewayForSecond : public sendtest::RecordingSink {
    public:
        explicit BadGatewayForSecond(SendFixture& fx) : fx_(fx) {}
        void Log(LogMessage message) override {
            if (message.msgClass == mcModule && message.code == 2 && message.fileName == "a.xml")
                fx_.center->Configure(R"({"status": {"zelvik.dropvault.write2": [502, "Bad Gateway"]}})");
            if (message.msgClass == mcModule && message.code == 3 && message.fileName == "b.xml")
                fx_.center->Configure(R"({"status": {}})");
            RecordingSink::Log(std::move(message));
        }

    private:
        SendFixture& fx_;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SendFixture fx;
        auto sink = std::make_shared<BadGatewayForSecond>(fx);
        fx.engine.logger->SetEventSink(sink);
        fx.center->Configure(c.knobs);
        const std::vector<std::string> names = {"a.xml", "b.xml", "c.xml", "d.xml"};
        const std::vector<std::string> texts = fx.PutSubmissions(names);
        fx.RunSendStep();
        EXPECT_EQ(fx.CountCalls("zelvik.session.close"), 1);
        EXPECT_THAT(fx.Files("output"), ElementsAre("b.xml"));
        EXPECT_THAT(FileMessages(*sink, "b.xml"), ElementsAre("3/2/4/17/b.xml/" + Msg(17), "2/2/4/3/b.xml/" + Msg(30)));
        EXPECT_EQ(fx.StoredDocuments(), (std::vector<std::string>{texts[0], texts[2], texts[3]}));
        EXPECT_THAT(Lines(sink->With(mcModule, 1)),
                    ElementsAre("1/2/4/1//Senden/Empfangen abgeschlossen: 3 kopiert, 1 fehlerhafte Rechnungsdateien"))
            << sink->Dump();
        EXPECT_FALSE(fx.client->IsConnected());

        fx.center->Reset();  // knows no session, and has no knob left
        const std::string e = SendFixture::Submission("R-5", "50.00");
        fx.PutOutput("e.xml", e);
        fx.engine.logger->SetEventSink(fx.sink);
        fx.RunSendStep();
        EXPECT_EQ(fx.center->Check(R"([{"method": "zelvik.session.new"}, {"method": "zelvik.dropvault.write2"},
                                      {"method": "zelvik.dropvault.write2"}, {"method": "zelvik.replyvault.enum"},
                                      {"method": "zelvik.querynewversion2"}, {"method": "zelvik.session.close"}])"),
                  "ok");
        EXPECT_EQ(fx.StoredDocuments(), (std::vector<std::string>{texts[1], e}));
        EXPECT_THAT(fx.Files("output"), IsEmpty());
        EXPECT_EQ(Summary(*fx.sink), "Senden/Empfangen abgeschlossen: 2 kopiert, 0 fehlerhafte Rechnungsdateien");
    }
}

}  // namespace
