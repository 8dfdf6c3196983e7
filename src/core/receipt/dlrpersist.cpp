// dlrpersist: loading the report records at start-up, the two older forms
// of records ("dlrs.dat" and the per-message "dlr-" spool files) and the
// records' element of the export file.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/receipt/dlr.h"
#include "core/receipt/dlrpriv.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/vbuffmt.h"
#include "store/dirinfo.h"
#include "store/dlrstore.h"
#include "store/persist.h"

namespace {

// Lines of "dlrs.dat" are read up to this many bytes; the rest of a longer
// line is skipped, so it cannot pose as the next line.
constexpr size_t DLRS_LINE_MAX = 255;
constexpr size_t PATH_MAX_LEN = 4095;
// Flags that describe this process's handling of a record, never a file's.
constexpr int32_t RUNTIME_FLAGS =
    DLRF_REMOVE | DLRF_STORED | DLRF_DIRTY | DLRF_IN_TC | DLRF_IN_LEVELDB;

// The report store's bookkeeping in a record's flags.
constexpr int32_t STORE_FLAGS = DLRF_STORED | DLRF_DIRTY | DLRF_IN_TC | DLRF_IN_LEVELDB;

std::mutex files_lock;  // leaf lock: guards files and imported
std::vector<dlr_fileinfo_t *> files;
bool imported = false;

void set_text(char **field, const char *value) {
    free(*field);
    *field = value != nullptr && *value != '\0' ? xstrdup(value) : nullptr;
}

// A line from fp without its line end; false at the end of the file.
bool read_line(FILE *fp, std::string *line, size_t max) {
    line->clear();
    int c;
    bool any = false;
    while ((c = getc(fp)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line->size() < max) line->push_back(static_cast<char>(c));
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return any;
}

// A decimal number needs at least one digit after optional blanks and a sign.
bool parse_decimal(const char *p, int64_t *v) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') p++;
    const char *q = p;
    if (*q == '+' || *q == '-') q++;
    if (*q < '0' || *q > '9') return false;
    *v = strtoll(p, nullptr, 10);
    return true;
}

int64_t decimal_or_zero(const char *p) {
    int64_t v = 0;
    return parse_decimal(p, &v) ? v : 0;
}

// Field n (from 0) of a "dlrs.dat" record.
void set_dlrs_field(dlr_t *d, int n, const char *value) {
    switch (n) {
        case 0:
            set_text(&d->id, value);
            break;
        case 1:
            d->created = static_cast<time_t>(decimal_or_zero(value));
            break;
        case 2:
            d->expires = static_cast<time_t>(decimal_or_zero(value));
            break;
        case 3:
            set_text(&d->destaddr, value);
            break;
        case 4:
            set_text(&d->keyword, value);
            break;
        case 5:
            set_text(&d->keywordin, value);
            break;
        case 6:
            set_text(&d->connectorname, value);
            break;
        case 7:
            set_text(&d->route, value);
            break;
        case 8:
            set_text(&d->xusername, value);
            break;
        case 9:
            d->flags = static_cast<int32_t>(decimal_or_zero(value)) & ~RUNTIME_FLAGS;
            break;
        default:
            break;  // further lines are skipped
    }
}
constexpr int DLRS_FIELDS = 10;

enum field_kind_t { F_INT32, F_TIME, F_IGNORED, F_TEXT, F_DESTADDRIN };
struct line_field_t {
    const char *name;
    field_kind_t kind;
    int32_t dlr_t::*i;
    time_t dlr_t::*t;
    char *dlr_t::*s;
};
// The names of a per-message file, tried in this order.
const line_field_t LINE_FIELDS[] = {
    {"status", F_INT32, &dlr_t::status, nullptr, nullptr},
    {"flags", F_INT32, &dlr_t::flags, nullptr, nullptr},
    {"created", F_TIME, nullptr, &dlr_t::created, nullptr},
    {"expires", F_TIME, nullptr, &dlr_t::expires, nullptr},
    {"expired", F_TIME, nullptr, &dlr_t::expired, nullptr},
    {"submitted", F_TIME, nullptr, &dlr_t::submitted, nullptr},
    {"done", F_TIME, nullptr, &dlr_t::donets, nullptr},
    {"state", F_IGNORED, nullptr, nullptr, nullptr},
    {"sourceaddr", F_TEXT, nullptr, nullptr, &dlr_t::sourceaddr},
    {"destaddr", F_TEXT, nullptr, nullptr, &dlr_t::destaddr},
    {"destaddrin", F_DESTADDRIN, nullptr, nullptr, nullptr},
    {"keyword", F_TEXT, nullptr, nullptr, &dlr_t::keyword},
    {"keywordin", F_TEXT, nullptr, nullptr, &dlr_t::keywordin},
    {"connector", F_TEXT, nullptr, nullptr, &dlr_t::connectorname},
    {"route", F_TEXT, nullptr, nullptr, &dlr_t::route},
    {"username", F_TEXT, nullptr, nullptr, &dlr_t::xusername},
    {"dlraddress", F_TEXT, nullptr, nullptr, &dlr_t::dlraddress},
    {"dlrpid", F_TEXT, nullptr, nullptr, &dlr_t::dlrpid},
};

void set_line_field(dlr_t *d, const std::string &line) {
    for (const auto &f : LINE_FIELDS) {
        size_t n = strlen(f.name);
        if (line.compare(0, n, f.name) != 0 || line.size() < n + 2 || line[n] != ':' ||
            line[n + 1] != ' ')
            continue;
        const char *value = line.c_str() + n + 2;
        int64_t v = 0;
        switch (f.kind) {
            case F_INT32:
                if (parse_decimal(value, &v)) d->*f.i = static_cast<int32_t>(v);
                break;
            case F_TIME:
                if (parse_decimal(value, &v)) d->*f.t = static_cast<time_t>(v);
                break;
            case F_IGNORED:
                break;
            case F_TEXT:
                set_text(&(d->*f.s), value);
                break;
            case F_DESTADDRIN:
                typed_address_set(&d->destaddrin, value, d->destaddrin.ton, d->destaddrin.npi);
                break;
        }
        return;
    }
}

// The record of a legacy file saved to memory and store; the file goes only
// once the record is stored, so a failed write keeps it for the next start.
void convert_file(dlr_fileinfo_t *info) {
    dlr_t *d = dlr_do_load(info);
    if (d == nullptr) return;
    if (d->flags & DLRF_STORED) dlr_unlink(d);
    dlr_release(d);
}

void save_record(dlr_t *d, void *) {
    if (d->id == nullptr) {
        dlr_free(d);
        return;
    }
    dlrpriv::save_stored(d);
}

void put_text(vbuf_t *vb, const char *name, const char *value) {
    persist_appendxml_string(vb, name, value);
}

void put_element(vbuf_t *vb, const dlr_t *d) {
    vbuf_append(vb, "<dlr>\n");
    put_text(vb, "id", d->id);
    persist_appendxml_int(vb, "status", d->status);
    // Where this installation keeps the record is no part of it: an importer
    // taking these bits would believe a store copy exists that it never wrote.
    persist_appendxml_int(vb, "flags", d->flags & ~STORE_FLAGS);
    persist_appendxml_time(vb, "created", d->created);
    persist_appendxml_time(vb, "expires", d->expires);
    persist_appendxml_time(vb, "expired", d->expired);
    persist_appendxml_time(vb, "submitted", d->submitted);
    persist_appendxml_time(vb, "donets", d->donets);
    put_text(vb, "sourceaddr", d->sourceaddr);
    persist_appendxml_vbuf(vb, "sourceaddrin", d->sourceaddrin.address);
    persist_appendxml_int(vb, "sourceaddrton", d->sourceaddrin.ton);
    persist_appendxml_int(vb, "sourceaddrnpi", d->sourceaddrin.npi);
    put_text(vb, "destaddr", d->destaddr);
    persist_appendxml_vbuf(vb, "destaddrin", d->destaddrin.address);
    persist_appendxml_int(vb, "destaddrton", d->destaddrin.ton);
    persist_appendxml_int(vb, "destaddrnpi", d->destaddrin.npi);
    put_text(vb, "keyword", d->keyword);
    put_text(vb, "keywordin", d->keywordin);
    put_text(vb, "connectorname", d->connectorname);
    put_text(vb, "route", d->route);
    put_text(vb, "xusername", d->xusername);
    put_text(vb, "dlraddress", d->dlraddress);
    put_text(vb, "dlrpid", d->dlrpid);
    put_text(vb, "pluginarg", d->pluginarg);
    // What the store keeps beyond the list above, so an import loses nothing;
    // readers skip names they do not know.
    put_text(vb, "sentconnector", d->sentconnector);
    put_text(vb, "sentuser", d->sentuser);
    persist_appendxml_int(vb, "delay",
                          static_cast<int64_t>(d->delay.tv_sec) * 1000000 + d->delay.tv_usec);
    put_text(vb, "remoteip", d->remoteip);
    for (int i = 0; d->parts != nullptr && i < pbuf_size(d->parts); i++)
        put_text(vb, "part", static_cast<const char *>(pbuf_getat(d->parts, i)));
    // The copied message options (IMSI, MCC, charge and so on) with their
    // type, so that the store of the importing side packs them as this one did.
    const pbuf_t *opts = &d->options.options;
    for (int i = 0; i < pbuf_size(opts); i++) {
        auto *o = static_cast<const qsp_option_t *>(pbuf_getat(opts, i));
        if (o == nullptr || o->key <= 0 || qsp_option_isdeleted(o)) continue;
        vbuf_append(vb, " <option>\n");
        persist_appendxml_int(vb, "key", o->key);
        // Always written: type 0 (a 32-bit number) is a type too.
        vbuf_append(vb, " <type>");
        vbuf_appendint(vb, static_cast<long>(o->valuetype));
        vbuf_append(vb, "</type>\n");
        if (o->valuetype == QSP_TYPE_STRING) {
            int len = 0;
            const char *v = qsp_option_get2(o, &len);
            vbuf_append(vb, " <value encoding='hex'>");
            vbuf_appendhex2(vb, v != nullptr ? v : "", len);
            vbuf_append(vb, "</value>\n");
        } else {
            vbuf_append(vb, " <value>");
            vbuf_appendint64(vb, o->valuetype == QSP_TYPE_INT    ? qsp_option_getint(o, 0)
                                 : o->valuetype == QSP_TYPE_TIME ? qsp_option_gettime(o, 0)
                                                                 : qsp_option_getint64(o, 0));
            vbuf_append(vb, "</value>\n");
        }
        vbuf_append(vb, " </option>\n");
    }
    vbuf_append(vb, "</dlr>\n");
}

}  // namespace

namespace dlrpriv {

void legacy_files_clear() {
    std::lock_guard<std::mutex> g(files_lock);
    for (dlr_fileinfo_t *f : files) dlr_fileinfo_free(f);
    files.clear();
    imported = false;
}

}  // namespace dlrpriv

std::string dlr_id_of_filename(const char *path) {
    if (path == nullptr) return {};
    const char *base = strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    if (strncmp(base, "dlr-", 4) == 0) base += 4;
    const char *dot = strchr(base, '.');
    return dot != nullptr ? std::string(base, dot - base) : std::string(base);
}

extern "C" {

dlr_fileinfo_t *dlr_fileinfo_create(void *dir, const char *path) {
    auto *f = static_cast<dlr_fileinfo_t *>(calloc(1, sizeof(dlr_fileinfo_t)));
    f->dir = dir;
    f->path = path != nullptr ? xstrdup(path) : nullptr;
    return f;
}

void dlr_fileinfo_free(dlr_fileinfo_t *info) {
    if (info == nullptr) return;
    free(info->path);
    free(info);
}

void dlr_getfilename(char *buffer) {
    std::string p = std::string(vorndir != nullptr ? vorndir : ".") + "/dlrs.dat";
    if (p.size() > PATH_MAX_LEN) p.resize(PATH_MAX_LEN);
    memcpy(buffer, p.c_str(), p.size() + 1);
}

int dlrs_read(FILE *fp, const char *path, void (*save)(dlr_t *, void *), void *arg) {
    std::string line;
    dlr_t *cur = nullptr;
    int field = 0;
    while (read_line(fp, &line, DLRS_LINE_MAX)) {
        if (cur == nullptr) {
            if (line.empty() || line[0] != '!') {
                xlog(XLOG_DLR | XLOG_ERROR, DLR_MSG_OLD_FORMAT, "dlrs_load", path, line.c_str());
                return 0;
            }
            cur = dlr_create();
            field = 0;
        }
        if (!line.empty() && line[0] == '!') {
            set_dlrs_field(cur, field++, line.c_str() + 1);
            continue;
        }
        save(cur, arg);  // the line that ends a record is consumed with it
        cur = nullptr;
    }
    if (cur != nullptr) {
        if (field >= DLRS_FIELDS)
            save(cur, arg);
        else
            dlr_free(cur);  // cut short before its flags
    }
    return 1;
}

void dlrs_load(void) {
    if (vorndir == nullptr) return;  // no configuration directory, nothing to convert
    char path[PATH_MAX_LEN + 1];
    dlr_getfilename(path);
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) return;
    int complete = dlrs_read(fp, path, save_record, nullptr);
    fclose(fp);
    if (complete) {
        unlink(path);
        return;
    }
    // The rest of the file was not read: kept aside rather than lost.
    std::string broken = std::string(path) + ".broken";
    if (rename(path, broken.c_str()) != 0) unlink(path);
}

void dlr_read_fields(dlr_t *dlr, FILE *fp) {
    if (dlr == nullptr || fp == nullptr) return;
    std::string line;
    while (read_line(fp, &line, SIZE_MAX)) set_line_field(dlr, line);
    dlr->flags &= ~RUNTIME_FLAGS;
}

dlr_t *dlr_do_load(dlr_fileinfo_t *info) {
    if (info == nullptr || info->path == nullptr) return nullptr;
    FILE *fp = fopen(info->path, "r");
    if (fp == nullptr) {
        xlog(XLOG_DLR | XLOG_DEBUG, DLR_MSG_OPEN_FAILED, __func__, info->path);
        return nullptr;
    }
    std::string id = dlr_id_of_filename(info->path);
    if (id.empty()) {
        fclose(fp);
        return nullptr;
    }
    dlr_t *d = dlr_create();
    d->id = xstrdup(id.c_str());
    d->filename = xstrdup(info->path);
    d->dirinfo = info->dir;
    dlr_read_fields(d, fp);
    fclose(fp);
    d->busy = 1;  // the caller's until it releases it
    dlrpriv::save_stored(d);
    return d;
}

void dlr_unlink(dlr_t *dlr) {
    if (dlr == nullptr || dlr->filename == nullptr) return;
    dirinfo_unlink(static_cast<dirinfo_t *>(dlr->dirinfo), dlr->filename);
    free(dlr->filename);
    dlr->filename = nullptr;
}

void dlr_load(const char *path, void *dir) {
    if (path == nullptr) return;
    dlr_fileinfo_t *f = dlr_fileinfo_create(dir, path);
    bool now;
    {
        std::lock_guard<std::mutex> g(files_lock);
        now = imported;
        if (!now) files.push_back(f);
    }
    periodic_log(DLR_MSG_STORED_NAME, nullptr);
    if (now) {
        // The import has run: nothing would convert the file later.
        convert_file(f);
        dlr_fileinfo_free(f);
    }
}

int dlr_import(int convert) {
    xlog(XLOG_DLR | XLOG_DEBUG, DLR_MSG_ENTER, __func__);
    if (dlr_db_loadall(convert ? 0 : 1) != 0) return -1;
    const int saved = persistfiles;
    persistfiles = convert;
    for (;;) {
        dlr_fileinfo_t *f = nullptr;
        {
            std::lock_guard<std::mutex> g(files_lock);
            if (files.empty()) {
                imported = true;
                break;
            }
            f = files.front();
            files.erase(files.begin());
        }
        convert_file(f);
        dlr_fileinfo_free(f);
        periodic_log(DLR_MSG_LOADED_FILE, nullptr);
    }
    persistfiles = saved;
    return 0;
}

int dlr_export(FILE *fp) {
    xlog(XLOG_DLR | XLOG_INFO, DLR_MSG_ENTER, __func__);
    if (fp == nullptr || !dlrpriv::active()) {
        xlog(XLOG_DLR | XLOG_INFO, DLR_MSG_DONE, __func__);
        return 0;
    }
    int rc = 0;
    vbuf_t vb;
    vbuf_init0(&vb);
    dlrpriv::lock_busy();
    dlrpriv::for_each_record([&](dlr_t *d) {
        vbuf_truncatehead(&vb, vbuf_length(&vb));
        put_element(&vb, d);
        if (fwrite(vbuf_tostring(&vb), 1, vbuf_length(&vb), fp) !=
            static_cast<size_t>(vbuf_length(&vb)))
            rc = -1;
        return rc == 0;
    });
    dlrpriv::unlock_busy();
    vbuf_freeptr(&vb);
    xlog(XLOG_DLR | XLOG_INFO, DLR_MSG_DONE, __func__);
    return rc;
}

}  // extern "C"
