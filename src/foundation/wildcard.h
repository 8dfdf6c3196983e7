// wildcard: shell-style matching of a whole text against a pattern ("?",
// "*", "[...]" sets with "!" and ranges; no escape character), and a reader
// of decimal numbers from a stream that skips white space and "#" comments.
#pragma once

#include <cstdint>
#include <cstdio>

#define WILDCARD_MSG_BEFORE "xstr_wildcardmatch: pattern=%s str=%s\n"
#define WILDCARD_MSG_AFTER "xstr_wildcardmatch: ret=%d\n"

extern "C" {

// 1 when the whole text fits the whole pattern, else 0 (logs at DEBUG2).
int xstr_wildcardmatch(const char *pattern, const char *text);
// The same without logging.
int wildcardfit(const char *pattern, const char *text);
// The next character that is neither white space nor part of a "#...#"
// comment, left unread in the stream; EOF when none.
int fskip_space(FILE *fp);
// Skips as fskip_space, reads decimal digits into *value (0 when there was
// none) and returns the character that ended them, left unread. At the end
// of the file nothing is stored and EOF is returned.
int fget_int(FILE *fp, uint32_t *value);

}  // extern "C"
