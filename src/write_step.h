#pragma once
// The last step, run on its own request: the fetched responses into the user's response
// directory, with a dated copy when archiving is on.
#include <memory>

#include "abstract_step.h"

namespace velnor::zelvik {

class WriteStep : public AbstractStep {
public:
    explicit WriteStep(std::shared_ptr<Zelvik> engine);
    bool init() override;
    void Handle(const std::shared_ptr<StepWorkObject>& workObject) override;
};

}  // namespace velnor::zelvik
