#pragma once
// The second step: each invoice of work/input checked against its rule's schemas, the trust
// center's minimum program version, its keys and the duplicate log, then passed to work/valid.
#include <memory>
#include <string>

#include "abstract_step.h"

namespace velnor::zelvik {

class DuplicateLog;
class DropvaultClient;
struct VersionInfo;

class ValidationStep : public AbstractStep {
public:
    explicit ValidationStep(std::shared_ptr<Zelvik> engine);
    ~ValidationStep() override;
    bool init() override;
    bool PreHandle() override;
    void Handle(const std::shared_ptr<StepWorkObject>& workObject) override;

private:
    std::shared_ptr<DuplicateLog> duplicateLog_;
    std::shared_ptr<DropvaultClient> dropvaultClient_;
    std::shared_ptr<VersionInfo> minVersion_;
};

// Compares two texts of numbers (versions, dates) numerically, part by part; the parts are the
// runs of digits, a missing part counts as 0. Negative, 0 or positive as a is below, equal to or
// above b.
int CompareNumberParts(const std::string& a, const std::string& b);

}  // namespace velnor::zelvik
