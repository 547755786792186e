/*
 * Restarts the process once through /proc/self/exe, with the glibc malloc hugetlb tunable appended
 * to GLIBC_TUNABLES.
 */
#include "large_pages.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#if defined(__linux__) && defined(__GLIBC__)
#include <unistd.h>
#endif

namespace tarn::tool {

void restart_with_large_pages(char** argv) {
#if defined(__linux__) && defined(__GLIBC__)
    constexpr std::string_view VARIABLE = "GLIBC_TUNABLES";
    constexpr std::string_view TUNABLE = "glibc.malloc.hugetlb";
    const char* given = std::getenv(VARIABLE.data());
    const std::string before = given != nullptr ? given : "";
    // Also the guard against running again and again: the second run finds it set.
    if (before.find(TUNABLE) != std::string::npos) {
        return;
    }
    // For example, "a.b=2" becomes "a.b=2:glibc.malloc.hugetlb=1".
    const std::string after =
        (before.empty() ? std::string() : before + ":") + std::string(TUNABLE) + "=1";
    if (setenv(VARIABLE.data(), after.c_str(), 1) != 0) {
        return;
    }
    // execv returns only on failure, and the environment is then put back as it was.
    execv("/proc/self/exe", argv);
    if (given != nullptr) {
        setenv(VARIABLE.data(), before.c_str(), 1);
    } else {
        unsetenv(VARIABLE.data());
    }
#else
    (void)argv;
#endif
}

}  // namespace tarn::tool
