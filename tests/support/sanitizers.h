// Whether this test binary was built with the sanitizers (CI's second build).
// Their own work makes every request several times slower, and their checks
// need descriptors of their own (UndefinedBehaviorSanitizer probes memory
// through a pipe), so a test that bounds time or starves the process of
// descriptors reads its figure from the normal build.
#pragma once

namespace quillmere::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kBuiltWithSanitizers = true;
#else
inline constexpr bool kBuiltWithSanitizers = false;
#endif

}  // namespace quillmere::testing
