// matchlimits: the PCRE2 limits of every pattern the policy runs on message
// fields (substitutions, "~" conditions). A pattern from the configuration
// meets text from any peer, so a backtracking pattern must end in bounded
// time: a match that hits a limit counts as no match (the caller warns).
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

// Steps a match may take and the backtracking memory it may use (KiB).
constexpr uint32_t POLICY_MATCH_LIMIT = 200000;
constexpr uint32_t POLICY_DEPTH_LIMIT = 4096;

// The shared match context with the limits above; created once, read-only.
pcre2_match_context *policy_match_context(void);
// Whether a PCRE2 result is one of the limit errors.
bool policy_match_limited(int rc);
