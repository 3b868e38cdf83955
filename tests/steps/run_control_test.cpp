// The request entries: a failed step absorbed with its summary at error level, one release of the
// step semaphore per request (never early, also after a failure or a cancel inside a pipeline),
// cancellation, and the single-file name of AutoOne.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "abstract_step.h"
#include "common/exception.h"
#include "config_test_support.h"
#include "step_fixture.h"
#include "step_semaphore.h"
#include "step_work_object.h"

namespace {

using namespace velnor::zelvik;
using steptest::Invoice;
using steptest::StepFixture;
using testing::Contains;
using testing::ElementsAre;
using testsupport::WriteFileBytes;

class FailingStep : public AbstractStep {
public:
    FailingStep(std::shared_ptr<Zelvik> engine, std::string name)
        : AbstractStep(std::move(engine), moPSender, std::move(name), "ok", "fail") {}
    bool init() override {
        seenAsCurrent = GetEngine()->GetCurrentStep().get() == this;
        throw std::runtime_error("init broke");
    }
    void Handle(const std::shared_ptr<StepWorkObject>&) override {}
    bool seenAsCurrent = false;
};

class RunControlTest : public testing::Test {
protected:
    // Every message checks that the request still holds the mark.
    void WatchTheMark() {
        auto semaphore = f.engine->GetStepSemaphore();
        f.sink->onMessage = [this, semaphore](const LogMessage&) {
            if (semaphore->IsGreen()) ++releasedEarly;  // it was free: taken back now
        };
    }

    StepFixture f;
    int releasedEarly = 0;
};

TEST_F(RunControlTest, FailedStepEndsWithZeroCountsAtErrorLevelAndIsNoLongerCurrent) {
    auto step = std::make_shared<FailingStep>(f.engine, "Probe");
    configtest::LogCapture log;
    f.engine->RunStep(step);
    EXPECT_TRUE(step->seenAsCurrent);
    EXPECT_EQ(f.engine->GetCurrentStep(), nullptr);
    EXPECT_THAT(f.Lines(), ElementsAre("1|2|4|0||Probe gestartet",
                                       "3|2|4|1||Probe abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien"));
    EXPECT_TRUE(log.Contains("[Zelvik::RunStep][for step Probe]", velnor::log::kInfo));
    EXPECT_TRUE(log.Contains("Exception in Probe: Runtime exception: AbstractStep::Run failed", velnor::log::kError));
}

TEST_F(RunControlTest, SummaryOfAFailedStepIsCutAtALetterWithin128Bytes) {
    std::string name;
    for (int i = 0; i < 70; ++i) name += "\xc3\xbc";  // 140 bytes of two-byte letters
    f.engine->RunStep(std::make_shared<FailingStep>(f.engine, name));
    const auto end = f.WithCode(1);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_LE(end[0].message.size(), 128u);
    EXPECT_EQ(end[0].message.size() % 2, 0u);
    EXPECT_EQ(end[0].message, name.substr(0, 128));
}

TEST_F(RunControlTest, SingleStepRequestReleasesOnceWhenItEndsNotAtTheCancel) {
    for (const char* name : {"a.xml", "b.xml", "c.xml"}) WriteFileBytes(f.invoices + "/" + name, Invoice("invoice_v1.xml"));
    auto semaphore = f.engine->GetStepSemaphore();
    ASSERT_TRUE(semaphore->IsGreen());  // the request's method took it
    WatchTheMark();
    auto inner = f.sink->onMessage;
    f.sink->onMessage = [this, inner](const LogMessage& message) {
        inner(message);
        if (message.code == 2 && message.msgClass == mcModule) f.engine->Cancel();
    };
    f.engine->Read();
    EXPECT_EQ(releasedEarly, 0);
    const auto lines = f.Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "2|2|0|5||Bearbeitung abgebrochen");
    EXPECT_EQ(lines[4], "1|2|0|1||Einlesen abgeschlossen: 1 kopiert, 0 fehlerhafte Rechnungsdateien");
    EXPECT_EQ(StepFixture::Files(f.work + "/input").size(), 1u);
    EXPECT_TRUE(semaphore->IsGreen());  // released when the request ended
    semaphore->SetGreen();
}

TEST_F(RunControlTest, FailedStepInsideAPipelineReleasesNothingAndTheNextStepRuns) {
    auto semaphore = f.engine->GetStepSemaphore();
    ASSERT_TRUE(semaphore->IsGreen());
    PipelineMode = true;
    f.config->SetInputDir(velnor::common::Path(f.root / "no-invoices", true));
    WatchTheMark();
    f.engine->Read();
    f.engine->Validate();
    f.engine->Transform();
    EXPECT_EQ(releasedEarly, 0);
    EXPECT_FALSE(semaphore->IsGreen());  // the pipeline's worker releases after its last step
    const auto lines = f.Lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "1|2|0|0||Einlesen gestartet");
    EXPECT_EQ(lines[1], "3|2|0|6||Rechnungsverzeichnis nicht gesetzt");
    EXPECT_EQ(lines[2], "3|2|0|1||Einlesen abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien");
    EXPECT_EQ(lines[3], "1|2|1|0||\xc3\x9c" "berpr\xc3\xbc" "fen gestartet");
    semaphore->SetGreen();
    EXPECT_TRUE(semaphore->IsGreen());
    semaphore->SetGreen();
}

TEST_F(RunControlTest, SecondRequestIsRefusedWhileAPipelineRuns) {
    WriteFileBytes(f.invoices + "/a.xml", Invoice("invoice_v1.xml"));
    auto semaphore = f.engine->GetStepSemaphore();
    ASSERT_TRUE(semaphore->IsGreen());
    PipelineMode = true;
    std::promise<void> inside, resume;
    auto resumed = resume.get_future().share();
    f.sink->onMessage = [&inside, resumed](const LogMessage& message) {
        if (message.code == 2 && message.msgClass == mcModule) {
            inside.set_value();
            resumed.wait();
        }
    };
    std::thread worker([this, semaphore] {
        f.engine->Read();
        f.engine->Validate();
        f.engine->Transform();
        f.engine->Send();
        semaphore->SetGreen();
    });
    const bool reached = inside.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // A second request while the first one works: refused; the mark of another process too.
    EXPECT_FALSE(semaphore->IsGreen());
    StepSemaphore other("zkStSem");
    EXPECT_FALSE(other.IsGreen());
    resume.set_value();
    worker.join();
    ASSERT_TRUE(reached);
    f.sink->onMessage = nullptr;
    EXPECT_TRUE(semaphore->IsGreen());  // a finished pipeline lets the next one start
    semaphore->SetGreen();
}

TEST_F(RunControlTest, AutoOneNameOutsideTheInvoiceDirectoryIsAMissingFile) {
    WriteFileBytes(f.root / "x.xml", Invoice("invoice_v1.xml"));
    WriteFileBytes(f.invoices + "/a.xml", Invoice("invoice_v1.xml"));
    SetSingleFile(true, "../x.xml");
    f.engine->Read();
    EXPECT_THAT(f.Lines(), ElementsAre("1|2|0|0||Einlesen gestartet", "3|2|0|28|../x.xml|",
                                       "1|2|0|1||Einlesen abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien"));
    EXPECT_TRUE(testsupport::PathExists(f.root / "x.xml"));
    EXPECT_TRUE(testsupport::PathExists(f.invoices + "/a.xml"));
    EXPECT_TRUE(StepFixture::Files(f.work + "/input").empty());
}

// A single-file name that holds a character the name cannot carry is missing, also when a file
// of the name shown for it ("?.xml") or of its low bytes ("a.xml") exists; "\xE4.xml" is taken.
TEST_F(RunControlTest, AutoOneNameOutsideLatin1IsAMissingFile) {
    struct Case {
        std::string name;
        bool held;
        std::vector<std::string> left;  // in the invoice folder afterwards
    };
    const std::vector<Case> cases = {
        {"?.xml", false, {"?.xml", "a.xml", "\xc3\xa4.xml"}},
        {"\xE4.xml", true, {"?.xml", "a.xml"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"?.xml", "a.xml", "\xc3\xa4.xml"}) WriteFileBytes(f.invoices + "/" + name, Invoice("invoice_v1.xml"));
        f.sink->Clear();
        SetSingleFile(true, c.name, c.held);
        f.engine->Read();
        EXPECT_EQ(f.WithCode(28).size(), c.held ? 0u : 1u);
        EXPECT_EQ(StepFixture::Files(f.invoices), c.left);
    }
    SetSingleFile(false, "");
}

TEST_F(RunControlTest, CancelWithoutARequestIsClearedByTheNextOne) {
    f.engine->Cancel();
    EXPECT_TRUE(CancelRequested);
    WriteFileBytes(f.invoices + "/a.xml", Invoice("invoice_v1.xml"));
    f.engine->Read();
    EXPECT_TRUE(f.Lines().empty());  // a step that finds the flag set reports nothing
    CancelRequested = false;  // what the next request's method does
    f.engine->Read();
    EXPECT_THAT(StepFixture::Files(f.work + "/input"), ElementsAre("a.xml"));
}

}  // namespace
