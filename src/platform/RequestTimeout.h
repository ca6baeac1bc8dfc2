#pragma once

#include <chrono>

namespace Platform {

// The time-out of one attempt of a cloud request: 150 s.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{150000};

// The time-out the cloud client sets on its HTTP clients: kDefaultRequestTimeout, unless the
// environment variable OX70SVC_TEST_REQUEST_TIMEOUT_MS holds a whole number of milliseconds from
// 1 to 150000. That variable is a test seam, so that end-to-end tests of a server that never
// answers run in seconds; installations do not set it, and it can only shorten the time-out. The
// sign-in's token renewal (60 s) is shortened by it too.
// Looks at the environment afresh at every call; never throws.
std::chrono::milliseconds RequestTimeout();

}  // namespace Platform
