// connstate: the connector state store. Keeps, per connector name, the part
// of a connector's run-time state that must outlive a restart: whether an
// administrator forced it closed.
//
// Records live in the LevelDB store "connectorstate" (or, when chosen, the
// Tokyo Cabinet hash file of that name). With LevelDB, a hash file left by
// the other back end is opened when it exists, written alongside and read
// when LevelDB has no record, and removed once it holds no record, so a
// switch of back end keeps a closed connector closed.
//
// Record: empty when no flag is set (the key is deleted), else the field key
// 0 and the flags as a 4-byte host-order integer (storage codec).
#pragma once

#include "store/backend.h"
#include "store/storage.h"

struct connector_t;

// Name of both store files (LevelDB directory and hash file).
#define CONNSTATE_DBNAME "connectorstate"

// Bit 0 of connectorstate_t.flags.
constexpr int CONNSTATE_FORCED_CLOSE = 0x1;

namespace connstate_msg {
constexpr const char *ENCODED = "%s: %s encoded state into %d bytes\n";
constexpr const char *SAVE_FAILED = "%s: %s could not save connector state: error %d: %s\n";
constexpr const char *LDB_SAVE_FAILED = "%s: %s could not save connector state in leveldb\n";
constexpr const char *ENTER = "%s: %s enter\n";
constexpr const char *FOUND = "%s: %s found %d bytes\n";
constexpr const char *UNDECODABLE = "%s: %s state record of %d bytes cannot be decoded\n";
constexpr const char *NOT_SUPPORTED = "Selected backend not supported for ConnectorState\n";
}  // namespace connstate_msg

extern "C" {

// Opens the store: 0, or -1 when it cannot be opened (an unknown back end,
// a store that cannot be created, an old hash file that cannot be opened).
int connectorstate_init(backend_t kind);
void connectorstate_shutdown(void);
// Saves a connector's state record under its name; 0, or -1 when a store
// refused the write (logged at ERROR).
int connectorstate_save_state(const char *name, const connectorstate_t *state);
// The state record stored under a connector's name: 1 found (*state set),
// 0 none or undecodable (logged).
int connectorstate_load_state(const char *name, connectorstate_t *state);
// Removes the old hash file once it holds no record (LevelDB back end).
void connectorstate_delete_tcdb_if_empty(void);

}  // extern "C"
