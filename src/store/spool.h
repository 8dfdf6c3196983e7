// spool: the legacy spool files and the export file "vorn.xml". At start-up
// the walk hands every legacy file (queue entries, report records, address
// pool entries, keyword sessions) to the reader of its kind; once a day the
// cleanup removes stale files and empty directories; --importxml reads the
// export file back into the stores.
#pragma once

#include <cstddef>
#include <ctime>

struct QE;
struct dlr_t;
struct dirinfo_t;

// What the walk and the import ask of the connectors and the report service
// above the store. The daemon fills it at start-up; a null entry leaves the
// files or elements of that kind alone (nothing is read, nothing deleted).
struct spool_hooks_t {
    // A legacy queue file; the number of entries loaded.
    int (*queue_loadfile)(const char *dir, const char *file, dirinfo_t *counter);
    // An imported entry into its connector's queue: 1 queued, 0 orphaned
    // (both take it over), -1 neither (the caller frees it).
    int (*queue_insert)(QE *qe);
    // A legacy report file, registered for conversion.
    void (*dlr_load)(const char *path, void *dir);
    // An imported record into the report service and its store; takes it over.
    void (*dlr_save)(dlr_t *dlr);
};
extern spool_hooks_t spool_hooks;

// The import's limits: one element of the root (a queue entry, a record)
// larger than this, or a document nesting deeper, ends the import. The file
// itself is read as a stream and may be of any size.
constexpr long PERSIST_XML_MAXELEMENT = 16L * 1024 * 1024;
constexpr int PERSIST_XML_MAXDEPTH = 32;

extern "C" {

// The start-up walk of the spool directory; 0.
int persist_load(void);
// The daily cleanup (only with PERSISTFILES).
void persist_cleanup(void);
// Forgets when the cleanup last ran (tests).
void persist_cleanup_reset(void);
// Imports "vorn.xml" of the working directory: the number of elements
// imported, or -1 when a handler stopped the import.
int persist_importxml(void);
// The import of a document in memory; name is the file's name for the log.
int persist_importxml_buffer(const char *data, size_t len, const char *name);

}  // extern "C"

// Log texts of this module.
#define PERSIST_MSG_START "%s: start\n"
#define PERSIST_MSG_DONE "%s: done\n"
#define PERSIST_MSG_OPENDIR "%s: can't open directory `%s', errno %d\n"
#define PERSIST_MSG_STAT "%s: can't stat `%s', errno %d\n"
#define PERSIST_MSG_TOOLONG "%s: path `%s/%s' is longer than %d bytes, skipped\n"
#define PERSIST_MSG_CHECKING "%s: checking %s\n"
#define PERSIST_MSG_REMOVE_FILE "%s: removing forgotten spool file %s\n"
#define PERSIST_MSG_REMOVE_DIR "%s: removing empty spool dir %s\n"
#define PERSIST_MSG_NO_XML "Can't open XML file '%s'\n"
#define PERSIST_MSG_BAD_XML "%s: can't parse XML file '%s': %s\n"
#define PERSIST_MSG_TOO_BIG "%s: XML file '%s' has an element larger than %ld bytes, import ended\n"
#define PERSIST_MSG_TOO_DEEP "%s: XML file '%s' nests deeper than %d elements, import ended\n"
#define PERSIST_MSG_GOT_CHILD "%s: Got child %s\n"
#define PERSIST_MSG_UNKNOWN_KEY "%s: ignoring unknown key %s\n"
#define PERSIST_MSG_NO_POOL "%s: can't find pool `%s'\n"
#define PERSIST_MSG_BAD_SET "%s: keywordsession with a set element without key or value, skipped\n"
#define PERSIST_MSG_BAD_SAT "%s: sat element without pool, skipped\n"
#define PERSIST_MSG_NOT_QUEUED "%s: imported entry %s could not be queued\n"
#define PERSIST_MSG_IMPORTED "%s: imported %d elements\n"
