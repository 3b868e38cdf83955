#pragma once
// The first step: the invoice files of the user's invoice directory into the work tree.
#include <memory>

#include "abstract_step.h"

namespace velnor::zelvik {

class ReadStep : public AbstractStep {
public:
    explicit ReadStep(std::shared_ptr<Zelvik> engine);
    bool init() override;
    void Handle(const std::shared_ptr<StepWorkObject>& workObject) override;
};

}  // namespace velnor::zelvik
