// svcjournal: a record of the calls the core makes into neighbouring
// services (event-log lines, state-machine events, plug-in data, charges,
// retries, ends of messages), one line per call, so that tests can see that
// and when the core called them. Lines are "<service> <nameno> <details>".
#pragma once
#include <string>
#include <vector>

void svcjournal_add(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Recording is on until turned off. The daemon turns it off: nothing there
// reads the journal, and every relayed message would otherwise format
// several lines and queue them under one lock shared by all sessions.
void svcjournal_set_recording(bool on);
// Takes every line recorded so far (the journal is then empty).
std::vector<std::string> svcjournal_take();
// Lines recorded so far that start with prefix, left in the journal.
std::vector<std::string> svcjournal_find(const std::string &prefix);
