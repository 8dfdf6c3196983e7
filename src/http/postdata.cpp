// postdata: request parameters and API authorisation. See postdata.h.
#include "http/postdata.h"

#include <json-parser/json.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "core/connector/connector.h"
#include "core/user/usersession.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/procutil.h"
#include "foundation/rfc822.h"
#include "foundation/strutil.h"
#include "foundation/vbuffmt.h"
#include "http/http.h"
#include "policy/accesstype.h"

namespace {

// Free callback with the void * signature pbuf_create takes. It belongs on lists whose items came
// from vbuf_createbuf2, as the DESTADDR values do in postdata_add.
void vbuf_free_item(void *item) {
    vbuf_destroy(static_cast<vbuf_t *>(item));
}

// Empties the field before appending, so a parameter given twice keeps its last value: ID=1&ID=2
// leaves "2".
void set_field(vbuf_t *field, const char *value, int len) {
    vbuf_truncatehead(field, vbuf_length(field));
    vbuf_append2(field, value, len);
}

// The deepest nesting of arrays and objects outside strings; json-parser
// itself sets no bound.
int json_depth(const char *text, int len) {
    // One pass over the raw bytes, before any parsing. For {"a":[1,{"b":"[["}]} depth climbs 1, 2,
    // 3 and the brackets inside the string are not counted, so the result is 3.
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (int i = 0; i < len; i++) {
        const char c = text[i];
        if (in_string) {
            // A backslash skips the byte after it, so an escaped quote does not end the string;
            // otherwise brackets in the rest of the text would be counted as nesting.
            if (c == '\\')
                i++;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The maximum is taken on opening only; a closing bracket lowers depth but leaves
            // deepest alone, so siblings do not add up: [[],[]] gives 2.
            if (++depth > deepest) deepest = depth;
        } else if (c == ']' || c == '}') {
            depth--;
        }
    }
    return deepest;
}

// Characters that ISO-8859-1 lacks become '?', so the conversion loses them for good.
void utf8_to_latin1(const char *in, int len, vbuf_t *out) {
    conv_utf8_to_latin1(in, len, out, '?');
}

// Folds an empty string into null, so the checks in http_authorize treat an empty parameter and an
// absent one alike.
const char *nonempty(const char *s) {
    return s != nullptr && *s != '\0' ? s : nullptr;
}

char *dup_or_null(const char *s) {
    return s != nullptr ? xstrdup(s) : nullptr;
}

}  // namespace

extern "C" {

postdata_t *postdata_create(void) {
    // Zeroed memory matters here: msgtype 0 means "not given" and makes http_exec_send use the
    // connector's default type.
    auto *pd = static_cast<postdata_t *>(zuv_calloc(1, sizeof(postdata_t)));
    // Both lists get the free callback that suits their items, so whatever is appended to them
    // belongs to the postdata_t from then on.
    pd->dests = pbuf_create(4, 0, vbuf_free_item);
    pd->entries = pbuf_create(8, 0, pdentry_free);
    vbuf_init0(&pd->id);
    vbuf_init0(&pd->sourceaddr);
    vbuf_init0(&pd->username);
    vbuf_init0(&pd->password);
    vbuf_init0(&pd->message);
    vbuf_init0(&pd->impersonated);
    return pd;
}

void postdata_free(postdata_t *pd) {
    if (pd == nullptr) return;
    pbuf_free(pd->dests);
    pbuf_free(pd->entries);
    vbuf_freeptr(&pd->id);
    vbuf_freeptr(&pd->sourceaddr);
    vbuf_freeptr(&pd->username);
    vbuf_freeptr(&pd->password);
    vbuf_freeptr(&pd->message);
    vbuf_freeptr(&pd->impersonated);
    zuv_free(pd);
}

void postdata_free_ptr(postdata_t **ppd) {
    if (ppd == nullptr) return;
    postdata_free(*ppd);
    *ppd = nullptr;
}

pdentry_t *pdentry_create(void) {
    // key and keyname start out null; postdata_add then fills key for a registered name or keyname
    // for an unknown one, not both.
    auto *e = static_cast<pdentry_t *>(zuv_calloc(1, sizeof(pdentry_t)));
    vbuf_init0(&e->value);
    return e;
}

// Takes void * to serve as the callback of the entries list. Only keyname and value are owned; key
// points into the keyword registry and must not be freed here.
void pdentry_free(void *entry) {
    auto *e = static_cast<pdentry_t *>(entry);
    if (e == nullptr) return;
    zuv_free(e->keyname);
    vbuf_freeptr(&e->value);
    zuv_free(e);
}

// Common entry of the form and JSON parsers. Looks the name up in the keyword registry and either
// stores the value in a field of its own or appends an entry. The value is passed with its length
// and need not end in NUL. Fields keep the last value given, whereas DESTADDR and the entries
// accumulate.
void postdata_add(postdata_t *pd, const char *key, const char *value, int len) {
    if (pd == nullptr || key == nullptr || value == nullptr || len <= 0) return;
    const qsp_kwh_t *kwh = qsp_getkwh(key);
    switch (kwh != nullptr ? kwh->key : 0) {
        case QSP_KW_ID:
            set_field(&pd->id, value, len);
            return;
        case QSP_KW_SOURCEADDR:
            // Unlike the other fields the source is converted on the way in, so callers must pass
            // it as UTF-8; a value already in ISO-8859-1 would be converted a second time.
            vbuf_truncatehead(&pd->sourceaddr, vbuf_length(&pd->sourceaddr));
            utf8_to_latin1(value, len, &pd->sourceaddr);
            return;
        case QSP_KW_DESTADDR:
            // Each DESTADDR adds an item, in the order given; http_exec_send answers the
            // destinations in that same order.
            pbuf_append(pd->dests, vbuf_createbuf2(value, len));
            return;
        case QSP_KW_MESSAGE:
            set_field(&pd->message, value, len);
            return;
        case QSP_KW_USERNAME:
            set_field(&pd->username, value, len);
            return;
        case QSP_KW_PASSWORD:
            set_field(&pd->password, value, len);
            return;
        case QSP_KW_MSGTYPE:
            // The temporary string supplies the NUL atoi needs. Text that is no number yields 0,
            // the same as a missing MSGTYPE.
            pd->msgtype = static_cast<qsp_msgtype_t>(atoi(std::string(value, len).c_str()));
            return;
        case QSP_KW_IMPERSONATED:
            set_field(&pd->impersonated, value, len);
            return;
        default:
            break;
    }
    pdentry_t *e = pdentry_create();
    e->key = kwh;
    // An unknown name is kept because the send handler may still use it, as a numeric keyword or
    // as a custom option.
    if (kwh == nullptr) e->keyname = xstrdup(key);
    vbuf_append2(&e->value, value, len);
    pbuf_append(pd->entries, e);
}

postdata_t *postdata_parse(const char *text) {
    if (text == nullptr) return nullptr;
    postdata_t *pd = postdata_create();
    char key[POSTDATA_KEY_MAX + 1] = "";
    vbuf_t piece;
    vbuf_init0(&piece);
    // piece collects the bytes since the last separator. In ID=7&DLR=1 the '=' turns "ID" into the
    // key, '&' adds ID with "7", and the closing NUL adds DLR with "1" before the loop ends. CR
    // and LF end a pair as '&' does, so a line end after a body does not become part of its last
    // value.
    for (const char *p = text;; p++) {
        const char c = *p;
        if (c == '=') {
            // Cleared first, so that a name too long to keep leaves the key empty and its value is
            // dropped instead of being filed under the previous name.
            key[0] = '\0';
            // This bound protects raw: at most 64 bytes are copied, and the NUL then lands on the
            // last of its 65 places.
            if (vbuf_length(&piece) <= POSTDATA_KEY_MAX + 1) {
                char raw[POSTDATA_KEY_MAX + 2];
                const int n = vbuf_length(&piece);
                memcpy(raw, vbuf_notnull(&piece), n);
                raw[n] = '\0';
                const int decoded = unescape_url(raw, n);
                if (decoded <= POSTDATA_KEY_MAX) {
                    memcpy(key, raw, decoded);
                    key[decoded] = '\0';
                }
            }
            vbuf_truncatehead(&piece, vbuf_length(&piece));
        } else if (c == '&' || c == '\r' || c == '\n' || c == '\0') {
            // An empty value, as in ID=&, adds nothing, so it cannot replace a value given
            // earlier.
            if (vbuf_length(&piece) > 0 && key[0] != '\0') {
                // Decoded in place: a value never grows by decoding.
                const int n = unescape_url(piece.ptr, vbuf_length(&piece));
                postdata_add(pd, key, piece.ptr, n);
            }
            vbuf_truncatehead(&piece, vbuf_length(&piece));
            if (c == '\0') break;
        } else {
            // The run up to the next separator at once.
            const size_t run = strcspn(p, "=&\r\n");
            vbuf_append2(&piece, p, static_cast<int>(run));
            // c is no separator here, so run is at least 1. Stepping run - 1 and then the loop's
            // p++ lands exactly on the separator that ended the run.
            p += run - 1;
        }
    }
    vbuf_freeptr(&piece);
    return pd;
}

postdata_t *postdata_parse_json(const char *text, int len) {
    if (text == nullptr || len <= 0) return nullptr;
    // The depth is checked on the raw text, so an overly nested body is refused before json_parse
    // builds anything from it.
    if (json_depth(text, len) > POSTDATA_JSON_DEPTH_MAX) {
        xlog(XLOG_INFO, postdata_msg::JSON_TOO_DEEP, POSTDATA_JSON_DEPTH_MAX);
        return nullptr;
    }
    json_value *root = json_parse(text, static_cast<size_t>(len));
    if (root == nullptr) return nullptr;
    if (root->type != json_object) {
        json_value_free(root);
        return nullptr;
    }
    postdata_t *pd = postdata_create();
    vbuf_t value, latin1;
    vbuf_init0(&value);
    vbuf_init0(&latin1);
    for (unsigned i = 0; i < root->u.object.length; i++) {
        const json_object_entry &m = root->u.object.values[i];
        // Names are raised to upper case, ASCII letters only, before the keyword lookup, so
        // "message" and "MESSAGE" are the same parameter. An unregistered name is therefore stored
        // in upper case too.
        std::string name(m.name, m.name_length);
        for (char &ch : name)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        vbuf_truncatehead(&value, vbuf_length(&value));
        const json_value *v = m.value;
        // Only integers and strings become parameters. Other types, including arrays, nested
        // objects, booleans and null, are skipped without failing the request.
        if (v->type == json_integer) {
            vbuf_appendint64(&value, v->u.integer);
        } else if (v->type == json_string) {
            const char *s = v->u.string.ptr;
            const int n = static_cast<int>(v->u.string.length);
            const int key = qsp_getkey(name.c_str());
            if (key == QSP_KW_MESSAGE || key == QSP_KW_SOURCEADDR) {
                // The text keeps its UTF-8; the source is converted once,
                // where every source is.
                vbuf_append2(&value, s, n);
            } else {
                vbuf_truncatehead(&latin1, vbuf_length(&latin1));
                utf8_to_latin1(s, n, &latin1);
                // A UDH in JSON carries its octets as characters, while the send handler expects
                // hexadecimal digits as a form gives them. Each ISO-8859-1 byte therefore becomes
                // two digits: byte 0xAB gives 0xAB >> 4 = 10, 'A', and 0xAB & 0xF = 11, 'B'.
                if (key == QSP_KW_UDH) {
                    static const char digits[] = "0123456789ABCDEF";
                    const auto *b = reinterpret_cast<const unsigned char *>(vbuf_notnull(&latin1));
                    for (int k = 0; k < vbuf_length(&latin1); k++) {
                        vbuf_appendbyte(&value, digits[b[k] >> 4]);
                        vbuf_appendbyte(&value, digits[b[k] & 0xF]);
                    }
                } else {
                    vbuf_appendbuf(&value, &latin1);
                }
            }
        } else {
            continue;
        }
        postdata_add(pd, name.c_str(), vbuf_notnull(&value), vbuf_length(&value));
    }
    vbuf_freeptr(&value);
    vbuf_freeptr(&latin1);
    // The tree may go only after the loop, since names and strings are read straight from it.
    json_value_free(root);
    return pd;
}

// The result points into the request and lives only as long as its url or data stays unchanged.
// *type is written for a POST body alone, so the caller must preset it for text taken from the
// URL.
const char *http_request_get_data(http_request_t *req, int *len, int *type) {
    if (len != nullptr) *len = 0;
    if (req == nullptr) return nullptr;
    auto query = [&]() -> const char * {
        const char *url = vbuf_notnull(&req->url);
        const char *q = strchr(url, '?');
        // No '?' means no parameters and gives null, but a URL ending in '?' gives an empty text,
        // which parses into an empty postdata_t.
        if (q == nullptr) return nullptr;
        if (len != nullptr) *len = static_cast<int>(strlen(q + 1));
        return q + 1;
    };
    if (req->nmethod == HTTP_METHOD_GET) return query();
    if (req->nmethod == HTTP_METHOD_POST) {
        if (vbuf_length(&req->data) > 0) {
            if (len != nullptr) *len = vbuf_length(&req->data);
            if (type != nullptr) *type = req->request_contenttype;
            return vbuf_notnull(&req->data);
        }
        // A POST without a body falls back to the query of its URL, read as form text.
        return query();
    }
    return nullptr;
}

postdata_t *http_request_parse_postdata(connectorchild_t *, http_request_t *req) {
    int len = 0;
    int type = HTTP_CONTENTTYPE_TEXT;
    const char *text = http_request_get_data(req, &len, &type);
    xlog(XLOG_DEBUG, postdata_msg::PARSING, type, len);
    if (text == nullptr) return nullptr;
    if (type == HTTP_CONTENTTYPE_JSON) {
        // The JSON parser's values are treated as UTF-8, so a body in another declared charset is
        // converted first.
        if (req->charset > 0 && req->charset != CHARCODE_UTF8) {
            vbuf_t utf8;
            vbuf_init0(&utf8);
            xstrcharset2(text, len, req->charset, CHARCODE_UTF8, &utf8);
            // The request's charset must follow the conversion: http_exec_send takes the character
            // code of the message from it, and the old value would have the converted text read in
            // the wrong charset.
            req->charset = CHARCODE_UTF8;
            postdata_t *pd = postdata_parse_json(vbuf_notnull(&utf8), vbuf_length(&utf8));
            vbuf_freeptr(&utf8);
            return pd;
        }
        return postdata_parse_json(text, len);
    }
    // Form text is read up to its NUL and len is not used. The declared charset stays on the
    // request for the send handler.
    return postdata_parse(text);
}

int http_request_offers_credentials(const http_request_t *req) {
    if (req == nullptr) return 0;
    if (req->authusername != nullptr || req->authpassword != nullptr) return 1;
    // The headers are searched as well because a header that did not decode into a name and
    // password still counts as an attempt, and must go to the login instead of being answered as a
    // request without credentials.
    for (int i = 0; i < pbuf_size(req->headers); i++) {
        auto *f = static_cast<const rfc822_headerfield_t *>(pbuf_getat(req->headers, i));
        if (f == nullptr || strcasecmp(vbuf_notnull(&f->key), "Authorization") != 0) continue;
        const char *v = vbuf_notnull(&f->value);
        int start = 0, stop = 0;
        xstrclean(v, 0, vbuf_length(&f->value), &start, &stop);
        if (stop - start >= 5 && strncasecmp(v + start, "basic", 5) == 0)
            xstrclean(v, start + 5, stop, &start, &stop);
        // Something must remain after trimming: "Basic" alone leaves an empty range and does not
        // count, while "Basic x" or a header of another scheme does.
        if (stop > start) return 1;
    }
    return 0;
}

int http_asks_for_credentials(connectorchild_t *cc, const http_request_t *req) {
    if (cc == nullptr || cc->connector == nullptr) return 0;
    // Without users on the connector there is nothing to ask for, so the request goes on to the
    // ordinary login.
    return accessuserholder_has_users(cc->connector->auh) != 0 &&
           http_request_offers_credentials(req) == 0;
}

int http_already_logged_in(connectorchild_t *cc, const char *username, const char *impersonated,
                           char **current_user) {
    if (current_user != nullptr) *current_user = nullptr;
    vbuf_t current;
    vbuf_init0(&current);
    connector_get_username(cc, &current);
    int answers = 0;
    if (vbuf_length(&current) > 0) {
        // The impersonated name takes precedence over the user name. With "anna" logged in, a
        // request by "anna" that impersonates "bob" does not match. A request naming nobody is
        // answered by whoever is logged in.
        const char *want = nonempty(impersonated) ? impersonated : nonempty(username);
        answers = want == nullptr || strcmp(want, vbuf_notnull(&current)) == 0;
    }
    if (answers && current_user != nullptr) *current_user = xstrdup(vbuf_notnull(&current));
    vbuf_freeptr(&current);
    return answers;
}

int http_authorize(connectorchild_t *cc, http_request_t *req, const char *username,
                   const char *password, const char *impersonated, char **usernamep,
                   const char *credits_column) {
    if (usernamep != nullptr) *usernamep = nullptr;
    // The settings reference is confined to this block, so it is released before the login work
    // starts.
    bool xauth = false;
    if (cc != nullptr && cc->connector != nullptr) {
        connector_settings_ref cs(cc->connector);
        xauth = cs && cs->xauth != nullptr;
    }
    // With XAUTH the name and password come from the Basic header only, and USERNAME and PASSWORD
    // parameters are ignored. The impersonated name is still the parameter's.
    if (xauth) {
        username = req != nullptr ? req->authusername : nullptr;
        password = req != nullptr ? req->authpassword : nullptr;
        xlog(XLOG_DEBUG, postdata_msg::BASIC_AUTH, username != nullptr ? username : "",
             password != nullptr ? LOG_MASK_TEXT : "");
    }
    username = nonempty(username);
    password = nonempty(password);
    impersonated = nonempty(impersonated);
    // A request that brings no credentials tries no login: a browser's
    // first (with XAUTH, asked for them) or a health check that names no
    // user and gives no password.
    const bool credless = xauth ? http_asks_for_credentials(cc, req) != 0
                                : username == nullptr && password == nullptr &&
                                      impersonated == nullptr && cc != nullptr &&
                                      cc->connector != nullptr &&
                                      accessuserholder_has_users(cc->connector->auh) != 0;
    char *current = nullptr;
    int result = 0;
    // A login whose user a reload removed, or gave a new password, is not
    // carried: the request must log in with the password the file holds now.
    if (cc != nullptr && accessuser_login_stands(cc) == 0) connector_logout(cc);
    // Must follow the logout above, which clears a login that no longer stands. On a match current
    // holds an owned copy of the name, which also tells the end of the function that the cached
    // login answered.
    if (http_already_logged_in(cc, username, impersonated, &current)) {
        // The cached login answers only a request that brings no password:
        // one that does is checked, so a wrong one is never let through on
        // the strength of an earlier request.
        // It counts in the login guard like any other login.
        if (password != nullptr && impersonated == nullptr)
            result = accessuser_recheck(cc, password);
        // Riding the cached login skips the login but not the credit, which is checked for one
        // PDU.
        if (result == 0) result = access_checkcredit_for_pdus(cc, 1, credits_column);
    } else if (credless) {
        // No password was guessed: refused, but neither counted nor
        // delayed by the login guard. Whoever was logged in on the
        // connection is not any more, as after a failed login.
        xlog(XLOG_DEBUG, xauth ? postdata_msg::NO_CREDENTIALS : postdata_msg::NO_LOGIN,
             "http_authorize", cc->nameno != nullptr ? cc->nameno : "");
        connector_logout(cc);
        result = ACCESS_LOGIN_INVALID;
    } else {
        result = accessuser_login2(cc, username, password, impersonated, ACCESSUSER_LOGIN_NO_EVENT,
                                   credits_column);
    }
    if (result != 0) {
        if (req != nullptr) {
            if (xauth) req->wwwprompt = 1;
            // Only a lack of credit gives 402; every other refusal, a denied user included, gives
            // 401.
            req->status = result == ACCESS_CREDIT_INSUFFICIENT ? HTTP_STATUS_402_PAYMENTREQUIRED
                                                               : HTTP_STATUS_401_UNAUTHORIZED;
        }
        // On refusal *usernamep stays null, so the copy has no taker and is released here.
        zuv_free(current);
        return result;
    }
    if (usernamep != nullptr) {
        if (current != nullptr) {
            *usernamep = current;
            // Ownership has moved to the caller; clearing the pointer turns the zuv_free at the
            // end into a no-op.
            current = nullptr;
        } else if (impersonated != nullptr) {
            *usernamep = dup_or_null(impersonated);
        } else {
            // After a fresh login without impersonation the name is read back from the instance,
            // so the caller gets the user actually logged in instead of the text the request sent.
            vbuf_t now;
            vbuf_init0(&now);
            connector_get_username(cc, &now);
            *usernamep = xstrdup(vbuf_notnull(&now));
            vbuf_freeptr(&now);
        }
    }
    // Releases the copy when the caller passed no usernamep.
    zuv_free(current);
    return 0;
}

}  // extern "C"
