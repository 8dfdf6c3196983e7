// memstore: an in-memory queue-entry store for the queue tests, installed
// through the store's operations table, with a switch that makes every
// save fail (a full disk, a broken database).
#pragma once
#include <string>

// Installs the store (first call) and empties it. A failing save logs an
// ERROR line and returns -1, as the real back ends do.
void memstore_install();
// Removes the operations again (the store then has no back end).
void memstore_uninstall();
void memstore_fail(bool on);
// Stored copies held now, and whether one is held for an id.
int memstore_count();
bool memstore_has(const std::string &id);
