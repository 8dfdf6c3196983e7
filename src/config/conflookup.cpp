// conflookup: reading values back from a configuration, and handing the
// log service and the clock their settings. See dynconf.h.
//
// Section lookups take no lock and allocate nothing: a configuration does not
// change once current, and the INHERIT walk keeps its visited sections on the
// stack.
#include <climits>
#include <cstring>

#include "config/dynconf.h"
#include "config/dynconf_impl.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "foundation/url.h"

std::atomic<uint64_t> dc3_current_generation{1};

namespace {

// Each thread keeps one reference to the configuration that was current at
// its last lookup and swaps it only when another one became current: a
// lookup then costs an atomic load instead of a lock and a counter on a
// shared line. A retired configuration stays alive until every thread that
// still holds it looked up again or ended, so none is freed under a reader.
struct thread_conf_cache {
    uint64_t generation = 0;  // never a live generation: the first lookup fills it
    refobj_t *ref = nullptr;
    dynconf3_t *dc3 = nullptr;
    ~thread_conf_cache() { refobj_release(ref); }
};
thread_local thread_conf_cache tl_conf_cache;

dynconf3_t *current_for_thread() {
    thread_conf_cache &c = tl_conf_cache;
    // Generation first, then the holder: a configuration installed between
    // the two is taken again at the next lookup, never missed.
    uint64_t g = dc3_current_generation.load(std::memory_order_acquire);
    if (c.generation != g) {
        refobj_release_ptr(&c.ref);
        c.dc3 = dynconf3_acquire(&c.ref);
        c.generation = g;
    }
    return c.dc3;
}

// The general part of a configuration, or of the current one for null, for
// the span of one lookup.
class config_ref {
public:
    explicit config_ref(dynconf3_t *dc3) : dc3_(dc3 ? dc3 : current_for_thread()) {}
    config_ref(const config_ref &) = delete;
    config_ref &operator=(const config_ref &) = delete;
    dynconf3_t *get() const { return dc3_; }

private:
    dynconf3_t *dc3_;
};

}  // namespace

void dc3_thread_cache_clear() {
    thread_conf_cache &c = tl_conf_cache;
    refobj_release_ptr(&c.ref);
    c.dc3 = nullptr;
    c.generation = 0;
}

namespace {

conf_value_t *general_first(dynconf3_t *dc3, conf_name_t name) {
    return dc3 ? dc3_first_value(dc3->values, name) : nullptr;
}

// Parent of a CONNECTOR section: the connector its own first INHERIT names.
conf_section_t *section_inherit_target(conf_section_t *s, const char **inherit_text) {
    if (s->section_no != CONF_SECTION_CONNECTOR) return nullptr;
    conf_value_t *v = dc3_first_value(s->values, CONF_CONNECTOR_INHERIT);
    if (!v || !v->string_value) return nullptr;
    *inherit_text = vbuf_notnull(v->string_value);
    return dynconf3_find_section_locked(s->conf, CONF_SECTION_CONNECTOR, *inherit_text);
}

// Small set of visited sections; chains are short, the bound only guards
// against configurations built to be pathological.
constexpr int INHERIT_MAX_DEPTH = 64;

// Walks the INHERIT chain from `section`, calling visit(section) until it
// returns true; returns the number of sections visited and, when `chain` is
// given, stores them in order. A loop ends the walk and is reported once per
// section it returns to.
template <typename F>
int inherit_walk(conf_section_t *section, F &&visit, conf_section_t **chain = nullptr) {
    conf_section_t *visited[INHERIT_MAX_DEPTH];
    int n = 0;
    conf_section_t *s = section;
    while (s && n < INHERIT_MAX_DEPTH) {
        visited[n] = s;
        if (chain) chain[n] = s;
        n++;
        if (visit(s)) break;
        const char *text = nullptr;
        conf_section_t *parent = section_inherit_target(s, &text);  // section_get_parent
        if (!parent) break;
        bool seen = false;
        for (int i = 0; i < n && !seen; i++) seen = visited[i] == parent;
        if (seen) {
            uint32_t old =
                __atomic_fetch_or(&parent->flags, CONF_SECTION_LOOP_REPORTED, __ATOMIC_RELAXED);
            if (!(old & CONF_SECTION_LOOP_REPORTED))
                xlog(XLOG_ERROR, dynconf_msg::INHERIT_LOOP, "section_get_parent", text);
            break;
        }
        s = parent;
    }
    return n;
}

conf_value_t *section_first(conf_section_t *section, conf_name_t name) {
    conf_value_t *found = nullptr;
    inherit_walk(section, [&](conf_section_t *s) {
        found = dc3_first_value(s->values, name);
        return found != nullptr;
    });
    return found;
}

void put_text(vbuf_t *out, const conf_value_t *v) {
    vbuf_init(out);
    if (v && v->string_value) vbuf_appendbuf(out, v->string_value);
}

void append_values(const pbuf_t *list, conf_type_t form, pbuf_t *dest) {
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *v = static_cast<conf_value_t *>(pbuf_getat(list, i));
        if (!v) continue;
        if (form == CONF_TYPE_ADDRESS) {
            if (url_t *u = url_create_with(vbuf_notnull(v->string_value), URL_WARN_NONE))
                pbuf_append(dest, u);
        } else if (form == CONF_TYPE_STRING) {
            // A value without text (a number, a boolean) reads as the empty
            // text, as the single-value text lookup gives it; never a null item.
            pbuf_append(
                dest, vbuf_createbuf2(vbuf_notnull(v->string_value), vbuf_length(v->string_value)));
        }
    }
}

}  // namespace

extern "C" {

int64_t dynconf3_get_long_value(dynconf3_t *dc3, conf_name_t name, int64_t def) {
    config_ref c(dc3);
    conf_value_t *v = general_first(c.get(), name);
    return v ? v->long_value : def;
}

double dynconf3_get_float_value(dynconf3_t *dc3, conf_name_t name, double def) {
    config_ref c(dc3);
    conf_value_t *v = general_first(c.get(), name);
    return v ? v->float_value : def;
}

void dynconf3_get_string_value(dynconf3_t *dc3, conf_name_t name, vbuf_t **out) {
    if (!out) return;
    if (!*out) *out = vbuf_create(0, 0);
    config_ref c(dc3);
    put_text(*out, general_first(c.get(), name));
}

refcounter_t *dynconf3_get_url_value(dynconf3_t *dc3, conf_name_t name) {
    conf_value_t *v = general_first(dc3, name);
    return v ? v->url_value : nullptr;
}

void dynconf3_append_pbuf(dynconf3_t *dc3, conf_name_t name, conf_type_t form, pbuf_t *dest) {
    if (!dc3 || !dest) return;
    append_values(static_cast<pbuf_t *>(pbuf_getat(dc3->values, name)), form, dest);
}

int64_t dynconf3_section_get_long_value(conf_section_t *section, conf_name_t name, int64_t def) {
    return dynconf3_section_get_long_value_or_empty(section, name, def, nullptr);
}

int64_t dynconf3_section_get_long_value_or_empty(conf_section_t *section, conf_name_t name,
                                                 int64_t def, int *found) {
    conf_value_t *v = section ? section_first(section, name) : nullptr;
    if (found) *found = v != nullptr;
    return v ? v->long_value : def;
}

int64_t dynconf3_section_get_long_value_without_inheritance(conf_section_t *section,
                                                            conf_name_t name, int64_t def) {
    conf_value_t *v = section ? dc3_first_value(section->values, name) : nullptr;
    return v ? v->long_value : def;
}

void dynconf3_section_get_string_value(conf_section_t *section, conf_name_t name, vbuf_t **out) {
    dynconf3_section_get_string_value_or_empty(section, name, out, nullptr);
}

void dynconf3_section_get_string_value_or_empty(conf_section_t *section, conf_name_t name,
                                                vbuf_t **out, int *found) {
    conf_value_t *v = section ? section_first(section, name) : nullptr;
    if (found) *found = v != nullptr;
    if (!out) return;
    if (!v) {
        if (*out) vbuf_init(*out);
        return;
    }
    if (!*out) *out = vbuf_create(0, 0);
    put_text(*out, v);
}

vbuf_t *dynconf3_section_get_string_value_or(conf_section_t *section, conf_name_t name, vbuf_t *def,
                                             vbuf_t **work) {
    vbuf_t *local = nullptr;
    vbuf_t **buf = work ? work : &local;
    int found = 0;
    dynconf3_section_get_string_value_or_empty(section, name, buf, &found);
    vbuf_t *result = nullptr;
    if (found) {
        result = vbuf_dup(*buf);
        vbuf_init(*buf);
    } else if (vbuf_length(def) > 0) {
        result = vbuf_dup(def);
    }
    vbuf_destroy(local);
    return result;
}

refcounter_t *dynconf3_section_get_url_value(conf_section_t *section, conf_name_t name) {
    conf_value_t *v = section ? section_first(section, name) : nullptr;
    return v ? v->url_value : nullptr;
}

void dynconf3_section_append_pbuf(conf_section_t *section, conf_name_t name, conf_type_t form,
                                  pbuf_t *dest) {
    if (!section || !dest) return;
    conf_section_t *chain[INHERIT_MAX_DEPTH];
    int n = inherit_walk(
        section, [](conf_section_t *) { return false; }, chain);
    for (int i = n - 1; i >= 0; i--)
        append_values(static_cast<pbuf_t *>(pbuf_getat(chain[i]->values, name)), form, dest);
}

// ---- settings of the log service and the clock ----

void log_setlevels(dynconf3_t *dc3, int fromcmd, int first) {
    config_ref c(dc3);
    auto level = [&](conf_name_t name) {
        conf_value_t *v = general_first(c.get(), name);
        return v ? static_cast<int>(v->long_value) : -1;
    };
    log_setlevels_values(level(CONF_DEBUG), level(CONF_LOGLEVEL),
                         level(CONF_GENERAL_CONNECTOR_LOGLEVEL), level(CONF_DLR_LOGLEVEL),
                         level(CONF_SAT_LOGLEVEL), fromcmd, first);
}

void logserver_initvalues(dynconf3_t *dc3) {
    config_ref c(dc3);
    logserver_initvalues_values(
        static_cast<int>(dynconf3_get_long_value(c.get(), CONF_NOLOGSERVER, 0)),
        static_cast<int>(dynconf3_get_long_value(c.get(), CONF_LOGYEAR, 1)));
}

void log_update_rotate_values(dynconf3_t *dc3) {
    config_ref c(dc3);
    conf_value_t *r = general_first(c.get(), CONF_ROTATELOGS);
    conf_value_t *rd = general_first(c.get(), CONF_ROTATELOGS_DEBUG);
    log_update_rotate_values_text(r ? vbuf_notnull(r->string_value) : nullptr,
                                  rd ? vbuf_notnull(rd->string_value) : nullptr);
}

void dynconf3_set_time_offset(dynconf3_t *dc3) {
    int64_t minutes = dynconf3_get_long_value(dc3, CONF_TIME_OFFSET, 0);
    // Minutes beyond what 32-bit seconds hold (about 68 years) are cut.
    int64_t secs = minutes > INT32_MAX / 60   ? INT32_MAX / 60 * 60
                   : minutes < INT32_MIN / 60 ? INT32_MIN / 60 * 60
                                              : minutes * 60;
    set_time_offset(static_cast<int32_t>(secs));
}

}  // extern "C"
