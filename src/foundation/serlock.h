// serlock: UUCP-style lock files for serial devices, so that the daemon and
// other programs of the host never open one modem at the same time. The lock
// file "/var/lock/LCK..<device>" holds the owner's process id as "%10ld\n".
#pragma once

#include <cstddef>
#include <sys/types.h>

constexpr const char *SERLOCK_DIR = "/var/lock";
constexpr size_t SERLOCK_NAME_MAX = 4096;

extern "C" {

// 0 locked for us; -1 when the device is locked, missing, or the file could
// not be written.
int create_lock(const char *device);
// 1 locked by a live process (or one we may not signal), 0 free (a stale file
// is removed), -1 device missing.
int is_locked(const char *device);
// Deletes the lock file of an existing device.
void remove_lock(const char *device);
// 0 with the lock-file path in buf (size bytes), -1 when the device does not
// exist or the name does not fit.
int get_lock_name(const char *device, char *buf, size_t size);
// The process id read from the lock file, -1 when there is none.
pid_t get_lock_pid(const char *device);
// Directory of the lock files; null restores /var/lock. For tests.
void serlock_set_dir(const char *dir);

}  // extern "C"
