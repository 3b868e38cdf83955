#pragma once
// The third step: each validated invoice anonymised and encrypted by its rule's stylesheets and
// passed from work/valid to work/output.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "abstract_step.h"

namespace velnor::zelvik {

class TransformStep : public AbstractStep {
public:
    explicit TransformStep(std::shared_ptr<Zelvik> engine);
    bool init() override;
    void Handle(const std::shared_ptr<StepWorkObject>& workObject) override;

private:
    void WithCertificates(const std::function<void()>& work);
    void RefuseUnusableCertificates(const std::vector<std::string>& certificates);
};

}  // namespace velnor::zelvik
