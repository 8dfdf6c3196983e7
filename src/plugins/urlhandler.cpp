// urlhandler: URL handlers of incoming HTTP connectors (see urlhandler.h).
#include "plugins/urlhandler.h"
#include "plugins/wvi/adapters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/confreader.h"
#include "core/connector/connector.h"
#include "core/connector/connparse.h"
#include "core/receipt/dlr.h"
#include "core/client/submit.h"
#include "foundation/dll.h"
#include "foundation/log.h"
#include "foundation/url.h"
#include "http/http.h"
#include "http/postdata.h"
#include "message/dlrtype.h"
#include "plugins/pluginconfig.h"

namespace um = urlhandler_msg;

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr const char *COPY_DIR = "plugincopies";

// Gives an empty string instead of null, so the result can go straight to a "%s" of a log line.
const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// Copies the checked file behind in (read from its start) to a new file.
bool copy_file(int in, const std::string &to, std::string *why) {
    // O_EXCL below needs the name to be free, so an older copy goes first. A failure here is not
    // checked: if the name is still taken, the open fails and reports it.
    unlink(to.c_str());
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (out < 0) {
        *why = strerror(errno);
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (off_t at = 0;;) {
        // Reading by offset starts at byte 0 wherever the descriptor stands, and leaves its
        // position alone.
        const ssize_t n = pread(in, buf, sizeof buf, at);
        if (n == 0) break;
        // A short write counts as a failure too, since the loop does not resume in the middle of a
        // block.
        if (n < 0 || write(out, buf, static_cast<size_t>(n)) != n) {
            *why = strerror(errno);
            ok = false;
            break;
        }
        at += n;
    }
    // A write error may show up only at close, so close decides success as well; an earlier error
    // keeps its own text.
    if (close(out) != 0 && ok) {
        *why = strerror(errno);
        ok = false;
    }
    // A partial file must not stay behind under the name of a good copy.
    if (!ok) unlink(to.c_str());
    return ok;
}

}  // namespace

extern "C" {

// Loads a handler library through a private copy, so that a changed file can be loaded while the
// old object is still in use. Returns null when a step fails.
dll_t *urlhandler_open(const char *path) {
    if (path == nullptr) return nullptr;
    struct stat st {};
    // This first look only gives a vanished file its own log line; the values used below come from
    // the fstat.
    if (stat(path, &st) != 0) {
        xlog(XLOG_PLUGIN | XLOG_ERROR, um::DISAPPEARED, "pluginfile_checktimestamp", path);
        return nullptr;
    }
    // The file is opened and checked once; the copy is made from that very
    // descriptor, so what the path names a moment later does not matter.
    const char *why = nullptr;
    const int src = dll_trusted_open(path, &why);
    if (src < 0) {
        xlog(XLOG_PLUGIN | XLOG_ERROR, dll_msg::REFUSED, "urlhandler_open", dll_msg::LIBRARY, path,
             why);
        return nullptr;
    }
    // Closes the source on every return from here on.
    struct fd_closer {
        int fd;
        ~fd_closer() { close(fd); }
    } src_guard{src};
    // Read from the descriptor, so the stamp describes the very file that is copied, even if the
    // path has been replaced since.
    if (fstat(src, &st) != 0) return nullptr;
    // The copy's name is the file's identity and time stamp: unchanged, it
    // is the object already loaded; changed, it is a new one.
    const char *vorndir = dynconf_vorndir();
    const std::string dir = std::string(vorndir != nullptr ? vorndir : ".") + "/" + COPY_DIR;
    // An existing directory is accepted for now; its owner and mode are checked before anything is
    // copied into it.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        xlog(XLOG_PLUGIN | XLOG_ERROR, um::NO_COPY, "urlhandler_open", path, dir.c_str(),
             strerror(errno));
        return nullptr;
    }
    const char *base = strrchr(path, '/');
    char stamp[128];
    // Device, inode, seconds, nanoseconds and size in hex: 2049, 255, 16, 0 and 4096 give
    // ".801.ff.10.0.1000". Five values of at most 16 digits with their dots take 85 characters, so
    // the buffer cannot cut them.
    snprintf(stamp, sizeof stamp, ".%lx.%lx.%lx.%lx.%lx", static_cast<unsigned long>(st.st_dev),
             static_cast<unsigned long>(st.st_ino), static_cast<unsigned long>(st.st_mtim.tv_sec),
             static_cast<unsigned long>(st.st_mtim.tv_nsec),
             static_cast<unsigned long>(st.st_size));
    const std::string copy = dir + "/" + (base != nullptr ? base + 1 : path) + stamp;
    // A count above 0 means the object is loaded from this very copy, so the file is left alone
    // and dll_open is called directly.
    if (dll_refcount(copy.c_str()) == 0) {
        // The directory must be ours alone before anything in it is loaded.
        struct stat dst {};
        // lstat does not follow a symbolic link, so a link in place of the directory fails the
        // S_ISDIR test. The mask 077 allows no right to group or others: 0700 passes, 0750 leaves
        // 050 and is refused.
        if (lstat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) || dst.st_uid != geteuid() ||
            (dst.st_mode & 077) != 0) {
            xlog(XLOG_PLUGIN | XLOG_ERROR, um::NO_COPY, "urlhandler_open", path, copy.c_str(),
                 "the directory is not private");
            return nullptr;
        }
        std::string failure;
        if (!copy_file(src, copy, &failure)) {
            xlog(XLOG_PLUGIN | XLOG_ERROR, um::NO_COPY, "urlhandler_open", path, copy.c_str(),
                 failure.c_str());
            return nullptr;
        }
        xlog(XLOG_PLUGIN | XLOG_DEBUG2, um::WILL_LOAD, "pluginfile_checktimestamp", "load", path,
             static_cast<const void *>(copy.c_str()), static_cast<unsigned long>(st.st_mtime));
    }
    dll_t *dll = dll_open(copy.c_str());
    if (dll == nullptr)
        xlog(XLOG_PLUGIN | XLOG_ERROR, pluginconfig_msg::CANT_OPEN, "dll_open2", dll_error());
    return dll;
}

// Never returns null, as it aborts when memory runs out. A handler that sets nothing answers 200
// with plain text.
http_plugindata_t *http_plugindata_create(void) {
    auto *d = static_cast<http_plugindata_t *>(calloc(1, sizeof(http_plugindata_t)));
    if (d == nullptr) abort();
    // The same ten buffers are listed in http_plugindata_free; a new buffer field has to go into
    // both lists.
    vbuf_t *const bufs[] = {&d->document, &d->body,   &d->reply,   &d->source,   &d->dest,
                            &d->keyword,  &d->reason, &d->message, &d->username, &d->password};
    for (vbuf_t *b : bufs) vbuf_init0(b);
    d->oh = qsp_options_alloc(4);
    d->status = 200;
    d->contenttype = HTTP_CONTENTTYPE_TEXT;
    return d;
}

// The document is the URL after the prefix: "/sms/send" with a prefix length of 5 gives "send". A
// prefix as long as the URL leaves it empty, and a null request gives the bare defaults.
http_plugindata_t *http_plugindata_createfrom(http_request_t *req, int prefixlen) {
    http_plugindata_t *d = http_plugindata_create();
    if (req == nullptr) return d;
    const int len = vbuf_length(&req->url);
    if (prefixlen < len)
        vbuf_append2(&d->document, vbuf_notnull(&req->url) + prefixlen, len - prefixlen);
    int dlen = 0, type = 0;
    const char *data = http_request_get_data(req, &dlen, &type);
    if (data != nullptr && dlen > 0) vbuf_append2(&d->body, data, dlen);
    return d;
}

void http_plugindata_free(http_plugindata_t *d) {
    if (d == nullptr) return;
    vbuf_t *const bufs[] = {&d->document, &d->body,   &d->reply,   &d->source,   &d->dest,
                            &d->keyword,  &d->reason, &d->message, &d->username, &d->password};
    for (vbuf_t *b : bufs) vbuf_freeptr(b);
    qsp_options_free(d->oh);
    free(d);
}

// The first match in list order wins, not the longest: with "/a" before "/a/b", a request for
// "/a/b/c" goes to "/a". The handler belongs to the list that *ref keeps alive, so the caller must
// release *ref after its last use of the handler, and also when null is returned with *ref set.
urlhandler_t *http_plugin_find_handler(http_request_t *req, refobj_t **ref) {
    *ref = nullptr;
    if (req == nullptr || req->cc == nullptr || req->cc->connector == nullptr) return nullptr;
    connectorchild_t *cc = req->cc;
    pbuf_t *handlers = connector_urlhandlers_get(cc->connector, ref);
    const int n = pbuf_size(handlers);
    xlog(LOGC | XLOG_DEBUG, um::FOUND_HANDLERS, "http_call_plugin", nameno(cc), n);
    if (n == 0) return nullptr;
    const char *url = vbuf_notnull(&req->url);
    xlog(LOGC | XLOG_DEBUG2, um::LOOK_AMONGST, "http_plugin_find_handler", nameno(cc), n,
         url_masked_text(url, LOG_MASK_TEXT).c_str());
    for (int i = 0; i < n; i++) {
        auto *h = static_cast<urlhandler_t *>(pbuf_getat(handlers, i));
        // A handler marked as failed is passed over, so a later one with a fitting prefix can
        // still take the request.
        if (h == nullptr || (h->flags & URLHANDLER_F_FAILED) != 0) continue;
        // A missing prefix counts as empty, and an empty prefix fits every URL.
        const char *prefix = h->prefix != nullptr ? h->prefix : "";
        if (strncmp(url, prefix, strlen(prefix)) != 0) continue;
        xlog(LOGC | XLOG_DEBUG, um::USING_HANDLER, "http_plugin_find_handler", nameno(cc), prefix);
        return h;
    }
    return nullptr;
}

// Runs the handler's function, then does what it asked for through d: log in, queue a message,
// pass on a delivery report. The function runs a second time, with HTTP_OPERATION_AFTER_RECEIVE,
// when it left options for a message and the login succeeded.
void http_plugin_call_c(http_request_t *req, urlhandler_t *h) {
    connectorchild_t *cc = req->cc;
    auto func = reinterpret_cast<http_plugin_callback_t>(h->func);
    if (func == nullptr) return;
    http_plugindata_t *d = http_plugindata_createfrom(
        req, h->prefix != nullptr ? static_cast<int>(strlen(h->prefix)) : 0);
    d->operation = HTTP_OPERATION_HANDLE_DATA;
    xlog(LOGC | XLOG_DEBUG2, um::CALL_HANDLE_DATA, "http_plugin_call_c", nameno(cc));
    func(d);
    // An empty name or password is handed on as null, which also lets the test below see that none
    // was given.
    const char *user = vbuf_length(&d->username) > 0 ? vbuf_tostring(&d->username) : nullptr;
    const char *pass = vbuf_length(&d->password) > 0 ? vbuf_tostring(&d->password) : nullptr;
    // A handler that names nobody and asks for nothing is answered as it
    // says: an anonymous look-up must not count as a failed login.
    const bool asks =
        user != nullptr || pass != nullptr || qsp_oh_noptions(d->oh) > 0 || d->dlrstatus > 0;
    if (!asks) {
        req->status = d->status;
    } else if (http_authorize(cc, req, user, pass, nullptr, nullptr, nullptr) == 0) {
        // Counted again only after the login, so nothing is queued for a refused request.
        const int nopts = qsp_oh_noptions(d->oh);
        if (nopts > 0) {
            xlog(LOGC | XLOG_DEBUG2, um::GOT_OPTIONS, "http_plugin_call_c", nameno(cc), nopts);
            qeid_t id{};
            const int ret = job_to_queue(cc, d->oh, &id, 0, nullptr);
            snprintf(d->messageid, sizeof d->messageid, "%s", id.s);
            xlog(LOGC | XLOG_DEBUG, um::JOB_RET, "http_plugin_call_c", nameno(cc), ret);
            // The queueing result and the message id are in place before the second call, so the
            // handler can build its answer from them or set another status.
            d->status = ret;
            // Drops the reply of the first call, so only what the second call writes is sent.
            vbuf_truncatehead(&d->reply, vbuf_length(&d->reply));
            d->operation = HTTP_OPERATION_AFTER_RECEIVE;
            func(d);
        }
        // Tested after the second call, so a report filled in there is sent too. One request can
        // both queue a message and deliver a report.
        if (d->dlrstatus > 0) {
            dlrinfo_t *info = dlrinfo_create();
            vbuf_appendbuf(&info->err, &d->reason);
            // Points into d->message, so d has to outlive info; it is freed only at the end of the
            // function.
            info->mess = vbuf_notnull(&d->message);
            info->messlen = vbuf_length(&d->message);
            info->ddate = d->donedate;
            info->sdate = d->submitdate;
            info->status = static_cast<qsp_status_t>(d->dlrstatus);
            vbuf_appendbuf(&info->keyword, &d->keyword);
            dlr_extract_and_send(cc, vbuf_tostring(&d->source), vbuf_tostring(&d->dest), info,
                                 nullptr);
            dlrinfo_free(info);
        }
        req->status = d->status;
    } else if (req->status != 401 && req->status != 402) {
        req->status = d->status;
    }
    // A refusal keeps the 401 or 402 the authorisation set; the handler's
    // reply text still goes out.
    req->transferencoding = static_cast<http_encoding_t>(d->transferencoding);
    req->response_contenttype = static_cast<http_contenttype_t>(d->contenttype);
    vbuf_appendbuf(&req->statustext, &d->reply);
    http_plugindata_free(d);
}

// Returns 1 when a handler took the request, and 0 when none fits or its language is neither
// script nor C.
int http_call_plugin(http_request_t *req) {
    // The list stays alive until the request is answered: a refresh may
    // replace it meanwhile.
    refobj_t *ref = nullptr;
    urlhandler_t *h = http_plugin_find_handler(req, &ref);
    // Takes over the reference before the first return, so the list is released on every path; a
    // null ref is not passed to the deleter.
    std::unique_ptr<refobj_t, decltype(&refobj_release)> hold(ref, refobj_release);
    if (h == nullptr) return 0;
    if (h->lang == URLHANDLER_LANG_SCRIPT) {
        http_pdudump(req->cc, req, 1, 0);
        http_plugin_call_wvi(req, h);
        return 1;
    }
    if (h->lang != URLHANDLER_LANG_C) return 0;
    http_pdudump(req->cc, req, 1, 0);
    http_plugin_call_c(req, h);
    return 1;
}

}  // extern "C"
