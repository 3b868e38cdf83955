// The send step against the simulated trust center and HIN Client: uploads answered in every way
// a trust center can answer, the responses, the duplicate guard and the version check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "client_config.h"
#include "code_signing.h"
#include "duplicate_log.h"
#include "http_client.h"
#include "http_test_support.h"
#include "invoice_keys.h"
#include "message_catalogue.h"
#include "response_store.h"
#include "send_fixture.h"
#include "send_step.h"
#include "step_semaphore.h"
#include "update_prompt.h"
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

TEST(SendStep, UploadOutcomesTable) {
    // The acceptance is logged under the name the trust center gives the stored document, not
    // under a.xml.
    const std::string kAccepted = "1/2/6/0/document-1.xml/document accepted";
    struct Case {
        const char* what;
        const char* knobs;
        const char* folder;  // where the file ends: output, archive, err
        std::vector<std::string> messages;
        bool recorded;  // in the duplicate log
        int copied;     // in the summary, the one file counted as copied or else as faulty; -1: the run ends
    };
    const std::string f = "a.xml";
    // A message that names no file, such as the note in the warning case, is absent from the
    // expected lines. Only a.xml and document-1.xml are collected.
    const std::vector<Case> cases = {
        {"accepted", "{}", "archive", {kAccepted, "1/2/4/2/a.xml/" + Msg(29)}, true, 1},
        {"accepted with a warning",
         R"({"messages": [[2, 2, 6, 41, "a.xml", "late"], [1, 1, 5, 0, "", "asas note"]]})",
         "archive",
         {"2/2/6/41/a.xml/late", "1/2/4/2/a.xml/" + Msg(29)},
         true, 1},
        {"rejected by the trust center", R"({"messages": [[3, 2, 6, 99, "a.xml", "rejected"]]})", "err",
         {"3/2/6/99/a.xml/rejected", "3/2/4/17/a.xml/" + Msg(17)}, false, 0},
        // A whole answer that neither takes nor refuses it: the trust center may hold it.
        {"answered with no message", R"({"messages": []})", "err", {"3/2/4/17/a.xml/" + Msg(17)}, false, 0},
        // Refused by the trust center: it waits, counted as not copied.
        {"fault", R"({"fault": {"zelvik.dropvault.write2": [7, "store full"]}})", "output",
         {"3/2/4/17/a.xml/" + Msg(17), "2/2/4/3/a.xml/" + Msg(30)}, false, 0},
        {"HTTP error", R"({"status": {"zelvik.dropvault.write2": [503, "busy"]}})", "output",
         {"3/2/4/17/a.xml/" + Msg(17), "2/2/4/3/a.xml/" + Msg(30)}, false, 0},
        // Sent whole, and no whole answer came back: it may have arrived, so it is held back.
        {"short body", R"({"short": {"zelvik.dropvault.write2": true}})", "err", {"3/2/4/17/a.xml/" + Msg(17)}, false,
         0},
        // An answer of the wrong shape ends the run; the file is held back all the same.
        {"answered with a string",
         R"({"raw": {"zelvik.dropvault.write2": "<?xml version=\"1.0\"?><methodResponse><params><param><value><string>ok</string></value></param></params></methodResponse>"}})",
         "err", {"3/2/4/17/a.xml/" + Msg(17)}, false, -1},
        {"answer cut short without a length",
         R"({"short": {"zelvik.dropvault.write2": true}, "no_length": {"zelvik.dropvault.write2": true}})", "err",
         {"3/2/4/17/a.xml/" + Msg(17)}, false, 0},
        {"answer that is no XML-RPC", R"({"raw": {"zelvik.dropvault.write2": "<html>busy</html>"}})", "err",
         {"3/2/4/17/a.xml/" + Msg(17)}, false, 0},
        {"whole answer without a length", R"({"no_length": {"zelvik.dropvault.write2": true}})", "archive",
         {kAccepted, "1/2/4/2/a.xml/" + Msg(29)}, true, 1},
        {"trickling answer", R"({"trickle_body": {"zelvik.dropvault.write2": 0.004}})", "archive",
         {kAccepted, "1/2/4/2/a.xml/" + Msg(29)}, true, 1},
        {"slow answer", R"({"stall": {"zelvik.dropvault.write2": 1.5}})", "archive",
         {kAccepted, "1/2/4/2/a.xml/" + Msg(29)}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh fixture, so the simulator is reset and call counts start from
        // zero.
        SendFixture fx;
        fx.center->Configure(c.knobs);
        const std::string text = SendFixture::Submission("R-1", "10.00");
        fx.PutOutput(f, text);
        fx.RunSendStep();

        // Exactly one of the three folders holds the file: output, archive or err.
        EXPECT_EQ(testsupport::PathExists(fx.OutputFile(f)), std::string(c.folder) == "output");
        // Nothing stays parked under a hidden name.
        if (std::string(c.folder) == "output") {
            EXPECT_THAT(fx.Files("output"), ElementsAre(f));
        }
        EXPECT_EQ(testsupport::PathExists(fx.ArchiveFile(f)), std::string(c.folder) == "archive");
        EXPECT_EQ(testsupport::PathExists(fx.ErrorFile(f)), std::string(c.folder) == "err");
        const std::string where = std::string(c.folder) == "output" ? fx.OutputFile(f)
                                  : std::string(c.folder) == "archive" ? fx.ArchiveFile(f)
                                                                       : fx.ErrorFile(f);
        EXPECT_EQ(testsupport::ReadFileBytes(where), text);  // nothing lost or changed on the way
        std::vector<std::string> seen = FileMessages(*fx.sink, f);
        auto accepted = FileMessages(*fx.sink, "document-1.xml");
        // The acceptance lines are put first, so the expected order does not depend on when the
        // acceptance was logged relative to the file's own messages.
        seen.insert(seen.begin(), accepted.begin(), accepted.end());
        EXPECT_EQ(seen, c.messages) << fx.sink->Dump();
        // The invoice carries the keys Submission writes for R-1, so IsDuplicate tells whether the
        // run recorded the upload.
        auto invoice = std::make_shared<SimpleInvoice>();
        invoice->SetId("R-1");
        invoice->SetAmount("10.00");
        invoice->SetTimestamp("1718000100");
        invoice->SetEan("7601000000103");
        invoice->SetZsr("Z123456");
        EXPECT_EQ(fx.duplicates->IsDuplicate(invoice), c.recorded);
        // Every outcome, faults and HTTP errors included, costs exactly one upload call. None is
        // retried within the run.
        EXPECT_EQ(fx.CountCalls("zelvik.dropvault.write2"), 1);
        // The last module message with code 1 is taken as the run's summary.
        const auto summary = fx.sink->With(mcModule, 1);
        ASSERT_FALSE(summary.empty());
        EXPECT_EQ(summary.back().origin, moPSender);
        if (c.copied < 0) {
            // A run that ended early reports at error level and is not counted, so the count check
            // is skipped.
            EXPECT_EQ(summary.back().level, mlError) << "a run that ended early was reported as ended";
            continue;
        }
        // Copied and faulty add up to the one file: copied 1 gives 1 and 0, and copied 0 gives 0
        // and 1.
        EXPECT_EQ(summary.back().message, "Senden/Empfangen abgeschlossen: " + std::to_string(c.copied) + " kopiert, " +
                                              std::to_string(1 - c.copied) + " fehlerhafte Rechnungsdateien");
    }
}

// Uploads the trust center refuses (an XML-RPC fault) are not sent: the summary counts each as
// faulty, they wait under their own names, and the next run sends each once.
TEST(SendStep, RefusedUploadsAreCountedAsFaultyAndSentOnceByTheNextRun) {
    SendFixture fx;
    // Every upload of this first run is refused with an XML-RPC fault.
    fx.center->Configure(R"({"fault": {"zelvik.dropvault.write2": [7, "store full"]}})");
    const std::vector<std::string> names = {"a.xml", "b.xml", "c.xml"};
    const std::vector<std::string> texts = fx.PutSubmissions(names);
    fx.RunSendStep();
    auto summary = fx.sink->With(mcModule, 1);
    ASSERT_FALSE(summary.empty()) << fx.sink->Dump();
    // All three refusals count as faulty.
    EXPECT_EQ(summary.back().message, "Senden/Empfangen abgeschlossen: 0 kopiert, 3 fehlerhafte Rechnungsdateien");
    EXPECT_EQ(fx.Files("output"), names);
    for (const std::string& name : names)
        EXPECT_THAT(FileMessages(*fx.sink, name), ElementsAre("3/2/4/17/" + name + "/" + Msg(17),
                                                              "2/2/4/3/" + name + "/" + Msg(30)));
    // Nothing reached the store, so the simulator lists no document.
    EXPECT_THAT(fx.StoredDocuments(), IsEmpty());

    // An empty fault map lifts the refusal for the second run.
    fx.center->Configure(R"({"fault": {}})");
    // Cleared so that the summary read next belongs to the second run.
    fx.sink->Clear();
    fx.RunSendStep();
    summary = fx.sink->With(mcModule, 1);
    ASSERT_FALSE(summary.empty()) << fx.sink->Dump();
    EXPECT_EQ(summary.back().message, "Senden/Empfangen abgeschlossen: 3 kopiert, 0 fehlerhafte Rechnungsdateien");
    // Stored in the order a, b, c: the texts of R-1, R-2 and R-3.
    EXPECT_EQ(fx.StoredDocuments(), texts);
    // Calls accumulate over both runs of the same fixture. Three refused plus three accepted make
    // 6, so each file went up exactly once in the second run.
    EXPECT_EQ(fx.CountCalls("zelvik.dropvault.write2"), 6);
    for (const std::string& name : names) EXPECT_TRUE(testsupport::PathExists(fx.ArchiveFile(name))) << name;
}

// A duplicate log that cannot be read (a failed read at start-up): nothing is uploaded, the files
// wait, and the next run, on a log that reads again, refuses the invoice sent before.
TEST(SendStep, NoUploadWithoutAReadableDuplicateLog) {
    struct Case {
        const char* what;
        int openError;
        int readError;
        int code;  // the system error reported
    };
    // Each case fails one step of reading the log (a pread returning EIO, or an open returning
    // EMFILE) and gives the system code the message must carry.
    const Case cases[] = {
        {"read error", 0, EIO, 30},
        {"too many open files", EMFILE, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SendFixture fx;
        const std::string logPath = fx.engine.config->GetDuplicateLogPath().ToString();
        // The log on disk already records R-1, stamped with the current time, so a working log
        // would refuse a.xml.
        testsupport::WriteFileBytes(logPath, "zkdl-1.1+esc\r\nR-1|10.00|" + std::to_string(std::time(nullptr)) +
                                                 "|Z123456|7601000000103|1718000100|0\r\n");
        const std::string logBefore = testsupport::ReadFileBytes(logPath);
        // The flag is shared by pointer with both lambdas, so clearing it later turns the faults
        // off for this same log object.
        auto faulty = std::make_shared<bool>(true);
        DuplicateLog::FileCalls calls;
        calls.open = [faulty, c](const std::string& name, int flags, mode_t mode) {
            if (*faulty && c.openError) {
                errno = c.openError;
                return -1;
            }
            return ::open(name.c_str(), flags, mode);
        };
        // With readError 0 the lambda falls through to the real pread, so only the chosen step
        // fails.
        calls.pread = [faulty, c](int fd, void* buffer, size_t size, off_t offset) -> ssize_t {
            if (*faulty && c.readError) {
                errno = c.readError;
                return -1;
            }
            return ::pread(fd, buffer, size, offset);
        };
        auto log = std::make_shared<DuplicateLog>(fx.engine.config->GetDuplicateLogPath());
        log->SetFileCalls(calls);
        // Load reports the fault, and the engine is then given this log in its failed state.
        EXPECT_FALSE(log->Load());
        fx.engine.engine->SetDuplicateLog(log);
        fx.PutOutput("a.xml", SendFixture::Submission("R-1", "10.00"));  // sent before
        fx.PutOutput("b.xml", SendFixture::Submission("R-2", "20.00"));

        fx.RunSendStep();
        // No upload at all, not even b.xml, whose invoice is new.
        EXPECT_EQ(fx.CountCalls("zelvik.dropvault.write2"), 0);
        EXPECT_THAT(fx.Files("output"), ElementsAre("a.xml", "b.xml"));
        // Exactly one system error, naming the log file and carrying the case's code.
        const auto system = fx.sink->With(mcSystem, c.code);
        ASSERT_EQ(system.size(), 1u) << fx.sink->Dump();
        EXPECT_EQ(system[0].fileName, logPath);
        EXPECT_EQ(system[0].level, mlError);
        EXPECT_FALSE(system[0].message.empty());
        // The run-level code 17 message names no file.
        EXPECT_EQ(Lines(fx.sink->With(mcModule, 17)), std::vector<std::string>{"3/2/4/17//" + Msg(17)});
        // The failed read leaves the log's bytes as they were and writes no backup beside it.
        EXPECT_EQ(testsupport::ReadFileBytes(logPath), logBefore);  // left as it was
        EXPECT_FALSE(testsupport::PathExists(logPath + ".bak"));

        *faulty = false;
        fx.sink->Clear();
        fx.RunSendStep();
        // Only b.xml goes up. a.xml is refused as a duplicate and moved to err with code 12.
        EXPECT_EQ(fx.CountCalls("zelvik.dropvault.write2"), 1);
        EXPECT_EQ(fx.StoredDocuments().size(), 1u);
        EXPECT_TRUE(testsupport::PathExists(fx.ErrorFile("a.xml")));
        EXPECT_TRUE(testsupport::PathExists(fx.ArchiveFile("b.xml")));
        EXPECT_EQ(Lines(fx.sink->With(mcModule, 12)), std::vector<std::string>{"3/2/4/12/a.xml/" + Msg(23)});
    }
}

// Another server on the same work folder recorded the invoice after this one read its log.
TEST(SendStep, AnInvoiceAnotherServerSentIsNotUploadedAgain) {
    SendFixture fx;
    // A second DuplicateLog on the same file stands for the other server. It records R-1 after the
    // fixture's log was loaded in the constructor.
    DuplicateLog other(fx.engine.config->GetDuplicateLogPath());
    other.Load();
    auto invoice = std::make_shared<SimpleInvoice>();
    invoice->SetId("R-1");
    invoice->SetAmount("10.00");
    invoice->SetTimestamp("1718000100");
    invoice->SetEan("7601000000103");
    invoice->SetZsr("Z123456");
    other.Add(invoice);
    fx.PutOutput("a.xml", SendFixture::Submission("R-1", "10.00"));
    fx.RunSendStep();
    // No upload: the run sees the record written to disk after its own log was loaded.
    EXPECT_EQ(fx.CountCalls("zelvik.dropvault.write2"), 0);
    EXPECT_TRUE(testsupport::PathExists(fx.ErrorFile("a.xml")));
    EXPECT_EQ(Lines(fx.sink->With(mcModule, 12)), std::vector<std::string>{"3/2/4/12/a.xml/" + Msg(23)});
}

// The trust center ends while it holds the answer: the upload may have arrived.
TEST(SendStep, APeerThatDiesDuringTheUploadHoldsTheFileBack) {
    SendFixture fx(true);
    // The simulator holds the write2 answer for 60 seconds, leaving time to shut it down
    // mid-answer.
    fx.center->Configure(R"({"stall": {"zelvik.dropvault.write2": 60}})");
    fx.PutOutput("a.xml", SendFixture::Submission("R-1", "10.00"));
    std::thread killer([&] {
        // Polls every 50 ms, at most 600 times (30 s), until the upload call has been recorded. It
        // then shuts the simulator down through its control URL.
        for (int i = 0; i < 600 && fx.CountCalls("zelvik.dropvault.write2") == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        velnor::zelvik::HttpClient control;
        control.Post(fx.center->Url("/_sim/shutdown"), "");
    });
    const auto started = std::chrono::steady_clock::now();
    fx.RunSendStep();
    killer.join();
    // Under 50 seconds is less than the 60-second stall, so the run ended when the peer went away
    // rather than waiting out the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
    EXPECT_TRUE(testsupport::PathExists(fx.ErrorFile("a.xml")));
    // The file is held back in err, not left in output for another upload.
    EXPECT_THAT(fx.Files("output"), IsEmpty());
    EXPECT_THAT(Lines(fx.sink->With(mcModule, 17)), ElementsAre("3/2/4/17/a.xml/" + Msg(17)));
}

// An upload that cannot have reached the trust center waits for the next run; one whose request
// went out whole without an answer does not. The uploads go straight to the peer.
TEST(SendStep, OnlyAnUploadThatCannotHaveArrivedWaitsForTheNextRun) {
    struct Case {
        const char* what;
        std::optional<httptest::PeerStep> peer;  // none: nobody listens
        const char* folder;
        std::vector<std::string> messages;
    };
    // As the case names say, the peer reads the upload and then closes the connection, or resets
    // it when reset is set.
    httptest::PeerStep closing{""};
    httptest::PeerStep resetting{""};
    resetting.reset = true;
    const std::vector<Case> cases = {
        {"nobody listens", std::nullopt, "output", {"3/2/4/17/a.xml/" + Msg(17), "2/2/4/3/a.xml/" + Msg(30)}},
        {"closed after reading the upload", closing, "err", {"3/2/4/17/a.xml/" + Msg(17)}},
        {"reset after reading the upload", resetting, "err", {"3/2/4/17/a.xml/" + Msg(17)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SendFixture fx;
        std::optional<httptest::ScriptedPeer> peer;
        // Without a peer, the write URL points at a port nothing listens on.
        std::string writeUrl = "http://127.0.0.1:" + std::to_string(httptest::UnusedPort()) + "/dropvault/write";
        if (c.peer) {
            peer.emplace(std::vector<httptest::PeerStep>{*c.peer});
            writeUrl = peer->Url("/dropvault/write");
        }
        // A session whose write URL is the case's, on a client without a proxy.
        fx.center->Configure(R"({"answer": {"zelvik.session.new": {"session": "S-1", "url": ")" + writeUrl +
                             R"(", "url2": ")" + fx.center->Url("/replyvault/read") + R"("}}})");
        auto direct = std::make_shared<DropvaultClient>(nullptr, fx.center->Url("/zelvik/rpc"));
        // Connect opens the session on the simulator, which hands out the write URL configured
        // above.
        ASSERT_TRUE(direct->Connect("zelvik", "dorvan"));
        fx.engine.engine->SetDropvaultClient(direct);
        const std::string text = SendFixture::Submission("R-1", "10.00");
        fx.PutOutput("a.xml", text);
        fx.RunSendStep();
        const std::string where = std::string(c.folder) == "output" ? fx.OutputFile("a.xml") : fx.ErrorFile("a.xml");
        EXPECT_EQ(testsupport::ReadFileBytes(where), text);
        // Only the unreachable case leaves a.xml in output. Once the request left whole, the file
        // is in err.
        EXPECT_EQ(fx.Files("output"),
                  std::string(c.folder) == "output" ? std::vector<std::string>{"a.xml"} : std::vector<std::string>{});
        EXPECT_EQ(FileMessages(*fx.sink, "a.xml"), c.messages) << fx.sink->Dump();
        if (peer) {
            // The peer saw the request, so in these cases the upload did leave the client.
            EXPECT_TRUE(peer->SawRequest(0));
        }
    }
}

TEST(SendStep, AFileForAnotherTrustCenterIsNotUploaded) {
    SendFixture fx;
    // Addressed to tcnord, not to the selected center's rcpt.
    fx.PutOutput("other.xml", SendFixture::Submission("R-1", "10.00", "tcnord"));
    // Carries the invoice namespace only as text, under a root that is not a datatransfer.
    fx.PutOutput("none.xml", "<zelvik:other xmlns:zelvik=\"urn:x\">urn:zelvik:fixture:invoice:v1</zelvik:other>");
    fx.RunSendStep();
    // Neither file is uploaded, and both go to err.
    EXPECT_EQ(fx.CountCalls("zelvik.dropvault.write2"), 0);
    EXPECT_TRUE(testsupport::PathExists(fx.ErrorFile("other.xml")));
    EXPECT_TRUE(testsupport::PathExists(fx.ErrorFile("none.xml")));
    EXPECT_THAT(FileMessages(*fx.sink, "other.xml"), ElementsAre("3/2/4/22/other.xml/" + Msg(25)));
}

// A file in work/output whose name is too long for its hidden names while it is uploaded (one a
// free name grew past the limit, or one an older version took in) is never uploaded: it goes to
// the error folder with the name-too-long error, the summary counts it, and the others are sent.
TEST(SendStep, ANameTooLongToParkGoesToTheErrorFolderUnsent) {
    SendFixture fx;
    // The hidden prefix ".zelvik-unrecorded." has 19 bytes. So 19 + 236 = 255 fits, while 19 + 237
    // = 256 is one byte too many.
    const std::string fits = std::string(232, 'f') + ".xml";       // ".zelvik-unrecorded." + 236 bytes
    const std::string tooLong = std::string(233, 'l') + ".xml";    // 237 bytes
    // 255 bytes fits as a plain name but not with the 19-byte prefix in front.
    const std::string longest = std::string(251, 'm') + ".xml";    // 255 bytes
    fx.PutOutput(fits, SendFixture::Submission("R-1", "10.00"));
    fx.PutOutput(tooLong, SendFixture::Submission("R-2", "20.00"));
    fx.PutOutput(longest, SendFixture::Submission("R-3", "30.00"));
    fx.RunSendStep();
    // Only R-1, from the name that fits, reaches the trust center.
    EXPECT_EQ(fx.StoredDocuments(), std::vector<std::string>{SendFixture::Submission("R-1", "10.00")});
    EXPECT_EQ(fx.CountCalls("zelvik.dropvault.write2"), 1);
    EXPECT_THAT(fx.Files("output"), IsEmpty());
    EXPECT_TRUE(testsupport::PathExists(fx.ArchiveFile(fits)));
    EXPECT_EQ(testsupport::ReadFileBytes(fx.ErrorFile(tooLong)), SendFixture::Submission("R-2", "20.00"));
    EXPECT_EQ(testsupport::ReadFileBytes(fx.ErrorFile(longest)), SendFixture::Submission("R-3", "30.00"));
    // Sorted so the comparison does not depend on the order in which the two files were handled.
    // Both errors name the file's full output path.
    std::vector<std::string> tooLongErrors = Lines(fx.sink->With(mcSystem, 206));
    std::sort(tooLongErrors.begin(), tooLongErrors.end());
    EXPECT_EQ(tooLongErrors, (std::vector<std::string>{"3/0/4/206/" + fx.OutputFile(tooLong) + "/" + FormatSystemError(206),
                                                       "3/0/4/206/" + fx.OutputFile(longest) + "/" + FormatSystemError(206)}));
    // The too-long file gets only the not-copied message, not the held-back one.
    EXPECT_THAT(FileMessages(*fx.sink, tooLong), ElementsAre("2/2/4/3/" + tooLong + "/" + Msg(30)));
    const auto summary = fx.sink->With(mcModule, 1);
    ASSERT_FALSE(summary.empty());
    // The two unsent files count as faulty.
    EXPECT_EQ(summary.back().message, "Senden/Empfangen abgeschlossen: 1 kopiert, 2 fehlerhafte Rechnungsdateien");

    // Nothing is left to send.
    fx.sink->Clear();
    fx.RunSendStep();
    // Still the one call from the first run: the long names are in err and nothing is retried.
    EXPECT_EQ(fx.CountCalls("zelvik.dropvault.write2"), 1);
    EXPECT_THAT(fx.sink->With(mcSystem, 206), IsEmpty());
}

TEST(SendStep, WithoutArchiveTheSentFileIsDeleted) {
    SendFixture fx;
    // With archiving off, a sent file is removed from output and copied nowhere.
    fx.engine.config->SetArchive(false);
    fx.PutOutput("a.xml", SendFixture::Submission("R-1", "10.00"));
    fx.RunSendStep();
    EXPECT_FALSE(testsupport::PathExists(fx.OutputFile("a.xml")));
    EXPECT_FALSE(testsupport::PathExists(fx.ArchiveFile("a.xml")));
    // Only the success message for a.xml.
    EXPECT_THAT(FileMessages(*fx.sink, "a.xml"), ElementsAre("1/2/4/2/a.xml/" + Msg(29)));
    EXPECT_EQ(fx.StoredDocuments(), std::vector<std::string>{SendFixture::Submission("R-1", "10.00")});
}

TEST(SendStep, AnInvoiceRecordedAsSentIsNotUploadedAgain) {
    SendFixture fx;
    fx.PutOutput("a.xml", SendFixture::Submission("R-1", "10.00"));
    fx.PutOutput("b.xml", SendFixture::Submission("R-2", "20.00"));
    fx.PutOutput("c.xml", SendFixture::Submission("R-3", "30.00"));
    // An earlier run sent R-2 and was cut off before the file moved.
    auto sent = std::make_shared<SimpleInvoice>();
    sent->SetId("R-2");
    sent->SetAmount("20.00");
    sent->SetTimestamp("1718000100");
    sent->SetEan("7601000000103");
    sent->SetZsr("Z123456");
    // Recorded as R-2 with the keys Submission uses, so the run finds b.xml already sent.
    fx.duplicates->Add(sent);
    fx.RunSendStep();
    // Two uploads, for a.xml and c.xml.
    EXPECT_EQ(fx.CountCalls("zelvik.dropvault.write2"), 2);
    EXPECT_TRUE(testsupport::PathExists(fx.ErrorFile("b.xml")));
    // b.xml gets code 12 with catalogue text 23 and goes to err.
    EXPECT_THAT(FileMessages(*fx.sink, "b.xml"), ElementsAre("3/2/4/12/b.xml/" + Msg(23)));
    EXPECT_THAT(fx.Files("output"), IsEmpty());
}

TEST(SendStep, InvoicesWithoutKeysAreNotTakenForEachOther) {
    SendFixture fx;
    // An empty id and amount give invoices with no keys.
    fx.PutOutput("a.xml", SendFixture::Submission("", ""));
    fx.PutOutput("b.xml", SendFixture::Submission("", ""));
    fx.RunSendStep();
    // Both are uploaded, so two keyless invoices are not matched to each other.
    EXPECT_EQ(fx.CountCalls("zelvik.dropvault.write2"), 2);
    EXPECT_THAT(fx.Files("output"), IsEmpty());
    EXPECT_TRUE(testsupport::PathExists(fx.ArchiveFile("a.xml")));
    EXPECT_TRUE(testsupport::PathExists(fx.ArchiveFile("b.xml")));
}

TEST(SendStep, ARunCutOffBetweenUploadAndArchiveNeverSendsTwice) {
    SendFixture fx;
    const std::string text = SendFixture::Submission("R-1", "10.00");
    fx.PutOutput("a.xml", text);
    // The 2-second stall holds the answer long enough for the other thread to break the archive
    // folder.
    fx.center->Configure(R"({"stall": {"zelvik.dropvault.write2": 2}})");
    // While the trust center answers, the archive folder becomes a file: the move after the
    // upload fails, as a run stopped at that point would leave it.
    std::thread breaker([&] {
        // Waits up to 600 × 20 ms = 12 s for the upload call to be recorded.
        for (int i = 0; i < 600 && fx.CountCalls("zelvik.dropvault.write2") == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::string archive = fx.engine.config->GetArchiveDir().ToString();
        std::filesystem::remove_all(archive);
        // The archive text ends with its separator, so dropping the last character names the
        // folder itself, where a file now stands.
        testsupport::WriteFileBytes(archive.substr(0, archive.size() - 1), "in the way");
    });
    fx.RunSendStep();
    breaker.join();
    // Sent and recorded, not archived: it stays parked under its hidden name, out of every queue.
    EXPECT_FALSE(testsupport::PathExists(fx.OutputFile("a.xml")));
    // The upload was recorded, yet the file could not move, so it waits under the .zelvik-sending.
    // name.
    ASSERT_TRUE(testsupport::PathExists(fx.OutputFile(".zelvik-sending.a.xml")));
    EXPECT_EQ(fx.StoredDocuments().size(), 1u);

    // The second run, with the archive mended, finds the invoice recorded, archives it and sends
    // nothing.
    const std::string archive = fx.engine.config->GetArchiveDir().ToString();
    // Only the blocking file is removed. The archive folder does not exist again until the second
    // run makes it.
    std::filesystem::remove(archive.substr(0, archive.size() - 1));
    // An empty stall map lets the second run's calls answer at once.
    fx.center->Configure(R"({"stall": {}})");
    fx.sink->Clear();
    fx.RunSendStep();
    EXPECT_EQ(fx.StoredDocuments().size(), 1u);
    // Still only the single upload of the first run.
    EXPECT_EQ(fx.CountCalls("zelvik.dropvault.write2"), 1);
    EXPECT_THAT(fx.Files("output"), IsEmpty());
    EXPECT_EQ(testsupport::ReadFileBytes(fx.ArchiveFile("a.xml")), text);
    EXPECT_THAT(FileMessages(*fx.sink, "a.xml"), ElementsAre("1/2/4/2/a.xml/" + Msg(29)));

    // A fresh engine on the same work folder knows it too: the record is on disk.
    auto reloaded = std::make_shared<DuplicateLog>(fx.engine.config->GetDuplicateLogPath());
    // A new log object reads the record back from disk.
    ASSERT_TRUE(reloaded->Load());
    EXPECT_EQ(reloaded->Size(), 1u);
}

// What a run finds parked in work/output: an upload that an ended process cut off.
TEST(SendStep, ParkedUploadsOfAnEndedRunAreArchivedWhenRecordedAndHeldBackOtherwise) {
    struct Case {
        const char* label;
        std::string text;
        bool recorded;
        bool archive;
        const char* expectedFolder;  // where a.xml ends: "archive", "err" or "" (deleted)
        int expectedCode;
    };
    // Each case puts a.xml under the .zelvik-sending. name a cut-off run leaves, with or without a
    // record of R-1 and with archiving on or off.
    const std::vector<Case> cases = {
        {"recorded, archived", SendFixture::Submission("R-1", "10.00"), true, true, "archive", 2},
        {"recorded, not archived", SendFixture::Submission("R-1", "10.00"), true, false, "", 2},
        {"not recorded", SendFixture::Submission("R-1", "10.00"), false, true, "err", 17},
        {"no keys", SendFixture::Submission("", ""), false, true, "err", 17},
        {"no rule", "<other/>", false, true, "err", 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SendFixture fx;
        fx.engine.config->SetArchive(c.archive);
        fx.PutOutput(".zelvik-sending.a.xml", c.text);
        fx.PutOutput("b.xml", SendFixture::Submission("R-2", "20.00"));
        // The record goes through the fixture's log, the one the engine uses.
        if (c.recorded) {
            auto sent = std::make_shared<SimpleInvoice>();
            sent->SetId("R-1");
            sent->SetAmount("10.00");
            sent->SetTimestamp("1718000100");
            sent->SetEan("7601000000103");
            sent->SetZsr("Z123456");
            fx.duplicates->Add(sent);
        }
        fx.RunSendStep();
        // Only b.xml went to the trust center.
        EXPECT_EQ(fx.StoredDocuments(), std::vector<std::string>{SendFixture::Submission("R-2", "20.00")});
        // The parked name is gone from output in every case.
        EXPECT_THAT(fx.Files("output"), IsEmpty());
        const std::string folder = c.expectedFolder;
        EXPECT_EQ(testsupport::PathExists(fx.ArchiveFile("a.xml")), folder == "archive");
        EXPECT_EQ(testsupport::PathExists(fx.ErrorFile("a.xml")), folder == "err");
        if (!folder.empty()) {
            EXPECT_EQ(testsupport::ReadFileBytes(folder == "err" ? fx.ErrorFile("a.xml") : fx.ArchiveFile("a.xml")), c.text);
        }
        const auto lines = FileMessages(*fx.sink, "a.xml");
        ASSERT_FALSE(lines.empty()) << fx.sink->Dump();
        // The first a.xml line is the success line when R-1 was recorded, and the code 17 line
        // otherwise.
        EXPECT_EQ(lines.front(), c.expectedCode == 2 ? "1/2/4/2/a.xml/" + Msg(29) : "3/2/4/17/a.xml/" + Msg(17));
    }
}

// An upload the trust center accepted but whose record an earlier run could not write: while the
// log still cannot take the record, the file stays parked and nothing is sent; once it can, the
// file moves on with its record and is never uploaded again.
TEST(SendStep, AnAcceptedUploadWhoseRecordFailsAgainStaysParked) {
    for (const bool archive : {true, false}) {
        SCOPED_TRACE(archive ? "archive" : "no archive");
        SendFixture fx;
        fx.engine.config->SetArchive(archive);
        const std::string text = SendFixture::Submission("R-1", "10.00");
        // The .zelvik-unrecorded. name marks an upload that was accepted but whose record was not
        // written.
        fx.PutOutput(".zelvik-unrecorded.a.xml", text);
        fx.PutOutput("b.xml", SendFixture::Submission("R-2", "20.00"));
        const std::string logPath = fx.engine.config->GetDuplicateLogPath().ToString();
        // The log file may not exist yet. An absent log is compared as empty text.
        const std::string logBefore = testsupport::PathExists(logPath) ? testsupport::ReadFileBytes(logPath) : "";
        // A folder in the way of the log's lock file: the log reads, but no save can take place.
        std::filesystem::create_directory(logPath + ".lock");

        fx.RunSendStep();
        // No upload at all in this run, b.xml included, while the record cannot be saved.
        EXPECT_EQ(fx.CountCalls("zelvik.dropvault.write2"), 0);
        // Both files wait in output: the parked one under its hidden name, with its text
        // unchanged.
        EXPECT_THAT(fx.Files("output"), ElementsAre(".zelvik-unrecorded.a.xml", "b.xml"));
        EXPECT_EQ(testsupport::ReadFileBytes(fx.OutputFile(".zelvik-unrecorded.a.xml")), text);
        EXPECT_FALSE(testsupport::PathExists(fx.ArchiveFile("a.xml")));
        EXPECT_FALSE(testsupport::PathExists(fx.ErrorFile("a.xml")));
        EXPECT_EQ(testsupport::PathExists(logPath) ? testsupport::ReadFileBytes(logPath) : "", logBefore);
        // Some system error at error level must name the log file.
        bool logNamed = false;
        for (const auto& m : fx.sink->Messages())
            logNamed = logNamed || (m.msgClass == mcSystem && m.level == mlError && m.fileName == logPath);
        EXPECT_TRUE(logNamed) << fx.sink->Dump();
        // The messages name a.xml, not the hidden name.
        EXPECT_THAT(FileMessages(*fx.sink, "a.xml"),
                    ElementsAre("3/2/4/17/a.xml/" + Msg(17), "2/2/4/3/a.xml/" + Msg(30)))
            << fx.sink->Dump();

        // With the folder gone, the lock can be taken and the record saved.
        std::filesystem::remove(logPath + ".lock");
        fx.sink->Clear();
        fx.RunSendStep();
        EXPECT_EQ(fx.StoredDocuments(), std::vector<std::string>{SendFixture::Submission("R-2", "20.00")});
        EXPECT_THAT(fx.Files("output"), IsEmpty());
        // a.xml is archived, or removed when archiving is off.
        EXPECT_EQ(testsupport::PathExists(fx.ArchiveFile("a.xml")), archive);
        if (archive) {
            EXPECT_EQ(testsupport::ReadFileBytes(fx.ArchiveFile("a.xml")), text);
        }
        EXPECT_THAT(FileMessages(*fx.sink, "a.xml"), ElementsAre("1/2/4/2/a.xml/" + Msg(29)));
        // Both records are on disk, as a fresh engine reads them.
        DuplicateLog reloaded(fx.engine.config->GetDuplicateLogPath());
        ASSERT_TRUE(reloaded.Load());
        // Two records: a.xml's, written now, and b.xml's, from its upload.
        EXPECT_EQ(reloaded.Size(), 2u);
    }
}

TEST(SendStep, NoSessionMeansNoUploadButTheCleanupStillRuns) {
    SendFixture fx;
    // The trust center refuses to open a session.
    fx.center->Configure(R"({"fault": {"zelvik.session.new": [1, "closed"]}})");
    fx.PutOutput("a.xml", SendFixture::Submission("R-1", "10.00"));
    fx.RunSendStep();
    EXPECT_TRUE(testsupport::PathExists(fx.OutputFile("a.xml")));
    EXPECT_EQ(fx.CountCalls("zelvik.dropvault.write2"), 0);
    // Code 16 may appear more than once, and the first one names no file.
    EXPECT_GE(fx.sink->With(mcModule, 16).size(), 1u);
    EXPECT_EQ(Line(fx.sink->With(mcModule, 16).front()), "3/2/4/16//" + Msg(16));
    // The version query still runs once without a session.
    EXPECT_EQ(fx.CountCalls("zelvik.querynewversion2"), 1);
}

TEST(SendStep, WithoutTheHinClientsConnectionNothingIsSentAndNoCleanupRuns) {
    SendFixture fx;
    // The security simulator reports no connection.
    fx.hin->Configure(R"({"connected": "false"})");
    fx.PutOutput("a.xml", SendFixture::Submission("R-1", "10.00"));
    fx.center->Configure(R"({"responses": {"r.1": "<r/>"}})");
    fx.RunSendStep();
    EXPECT_TRUE(testsupport::PathExists(fx.OutputFile("a.xml")));
    // The simulator records no call at all.
    EXPECT_EQ(fx.center->Calls(), "[]");  // no session, no responses, no version query
    EXPECT_THAT(Lines(fx.sink->With(mcModule, 16)), ElementsAre("3/2/4/16//" + Msg(16)));
}

// ---- responses ----

TEST(SendStep, ResponsesAreStoredUnderFreeNamesAndAcknowledgedOnceStored) {
    SendFixture fx;
    // r.xml is taken beforehand, so the responses that derive r.xml, r.123 and r.124, get r.1.xml
    // and r.2.xml in their download order.
    testsupport::WriteFileBytes(fx.ResponseFile("r.xml"), "from an earlier run");
    fx.center->Configure(
        R"({"responses": {"r.123": "<r n=\"123\">\n</r>", "r.124": "<r n=\"124\"/>", "abc": "<abc/>",
            "../../escape.txt": "<e/>", "..": "<dots/>"}})");
    fx.RunSendStep();

    EXPECT_THAT(fx.Files("responses"), ElementsAre("abc.xml", "escape.xml", "r.1.xml", "r.2.xml", "r.xml"));
    EXPECT_EQ(testsupport::ReadFileBytes(fx.ResponseFile("r.xml")), "from an earlier run");
    // The line end inside r.123 is stored as \r\n.
    EXPECT_EQ(testsupport::ReadFileBytes(fx.ResponseFile("r.1.xml")), "<r n=\"123\">\r\n</r>");
    EXPECT_EQ(testsupport::ReadFileBytes(fx.ResponseFile("r.2.xml")), "<r n=\"124\"/>");
    // Nothing landed beside the work folder.
    EXPECT_FALSE(testsupport::PathExists(fx.WorkDir() + "/../escape.xml"));
    // Only the refused name still waits at the trust center.
    auto left = fx.client->EnumResponses("zelvik", "dorvan", "*");
    EXPECT_THAT(*left, ElementsAre(".."));

    std::vector<std::string> downloads;
    for (const auto& m : fx.sink->Messages()) {
        if (m.origin == moPDownloader) downloads.push_back(Line(m));
    }
    // enum lists sorted: "..", "../../escape.txt", "abc", "r.123", "r.124"
    EXPECT_THAT(downloads, ElementsAre("1/2/7/0//" + Msg(51), "1/3/7/5//5 Dateien werden bearbeitet",
                                       "2/2/7/3/../" + Msg(53), "1/2/7/2/escape.xml/" + Msg(52),
                                       "1/2/7/2/abc.xml/" + Msg(52), "1/2/7/2/r.1.xml/" + Msg(52),
                                       "1/2/7/2/r.2.xml/" + Msg(52), "1/2/7/1//" + Msg(54)))
        << fx.sink->Dump();
}

// Fails every write with ENOSPC.
long FailingWrite(int, const void*, unsigned long) {
    errno = ENOSPC;
    return -1;
}

TEST(SendStep, AResponseThatCannotBeStoredStaysAtTheTrustCenter) {
    SendFixture fx;
    fx.center->Configure(R"({"responses": {"r.123": "<r/>"}})");
    detail::SetResponseWriteCall(&FailingWrite);
    fx.RunSendStep();
    // The real write is back before the checks and the next run.
    detail::SetResponseWriteCall(nullptr);
    EXPECT_THAT(fx.Files("responses"), IsEmpty());
    // The failure names r.xml, the local name the response would have had.
    EXPECT_THAT(Lines(fx.sink->With(mcModule, 3)), ElementsAre("2/2/7/3/r.xml/" + Msg(53)));
    // Check against an empty call list does not answer ok, so calls were made.
    EXPECT_EQ(fx.center->Check(R"([])").find("ok"), std::string::npos);  // calls were made
    const std::string calls = fx.center->Calls();
    EXPECT_EQ(calls.find("\"r.123\", true"), std::string::npos) << "acknowledged without being stored";

    // The next run stores it.
    fx.sink->Clear();
    fx.RunSendStep();
    // The next run stores it as r.xml, and nothing waits any more.
    EXPECT_THAT(fx.Files("responses"), ElementsAre("r.xml"));
    EXPECT_TRUE(fx.client->EnumResponses("zelvik", "dorvan", "*")->empty());
}

TEST(SendStep, AResponseCutShortIsNeitherStoredNorAcknowledged) {
    SendFixture fx;
    // The read answer comes back cut short and without a length.
    fx.center->Configure(R"({"responses": {"r.123": "<r>a whole answer</r>"},
        "short": {"zelvik.replyvault.read": true}, "no_length": {"zelvik.replyvault.read": true}})");
    fx.RunSendStep();
    EXPECT_THAT(fx.Files("responses"), IsEmpty());
    EXPECT_EQ(fx.center->Calls().find("\"r.123\", true"), std::string::npos) << "acknowledged without being stored";
    // A code 0 line with catalogue text 53 and no file name reports the failed download.
    EXPECT_THAT(Lines(fx.sink->With(mcModule, 0)), testing::Contains("3/2/7/0//" + Msg(53)));
    // The knobs are lifted before listing what still waits.
    fx.center->Configure(R"({"short": {}, "no_length": {}})");
    // r.123 still waits because it was never acknowledged.
    EXPECT_THAT(*fx.client->EnumResponses("zelvik", "dorvan", "*"), ElementsAre("r.123"));
}

TEST(SendStep, ResponseDownloadEdges) {
    {
        SCOPED_TRACE("empty filter: no response calls, version check and close still happen");
        SendFixture fx;
        // An empty filter skips every response call.
        fx.engine.config->SetZsrDownFilter("");
        fx.center->Configure(R"({"responses": {"r.1": "<r/>"}})");
        fx.PutOutput("a.xml", SendFixture::Submission("R-1", "10.00"));
        fx.RunSendStep();
        EXPECT_EQ(fx.CountCalls("zelvik.replyvault.enum") + fx.CountCalls("zelvik.replyvault.enum2") +
                      fx.CountCalls("zelvik.replyvault.read"),
                  0);
        EXPECT_EQ(fx.CountCalls("zelvik.querynewversion2"), 1);
        // The session is still closed once.
        EXPECT_EQ(fx.CountCalls("zelvik.session.close"), 1);
    }
    {
        SCOPED_TRACE("nothing waiting: neither 51 nor 54");
        SendFixture fx;
        fx.RunSendStep();
        // With nothing waiting the downloader logs nothing, yet it enumerated once.
        for (const auto& m : fx.sink->Messages()) EXPECT_NE(m.origin, moPDownloader) << Line(m);
        EXPECT_EQ(fx.CountCalls("zelvik.replyvault.enum"), 1);
    }
    {
        SCOPED_TRACE("a filter lists with enum2");
        SendFixture fx;
        // Only names matching 12* are fetched: 123.a becomes 123.xml, and 999.b is not stored.
        fx.engine.config->SetZsrDownFilter("12*");
        fx.center->Configure(R"({"responses": {"123.a": "<a/>", "999.b": "<b/>"}})");
        fx.RunSendStep();
        EXPECT_THAT(fx.Files("responses"), ElementsAre("123.xml"));
    }
    {
        SCOPED_TRACE("the enumeration fails as a whole");
        SendFixture fx;
        // The enumeration fault is reported, and the session is still closed.
        fx.center->Configure(R"({"fault": {"zelvik.replyvault.enum": [5, "down"]}})");
        fx.RunSendStep();
        EXPECT_THAT(Lines(fx.sink->With(mcModule, 0)), testing::Contains("3/2/7/0//" + Msg(53)));
        EXPECT_EQ(fx.CountCalls("zelvik.session.close"), 1);
    }
}

// Cancels the request when the first response has been stored.
class CancelOnFirstResponse : public sendtest::RecordingSink {
public:
    void Log(LogMessage message) override {
        // Code 2 from the downloader is the line for a stored response. With three responses the
        // count line carries code 3, so only the first store triggers the cancel.
        if (message.origin == moPDownloader && message.code == 2) CancelRequested = true;
        RecordingSink::Log(std::move(message));
    }
};

TEST(SendStep, ACancelDuringTheDownloadLeavesTheRestWaiting) {
    SendFixture fx;
    auto sink = std::make_shared<CancelOnFirstResponse>();
    fx.engine.logger->SetEventSink(sink);
    fx.center->Configure(R"({"responses": {"a.1": "<a/>", "b.1": "<b/>", "c.1": "<c/>"}})");
    fx.RunSendStep();
    // Only a.1 was stored before the cancel took effect. b.1 and c.1 stay unacknowledged at the
    // trust center.
    EXPECT_THAT(fx.Files("responses"), ElementsAre("a.xml"));
    EXPECT_THAT(*fx.client->EnumResponses("zelvik", "dorvan", "*"), ElementsAre("b.1", "c.1"));
    std::vector<std::string> tail;
    for (const auto& m : sink->Messages()) {
        // Codes 5 and 1 pick the cancel and end lines. The count line here has code 3 and falls
        // out.
        if (m.origin == moPDownloader && (m.code == 5 || m.code == 1)) tail.push_back(Line(m));
    }
    EXPECT_THAT(tail, ElementsAre("2/2/7/5//" + Msg(32), "1/2/7/1//" + Msg(54)));
}

// Cancels the request when the download of a response begins, right before its read.
class CancelAtDownloadStart : public sendtest::RecordingSink {
public:
    explicit CancelAtDownloadStart(std::string file) : file_(std::move(file)) {}
    void Log(LogMessage message) override {
        // The debug line naming the file is logged when its download starts. It reaches the sink
        // only with debug on.
        if (message.origin == moPDownloader && message.level == mlDebug && message.fileName == file_)
            CancelRequested = true;
        RecordingSink::Log(std::move(message));
    }

private:
    std::string file_;
};

// Cancels the request while a response is being written, then writes it.
long CancelThenWrite(int fd, const void* data, unsigned long size) {
    // The flag is raised before the bytes are written, so the store completes under a pending
    // cancel.
    CancelRequested = true;
    return ::write(fd, data, size);
}

// Acknowledgements of one response among the calls the trust center got.
int Acknowledgements(const SendFixture& fx, const std::string& name) {
    const std::string calls = fx.center->Calls();
    // An acknowledgement is a replyvault.read call whose last parameter is true.
    const std::string needle = "\"zelvik.replyvault.read\", \"params\": [\"zelvik\", \"dorvan\", \"" + name + "\", true]";
    int count = 0;
    for (std::size_t at = calls.find(needle); at != std::string::npos; at = calls.find(needle, at + 1)) ++count;
    return count;
}

// A Cancel that comes while a response is read leaves it unstored and unacknowledged; one that
// comes while it is stored still has it acknowledged. Either way the next run stores each
// response once, and the trust center has each acknowledged once.
TEST(SendStep, ACancelDuringAResponsesReadOrStoreStoresEachResponseOnce) {
    struct Case {
        const char* when;
        bool duringStore;
        std::vector<std::string> firstRun;        // files in work/responses after the cancelled run
        std::vector<std::string> downloadMessages;  // of the cancelled run, origin moPDownloader, debug left out
    };
    const std::vector<Case> cases = {
        {"during the read", false, {},
         {"1/2/7/0//" + Msg(51), "1/3/7/2//2 Dateien werden bearbeitet", "2/2/7/5//" + Msg(32),
          "1/2/7/1//" + Msg(54)}},
        {"during the store", true, {"a.xml"},
         {"1/2/7/0//" + Msg(51), "1/3/7/2//2 Dateien werden bearbeitet", "1/2/7/2/a.xml/" + Msg(52),
          "2/2/7/5//" + Msg(32), "1/2/7/1//" + Msg(54)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        SendFixture fx;
        fx.engine.config->SetDebug(true);  // the start of a download reaches the sink
        std::shared_ptr<sendtest::RecordingSink> sink = std::make_shared<sendtest::RecordingSink>();
        // The read case cancels at a.xml's download start. The store case cancels through the
        // write call instead.
        if (!c.duringStore) sink = std::make_shared<CancelAtDownloadStart>("a.xml");
        fx.engine.logger->SetEventSink(sink);
        const std::string a = "<a n=\"1\"/>";
        const std::string b = "<b n=\"2\"/>";
        fx.center->Configure(R"({"responses": {"a.1": "<a n=\"1\"/>", "b.1": "<b n=\"2\"/>"}})");
        // The guard clears the write call even if an assertion returns early.
        struct WriteGuard {
            ~WriteGuard() { detail::SetResponseWriteCall(nullptr); }
        } guard;
        if (c.duringStore) detail::SetResponseWriteCall(&CancelThenWrite);
        fx.RunSendStep();
        detail::SetResponseWriteCall(nullptr);
        // Confirms that the cancel really fired.
        ASSERT_TRUE(CancelRequested);
        EXPECT_EQ(fx.Files("responses"), c.firstRun);
        std::vector<std::string> downloads;
        for (const auto& m : sink->Messages())
            if (m.origin == moPDownloader && m.level != mlDebug) downloads.push_back(Line(m));
        EXPECT_EQ(downloads, c.downloadMessages) << sink->Dump();
        // Cancelled during the read, a.1 is not acknowledged. Cancelled during the store, it is
        // written and acknowledged.
        EXPECT_EQ(Acknowledgements(fx, "a.1"), c.duringStore ? 1 : 0);
        EXPECT_EQ(Acknowledgements(fx, "b.1"), 0);
        // The acknowledgement is itself a read call, so the store case counts 1 + 1 = 2 and the
        // read case 1.
        EXPECT_EQ(fx.CountCalls("zelvik.replyvault.read"), 1 + (c.duringStore ? 1 : 0));

        CancelRequested = false;
        // The fixture's plain sink is put back for the second run.
        fx.engine.logger->SetEventSink(fx.sink);
        fx.RunSendStep();
        // Exactly a.xml and b.xml: a second store of a.1 would have taken a.1.xml.
        EXPECT_THAT(fx.Files("responses"), ElementsAre("a.xml", "b.xml"));
        EXPECT_EQ(testsupport::ReadFileBytes(fx.ResponseFile("a.xml")), a);
        EXPECT_EQ(testsupport::ReadFileBytes(fx.ResponseFile("b.xml")), b);
        // The counts cover both runs, so each response was acknowledged exactly once overall.
        EXPECT_EQ(Acknowledgements(fx, "a.1"), 1);
        EXPECT_EQ(Acknowledgements(fx, "b.1"), 1);
        EXPECT_THAT(*fx.client->EnumResponses("zelvik", "dorvan", "*"), IsEmpty());
    }
}

TEST(SendStep, ASingleFileRunKeepsTheSessionAndSkipsResponsesAndVersion) {
    SendFixture fx;
    fx.center->Configure(R"({"responses": {"r.1": "<r/>"}})");
    fx.PutOutput("one.xml", SendFixture::Submission("R-1", "10.00"));
    fx.PutOutput("two.xml", SendFixture::Submission("R-2", "20.00"));
    // Both the selection and SingleFileMode are set. The fixture's destructor clears only the
    // selection, so SingleFileMode is cleared by hand right after the run.
    SetSingleFile(true, "one.xml");
    SingleFileMode = true;
    fx.RunSendStep();
    SingleFileMode = false;
    SetSingleFile(false, "");
    EXPECT_TRUE(testsupport::PathExists(fx.ArchiveFile("one.xml")));
    // two.xml is not the selected file, so it waits.
    EXPECT_TRUE(testsupport::PathExists(fx.OutputFile("two.xml")));
    EXPECT_EQ(fx.CountCalls("zelvik.replyvault.enum"), 0);
    EXPECT_EQ(fx.CountCalls("zelvik.querynewversion2"), 0);
    EXPECT_EQ(fx.CountCalls("zelvik.session.close"), 0);
    // The session stays open: no close call, and the client is still connected.
    EXPECT_TRUE(fx.client->IsConnected());
}

// ---- version check ----

class AnsweringPrompt : public UpdatePrompt {
public:
    explicit AnsweringPrompt(bool yes) : yes_(yes) {}
    // Records each call's text and caption and gives the fixed answer.
    bool AskYesNo(const std::string& text, const std::string& caption) override {
        ++asked;
        this->text = text;
        this->caption = caption;
        return yes_;
    }
    int asked = 0;
    std::string text, caption;

private:
    bool yes_;
};

class AcceptingCheck : public CodeSigningCheck {
public:
    // Accepts every file and keeps the paths it was asked about.
    bool Verify(const std::string& path, std::string*) override {
        checked.push_back(path);
        return true;
    }
    std::vector<std::string> checked;
};

class RecordingStarter : public InstallerStarter {
public:
    // Records the path and reports a start without running anything.
    bool Start(const std::string& path) override {
        started.push_back(path);
        return true;
    }
    std::vector<std::string> started;
};

// Restores the process's prompt, check and starter.
struct HooksGuard {
    // Declared before the fixture in each test, so it is destroyed after it. Passing nullptr puts
    // back the process defaults that the last test relies on.
    ~HooksGuard() {
        SetUpdatePrompt(nullptr);
        SetCodeSigningCheck(nullptr);
        SetInstallerStarter(nullptr);
    }
};

TEST(SendStep, VersionCheckTable) {
    struct Case {
        const char* what;
        // The version the trust center announces. The client sends 201505201 as its own.
        const char* current;
        bool url;
        bool offered;
    };
    const Case cases[] = {
        {"same build", "201505201", true, false},
        {"next build", "201505202", true, true},
        {"longer build id", "2015052010", true, true},
        {"older build", "201505200", true, false},
        {"a short version text is older, not newer", "4.2.0", true, false},
        {"no url", "201505299", false, false},
        {"no version text", "latest", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HooksGuard guard;
        SendFixture fx;
        // The prompt answers no, so nothing is downloaded and only the offer is checked.
        auto prompt = std::make_shared<AnsweringPrompt>(false);
        SetUpdatePrompt(prompt);
        fx.center->Configure(std::string(R"({"new_version": [")") + c.current + R"(", ")" +
                             (c.url ? fx.InstallerUrl() : "") + R"(", "Neu: Version \u00e9"]})");
        fx.RunSendStep();
        EXPECT_EQ(fx.engine.engine->GetUpdateAvailable(), c.offered);
        EXPECT_EQ(prompt->asked, c.offered ? 1 : 0);
        if (c.offered) {
            EXPECT_EQ(fx.engine.engine->GetUpdateMsg(), "Neu: Version \xc3\xa9");
            EXPECT_EQ(prompt->caption, "Zelvik Dorvan");
            // The prompt text uses one byte per character for é and ä, and puts a blank line,
            // \r\n\r\n, before the announced message.
            EXPECT_EQ(prompt->text, "Eine neue Version der Software ist erh\xe4ltlich. Jetzt upgraden?\r\n\r\nNeu: Version \xe9");
        }
        // Every case sends the same platform, build and language.
        EXPECT_THAT(fx.center->Calls(), testing::HasSubstr(R"(["win32", "i386", "201505201", "DE"])"));
    }
}

// Downloads of the installer the trust center served so far.
int InstallerDownloads(const SendFixture& fx) {
    HttpClient client;
    client.Get(fx.center->Url("/_sim/downloads"));
    const std::string list = client.GetBody();
    int count = 0;
    // Counts each download of the installer path in the simulator's list.
    for (std::size_t at = list.find("/qmv-setup.exe"); at != std::string::npos; at = list.find("/qmv-setup.exe", at + 1))
        ++count;
    return count;
}

// XML-RPC calls the trust center got.
int Calls(const SendFixture& fx) {
    const std::string calls = fx.center->Calls();
    int count = 0;
    // Each recorded call has one path key, so this counts the calls.
    for (std::size_t at = calls.find("\"path\": "); at != std::string::npos; at = calls.find("\"path\": ", at + 1)) ++count;
    return count;
}

TEST(SendStep, TheUpdateIsDownloadedOnlyOnYesAndStartedOnlyWhenItsSignatureIsTrusted) {
    struct Case {
        const char* what;
        bool yes;
        bool trusted;
        bool autoUpdate;
        bool missing = false;  // the installer's URL answers 404
    };
    const Case cases[] = {
        {"answered no", false, true, true},
        {"answered yes, default check", true, false, true},
        {"answered yes, trusted", true, true, true},
        {"auto-update off", true, true, false},
        {"answered yes, no installer there", true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HooksGuard guard;
        SendFixture fx;
        fx.engine.engine->SetAutoUpdate(c.autoUpdate);
        auto prompt = std::make_shared<AnsweringPrompt>(c.yes);
        SetUpdatePrompt(prompt);
        auto check = std::make_shared<AcceptingCheck>();
        // Without the accepting check the process default stays in place, and no start follows.
        if (c.trusted) SetCodeSigningCheck(check);
        auto starter = std::make_shared<RecordingStarter>();
        SetInstallerStarter(starter);
        fx.center->Configure(R"({"new_version": ["201505202", ")" + fx.InstallerUrl() + R"(", "new"]})");
        // A second Configure call makes the installer URL answer 404.
        if (c.missing) fx.center->Configure(R"({"download_status": {"/qmv-setup.exe": [404, "gone"]}})");
        // Only the difference is checked, so downloads listed before this run do not count.
        const int downloadsBefore = InstallerDownloads(fx);
        fx.RunSendStep();

        const std::string installer = fx.WorkDir() + "/qmv-setup.exe";
        // The prompt is shown only with auto-update on, and a download follows only a yes.
        const bool asked = c.yes && c.autoUpdate;
        const bool downloaded = asked && !c.missing;
        EXPECT_TRUE(fx.engine.engine->GetUpdateAvailable());
        // With auto-update off no question is asked, yet the update is still marked available.
        EXPECT_EQ(prompt->asked, c.autoUpdate ? 1 : 0);
        EXPECT_EQ(testsupport::PathExists(installer), downloaded);
        if (downloaded) {
            EXPECT_EQ(testsupport::ReadFileBytes(installer), SendFixture::InstallerBytes());
        }
        // Fetched from the announced URL through the HIN Client's proxy.
        EXPECT_EQ(InstallerDownloads(fx) - downloadsBefore, asked ? 1 : 0);
        // Every RPC call and the installer fetch went through the proxy. With N calls and a
        // download, the count grows by N + 1.
        EXPECT_EQ(fx.Proxied() - fx.proxiedAtStart, Calls(fx) + (asked ? 1 : 0)) << fx.hin->Stats();
        // A start needs both a downloaded file and a check that trusts it.
        const bool started = downloaded && c.trusted;
        EXPECT_EQ(starter->started, started ? std::vector<std::string>{installer} : std::vector<std::string>{});
    }
}

TEST(SendStep, TheServerDefaultsAnswerNoAndNeverStartAnything) {
    HooksGuard guard;
    SendFixture fx;
    fx.center->Configure(R"({"new_version": ["201505202", ")" + fx.InstallerUrl() + R"(", "new"]})");
    const auto started = std::chrono::steady_clock::now();
    fx.RunSendStep();
    // The default prompt answers at once, well under 30 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_TRUE(fx.engine.engine->GetUpdateAvailable());
    // No installer was fetched.
    EXPECT_FALSE(testsupport::PathExists(fx.WorkDir() + "/qmv-setup.exe"));

    std::string reason;
    // The fail-closed check rejects the file, and its reason names it.
    EXPECT_FALSE(FailClosedCodeSigningCheck().Verify(fx.WorkDir() + "/x.exe", &reason));
    EXPECT_THAT(reason, testing::HasSubstr("x.exe"));
    // The default starter and prompt refuse as well.
    EXPECT_FALSE(NoInstallerStarter().Start(fx.WorkDir() + "/x.exe"));
    EXPECT_FALSE(NoUserPrompt().AskYesNo("text", "caption"));
}

}  // namespace
