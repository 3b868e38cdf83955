// The engine's request entries: one step per entry, the absorption of a failed step and the
// cancellation of a running request.
#include <exception>

#include "abstract_step.h"
#include "common/exception.h"
#include "hin_client.h"
#include "log/log.h"
#include "read_step.h"
#include "send_step.h"
#include "step_semaphore.h"
#include "transform_step.h"
#include "valid_step.h"
#include "write_step.h"
#include "zelvik.h"
#include "zelvik_logger.h"

namespace velnor::zelvik {

namespace {

// Marks the calling thread as running a request for the lifetime of one entry.
class RequestScope {
public:
    RequestScope() : outer_(InsideRequest()) { SetInsideRequest(true); }
    ~RequestScope() { SetInsideRequest(outer_); }
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

private:
    bool outer_;
};

template <class Step>
void RunEntry(Zelvik& engine, const char* entry) {
    try {
        std::shared_ptr<AbstractStep> step;
        {
            RequestScope scope;
            step = std::make_shared<Step>(engine.shared_from_this());
            engine.RunStep(step);
        }
    } catch (const common::Exception& e) {
        VLOG_ERROR << "[Zelvik::" << entry << "][" << e.DisplayText() << "]";
    } catch (const std::exception& e) {
        VLOG_ERROR << "[Zelvik::" << entry << "][" << e.what() << "]";
    } catch (...) {
        VLOG_ERROR << "[Zelvik::" << entry << "][unknown exception]";
    }
    // The request's one release; a pipeline's worker releases after its last step.
    try {
        if (!PipelineMode && !InsideRequest())
            if (auto semaphore = engine.GetStepSemaphore()) semaphore->SetGreen();
    } catch (...) {
    }
}

}  // namespace

void Zelvik::Read() { RunEntry<ReadStep>(*this, "Read"); }
void Zelvik::Validate() { RunEntry<ValidationStep>(*this, "Validate"); }
void Zelvik::Transform() { RunEntry<TransformStep>(*this, "Transform"); }
void Zelvik::Write() { RunEntry<WriteStep>(*this, "Write"); }

void Zelvik::Send() { RunEntry<SendStep>(*this, "Send"); }

void Zelvik::RunStep(std::shared_ptr<AbstractStep> step) {
    if (!step) return;
    std::string name;
    int origin = 0;
    try {
        name = step->GetName();
        origin = step->GetOrigin();
        VLOG_INFO << "[Zelvik::RunStep][for step " << name << "]";
    } catch (...) {
    }
    SetCurrentStep(step);
    bool failed = true;
    try {
        step->Run();
        failed = false;
    } catch (const common::Exception& e) {
        try {
            VLOG_ERROR << "Exception in " << name << ": " << e.DisplayText();
        } catch (...) {
        }
    } catch (const std::exception& e) {
        try {
            VLOG_ERROR << "Exception in  " << name << ": " << e.what();
        } catch (...) {
        }
    } catch (...) {
        try {
            VLOG_ERROR << "Unknow Exception in  " << name << ": ";
        } catch (...) {
        }
    }
    SetCurrentStep(nullptr);
    if (!failed) return;
    try {
        const std::string text = FormatCatalogueText(128, 28, name.c_str(), 0, 0);
        ReleaseStepSemaphoreOutsideRequest(shared_from_this());
        if (auto logger = GetLogger()) logger->Log(mlError, mcModule, origin, 1, "", text);
    } catch (...) {
        VLOG_ERROR << "[Zelvik::RunStep][the end of " << name << " could not be reported]";
    }
}

void Zelvik::Cancel() {
    CancelRequested = true;  // first: a load that begins from now on sees it
    try {
        for (const auto& client : LiveSecurityClients()) client->Cancel();
    } catch (...) {
        VLOG_ERROR << "[Zelvik::Cancel][the security client could not be cancelled]";
    }
}

}  // namespace velnor::zelvik
