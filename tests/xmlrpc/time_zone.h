#pragma once
// Sets TZ for the scope and makes the C library see it, also when TZ is restored.
#include <ctime>
#include <string>

#include "support/test_support.h"

namespace xmlrpctest {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone) : env_("TZ", zone) { tzset(); }

private:
    struct TzsetOnExit {
        ~TzsetOnExit() { tzset(); }
    } tzsetOnExit_;  // declared first, so it runs after env_ has restored TZ
    testsupport::ScopedEnv env_;
};

}  // namespace xmlrpctest
