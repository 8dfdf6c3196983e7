// backend: see backend.h.
#include "store/backend.h"

#include <string>

#include "foundation/log.h"
#include "foundation/pipelog.h"
#include "foundation/vbuftype.h"

namespace {

constexpr const char *TXT_NO_STORAGE_PROFILE = "vornd: Can't find storage profile `%s'\n";
constexpr const char *TXT_MONGODB = "Backend MONGODB is not supported on this platform.\n";
constexpr const char *TXT_DB_BACKEND = "vornd: DB type %s as storage backend is not supported\n";
constexpr const char *TXT_NO_SERVICES = "vornd: BACKEND %d does not support services\n";

// An unset key and an empty value both come back as an empty string, so the callers test one
// condition. The text is copied by length and the buffer released here, so nothing is left for the
// caller to free.
std::string conf_text(dynconf3_t *dc3, conf_name_t name) {
    vbuf_t *vb = nullptr;
    dynconf3_get_string_value(dc3, name, &vb);
    std::string out = vb ? std::string(vbuf_tostring(vb), vbuf_length(vb)) : std::string();
    vbuf_destroy(vb);
    return out;
}

std::string section_text(conf_section_t *section, conf_name_t name) {
    vbuf_t *vb = nullptr;
    dynconf3_section_get_string_value(section, name, &vb);
    std::string out = vb ? std::string(vbuf_tostring(vb), vbuf_length(vb)) : std::string();
    vbuf_destroy(vb);
    return out;
}

}  // namespace

backend_t backend_from_key(dynconf3_t *dc3, conf_name_t name, backend_t default_backend,
                           conf_section_t **dbprofilep, conf_section_t **servicep) {
    // Cleared before the first return, so on every result but BACKEND_SERVICE the caller finds
    // null in both.
    if (dbprofilep) *dbprofilep = nullptr;
    if (servicep) *servicep = nullptr;
    std::string value = conf_text(dc3, name);
    // The store's own key wins, then BACKEND, then the default: an unset BACKEND_DLR with BACKEND
    // set to LEVELDB gives BACKEND_LEVELDB.
    if (value.empty()) value = conf_text(dc3, CONF_BACKEND);
    if (value.empty()) return default_backend;
    if (value == "FILE" || value == "TC") return BACKEND_TC;
    if (value == "LEVELDB") return BACKEND_LEVELDB;
    // A non-null dbprofilep only switches this lookup on; no section is stored through it. It runs
    // before the SERVICE lookup, so a name that both kinds of section use is refused here.
    if (dbprofilep) {
        if (conf_section_t *db = dynconf3_find_section(dc3, CONF_SECTION_DB, value.c_str())) {
            std::string type = section_text(db, CONF_DB_TYPE);
            if (type == "MONGODB")
                pipelog(1, XLOG_ERROR, "%s", TXT_MONGODB);
            else
                pipelog(1, XLOG_CRITICAL, TXT_DB_BACKEND, type.c_str());
            return BACKEND_NONE;
        }
    }
    if (servicep) {
        if (conf_section_t *service =
                dynconf3_find_section(dc3, CONF_SECTION_SERVICE, value.c_str())) {
            *servicep = service;
            return BACKEND_SERVICE;
        }
    }
    // A name whose lookup was switched off by a null pointer also ends here, even if such a
    // section exists.
    pipelog(1, XLOG_CRITICAL, TXT_NO_STORAGE_PROFILE, value.c_str());
    return BACKEND_NONE;
}

int vorn_backend_set(dynconf3_t *dc3, conf_name_t name, backend_t default_backend,
                     int (*use_service)(conf_section_t *service),
                     void (*set_backend)(backend_t kind)) {
    conf_section_t *profile = nullptr, *service = nullptr;
    backend_t kind = backend_from_key(dc3, name, default_backend, &profile, &service);
    if (kind == BACKEND_NONE) return -1;
    // The section pointer decides, not the kind: it is set only when a SERVICE section was found.
    if (!service) {
        if (set_backend) set_backend(kind);
        return 0;
    }
    // Whatever non-zero value the callback returns becomes -1.
    if (use_service) return use_service(service) == 0 ? 0 : -1;
    pipelog(1, XLOG_CRITICAL, TXT_NO_SERVICES, static_cast<int>(name));
    return -1;
}
