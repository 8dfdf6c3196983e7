// Whether a process of the fork helper has ended.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace vorntest {

// Ended: gone, or a zombie its parent (the helper) has not reaped yet and
// whose threads have all ended. A process with more threads (a sanitizer
// runtime starts one) shows its leader as a zombie, with no descriptors
// listed, while another thread still exits and holds the descriptors open:
// only once "Threads" is down to the leader are they closed.
inline bool process_ended(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    if (!f) return true;
    bool zombie = false;
    int threads = -1;
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
        if (line.rfind("Threads:", 0) == 0) threads = std::atoi(line.c_str() + 8);
    }
    // Read nothing: the process went while the file was open.
    if (threads < 0) return true;
    return zombie && threads <= 1;
}

}  // namespace vorntest
