// version: the product banner and version string.
//
// The banner opens the help and --version output, and the version string and
// platform text are repeated in the daemon's start-up and rotation log lines,
// so operators can tell from any log file which build wrote it.
#pragma once

#include <cstddef>

// Product name printed in the daemon's banner.
inline constexpr const char *VERSION_PRODUCT_NAME = "HALCYRA SWITCHBOARD";
// Platform text of the banner and the log lines.
inline constexpr const char *VERSION_OS_TEXT = "Linux 64-bit, x86";
// Room a caller of version_get must provide.
inline constexpr size_t VERSION_BUFSIZE = 128;

// Prints the banner of the daemon (product name, version string, platform)
// framed by two lines of '-' on standard output.
void version_info();
// Prints the banner for another product name and release number.
void version_info2(const char *productname, const char *relno);
// Writes "release.build/date" into buf (VERSION_BUFSIZE bytes) and returns
// buf; a null relno means the release of this build.
char *version_get(char *buf, const char *relno);
// The platform text.
const char *version_getos();
