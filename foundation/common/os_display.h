#pragma once
// The description of the running operating system that goes into the program's version text:
// distribution and version, kernel release and word size, at most 255 characters; empty when
// none can be built.
#include <string>

std::string GetOSDisplayString();

namespace velnor::common::detail {

// The text from the contents of an os-release file and the uname fields (release and machine).
std::string BuildOSDisplayString(const std::string& osRelease, const std::string& kernelRelease,
                                 const std::string& machine);

}  // namespace velnor::common::detail
