// version: the product banner and version string.
#include "daemon/version.h"

#include <cstdio>
#include <cstring>
#include <string>

#ifndef VORN_VERSION
#define VORN_VERSION "0.0.0"
#endif
#ifndef VORN_BUILD_NUMBER
#define VORN_BUILD_NUMBER "1"
#endif

namespace {

// The compiler's __DATE__ ("Mmm dd yyyy") as an ISO date, so the version
// string sorts and compares like the dates in the log files.
std::string build_date() {
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char *d = __DATE__;
    int month = 1;
    if (const char *p = strstr(months, std::string(d, 3).c_str()))
        month = static_cast<int>((p - months) / 3) + 1;
    int day = (d[4] == ' ' ? 0 : d[4] - '0') * 10 + (d[5] - '0');
    char digits[8];
    snprintf(digits, sizeof digits, "-%02d-%02d", month % 100, day % 100);
    return std::string(d + 7, 4) + digits;
}

}  // namespace

char *version_get(char *buf, const char *relno) {
    if (!buf) return nullptr;
    snprintf(buf, VERSION_BUFSIZE, "%s.%s/%s", relno ? relno : VORN_VERSION, VORN_BUILD_NUMBER,
             build_date().c_str());
    return buf;
}

const char *version_getos() {
    return VERSION_OS_TEXT;
}

void version_info2(const char *productname, const char *relno) {
    char version[VERSION_BUFSIZE];
    version_get(version, relno);
    std::string text =
        std::string(productname ? productname : "") + " " + version + " (" + version_getos() + ")";
    std::string rule(text.size(), '-');
    printf("%s\n%s\n%s\n", rule.c_str(), text.c_str(), rule.c_str());
}

void version_info() {
    version_info2(VERSION_PRODUCT_NAME, nullptr);
}
