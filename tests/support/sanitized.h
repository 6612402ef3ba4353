#pragma once

// The sanitizer build (MOVRA_SANITIZE) links the launcher dynamically against the sanitizer
// runtime, which reserves a huge shadow mapping, needs /proc and the system's loader and
// libraries, and brings its own allocation functions. The tests that cannot hold there skip
// themselves with SKIP_IN_SANITIZED_BUILD("why"); movra_test_support defines the macro below
// in that build.

namespace movra::test {

#ifdef MOVRA_SANITIZED_BUILD
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif

} // namespace movra::test

#define SKIP_IN_SANITIZED_BUILD(reason)                                                                                \
    if (::movra::test::sanitized_build) {                                                                              \
        GTEST_SKIP() << "sanitizer build: " reason;                                                                    \
    }
