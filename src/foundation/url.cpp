// url: address parsing. See url.h.
#include "foundation/url.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/procutil.h"
#include "foundation/strutil.h"
#include "foundation/timeutil.h"

namespace {

constexpr const char *URL_MSG_PARSED =
    "%s: host `%s' port `%s' username `%s' password `%s' path `%s' alternatives %d\n";

url_t *url_alloc() {
    auto *u = static_cast<url_t *>(zuv_calloc(1, sizeof(url_t)));
    vbuf_init0(&u->url);
    vbuf_init0(&u->host);
    vbuf_init0(&u->port);
    vbuf_init0(&u->path);
    vbuf_init0(&u->username);
    vbuf_init0(&u->password);
    u->circuit_state = URL_CIRCUIT_CLOSED;
    u->lock = mutex_create();
    u->blocked_for = url_breaker_timing.base_secs;
    return u;
}

void set_piece(vbuf_t *dst, std::string_view piece) {
    vbuf_init(dst);
    vbuf_append2(dst, piece.data(), static_cast<int>(piece.size()));
}

enum class scan { host, port, bracket, after_bracket, alternatives };

// A port as an address gives it: empty, a name (a service, which only its
// user can look up), or a decimal number a socket can use. A text that
// starts like a number must be one: getaddrinfo would take "99999" as 34463.
bool port_text_ok(std::string_view port) {
    if (port.empty()) return true;
    const char first = port[0];
    if (!isdigit(static_cast<unsigned char>(first)) && first != '-' && first != '+') return true;
    long long value = 0;
    for (char c : port) {
        if (!isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + (c - '0');
        if (value > URL_PORT_MAX) return false;
    }
    return url_port_in_range(value);
}

// Parses one address (no null) into a new url_t; null when invalid.
url_t *url_parse(std::string_view text, url_warn_t warn) {
    url_t *u = url_alloc();
    auto starts = [&](std::string_view p) { return text.substr(0, p.size()) == p; };
    if (starts("http://")) {
        set_piece(&u->port, "80");
        text.remove_prefix(7);
    } else if (starts("https://")) {
        set_piece(&u->port, "443");
        u->ssl = 1;
        text.remove_prefix(8);
    } else if (starts("mysql://")) {
        set_piece(&u->port, "3306");
        text.remove_prefix(8);
    }
    set_piece(&u->url, text);

    scan state = scan::host;
    size_t start = 0;             // beginning of the current piece
    std::string_view remembered;  // text before ":" or inside "[...]"
    size_t path_at = text.size();
    bool ended = false;
    bool invalid = false;
    bool listed = false;  // the text is a list of alternatives
    // An invalid alternative is left out, never in silence: the others
    // still serve. A list with none left is invalid.
    auto add_alternative = [&](std::string_view piece) {
        url_t *alt = url_parse(piece, warn);
        if (!alt) {
            u->left_out++;
            if (warn == URL_WARN_NONE) return;
            const std::string whole = url_masked_address(text);
            const std::string shown = url_masked_address(piece);
            if (warn == URL_WARN_EACH)
                xlog(XLOG_WARNING, URL_MSG_BAD_ALTERNATIVE, "url_create", whole.c_str(),
                     shown.c_str());
            else
                xlog_repeated((whole + " " + shown).c_str(), XLOG_WARNING, URL_MSG_BAD_ALTERNATIVE,
                              "url_create", whole.c_str(), shown.c_str());
            return;
        }
        if (!u->alternatives) u->alternatives = pbuf_create(4, 4, url_free_void);
        pbuf_append(u->alternatives, alt);
    };
    auto set_port = [&](std::string_view piece) {
        if (!port_text_ok(piece)) invalid = true;
        set_piece(&u->port, piece);
    };

    // The user part ends at the last "@" before the path or the next
    // alternative: a password may itself hold "@".
    const size_t authority_end = std::min(text.find('/'), text.find('|'));
    const size_t last_at = text.substr(0, authority_end).rfind('@');

    for (size_t i = 0; i < text.size() && !ended; i++) {
        char c = text[i];
        if (c == '@' && last_at != std::string_view::npos && i < last_at) continue;
        std::string_view piece = text.substr(start, i - start);
        switch (state) {
            case scan::host:
                if (c == '/') {
                    set_piece(&u->host, piece);
                    path_at = i;
                    ended = true;
                } else if (c == ':') {
                    remembered = piece;
                    start = i + 1;
                    state = scan::port;
                } else if (c == '@') {
                    set_piece(&u->username, piece);
                    start = i + 1;
                } else if (c == '[') {
                    start = i + 1;
                    state = scan::bracket;
                } else if (c == '|') {
                    start = i + 1;
                    state = scan::alternatives;
                    listed = true;
                }
                break;
            case scan::port:
                if (c == '@') {
                    set_piece(&u->username, remembered);
                    set_piece(&u->password, piece);
                    start = i + 1;
                    state = scan::host;
                } else if (c == '/') {
                    set_piece(&u->host, remembered);
                    set_port(piece);
                    path_at = i;
                    ended = true;
                }
                break;
            case scan::bracket:
                if (c == ']') {
                    remembered = piece;
                    start = i + 1;
                    state = scan::after_bracket;
                }
                break;
            case scan::after_bracket:
                if (c != ':') {
                    url_free(u);
                    return nullptr;
                }
                start = i + 1;
                state = scan::port;
                break;
            case scan::alternatives:
                if (c == '|') {
                    add_alternative(piece);
                    start = i + 1;
                }
                break;
        }
    }
    if (!ended) {
        std::string_view piece = text.substr(start);
        switch (state) {
            case scan::host:
                if (!piece.empty()) set_piece(&u->host, piece);
                break;
            case scan::port:
                set_piece(&u->host, remembered);
                set_port(piece);
                break;
            case scan::alternatives:
                if (piece == "RR")
                    u->flags |= URL_FLAG_ROUND_ROBIN;
                else if (!piece.empty())
                    add_alternative(piece);
                break;
            case scan::bracket:
            case scan::after_bracket:
                break;
        }
    }
    if (invalid || (listed && pbuf_size(u->alternatives) == 0)) {
        url_free(u);
        return nullptr;
    }
    std::string_view path = text.substr(path_at);
    set_piece(&u->path, path.empty() ? std::string_view("/") : path);
    if (url_t *first = static_cast<url_t *>(pbuf_getat(u->alternatives, 0))) {
        set_piece(&u->host, vbuf_notnull(&first->host));
        set_piece(&u->port, vbuf_notnull(&first->port));
    }
    return u;
}

time_t breaker_now() {
    return url_breaker_timing.clock ? url_breaker_timing.clock() : get_timing_secs(nullptr);
}

// The address text for a log line, its password (if any) masked.
std::string masked_address(const url_t *u) {
    return url_masked_address(vbuf_notnull(&u->url));
}

bool hex_byte(char c) {
    return isxdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

thread_local unsigned long long url_mask_work = 0;

namespace {

// A text masked in place: what is masked so far (head) and the text still
// to judge (tail), read as one text without joining them, so that a name
// read backwards reads the masks before it as the text then holds them.
struct masked_so_far_t {
    std::string_view head, tail;
    size_t size() const { return head.size() + tail.size(); }
    char operator[](size_t i) const { return i < head.size() ? head[i] : tail[i - head.size()]; }
};

template <typename Text>
std::string bytes_of(const Text &t, size_t from, size_t to) {
    std::string out;
    out.reserve(to - from);
    for (size_t k = from; k < to; k++) out += t[k];
    url_mask_work += to - from;
    return out;
}

template <typename Text>
bool bytes_are(const Text &t, size_t from, size_t to, std::string_view what) {
    if (to - from != what.size()) return false;
    for (size_t k = 0; k < what.size(); k++)
        if (t[from + k] != what[k]) return false;
    return true;
}

template <typename Text>
char hex_pair(const Text &t, size_t at) {
    const char digits[3] = {t[at], t[at + 1], '\0'};
    return static_cast<char>(hex_decode_one(digits));
}

// The work the searches of one mask may do, which grows with the stretch of
// text they have read. Every text a client or a peer may send is judged
// within it, many times over; one that encodes its separators to many
// different depths would have each of them read again over every deeper
// one, at a cost growing with the square of its size: there the search
// stops judging, and the rest of the text from the character it was judging
// is masked (more than judging it would mask, never less).
struct mask_budget_t {
    static constexpr unsigned long long per_byte = 32, base = 4096;
    unsigned long long start = url_mask_work;
    size_t low, high;  // the stretch read
    unsigned long long limit = start + per_byte + base;
    bool over = false;

    explicit mask_budget_t(size_t from) : low(from), high(from) {}
    // The search has read the character at i.
    void reached(size_t i) {
        if (i >= low && i <= high) return;
        low = std::min(low, i);
        high = std::max(high, i);
        limit = start + per_byte * (high - low + 1) + base;
    }
    // The bytes from at on have moved to start at to (a mask written over
    // the text read so far).
    void moved(size_t at, size_t to) {
        if (high >= at) high = high - at + to;
    }
    bool spent() { return over = over || url_mask_work > limit; }
};

// One character of a text that may have been percent-encoded several times
// over (an address in a parameter of an address in a request path): "=",
// "%3D" and "%253D" stand for "=" at depths 0, 1 and 2.
struct coded_t {
    char c;
    size_t len;  // bytes in the text
    int depth;   // how many times it was encoded
};

template <typename Text>
coded_t coded_at(const Text &t, size_t i) {
    url_mask_work++;
    if (t[i] != '%') return {t[i], 1, 0};
    // Each further encoding writes the "%" as "%25".
    size_t j = i + 1;
    int depth = 1;
    while (j + 3 < t.size() && t[j] == '2' && t[j + 1] == '5' && hex_byte(t[j + 2]) &&
           hex_byte(t[j + 3])) {
        j += 2;
        depth++;
        url_mask_work++;
    }
    if (j + 1 < t.size() && hex_byte(t[j]) && hex_byte(t[j + 1]))
        return {hex_pair(t, j), j + 2 - i, depth};
    return {'%', 1, 0};
}

// Reads a text backwards, each character as coded_at reads it from its
// start. The run of "25" pairs before an encoded byte is walked once for
// all the bytes of the run, not once for each of them: a name of a million
// "2525..." would be read a million times over.
template <typename Text>
class coded_reader_t {
public:
    explicit coded_reader_t(const Text &t) : t_(t) {}

    // The character that ends at end.
    coded_t before(size_t end) {
        url_mask_work++;
        if (end >= 3 && hex_byte(t_[end - 1]) && hex_byte(t_[end - 2])) {
            const size_t p = pairs_end(end - 2);
            if (t_[p - 1] == '%')
                return {hex_pair(t_, end - 2), end - p + 1,
                        static_cast<int>((end - 2 - p) / 2) + 1};
        }
        return {t_[end - 1], 1, 0};
    }

private:
    // Where the run of "25" pairs that ends at q begins. A run walked before
    // holds every run that ends on it at the same parity.
    size_t pairs_end(size_t q) {
        walked_t &w = walked_[q & 1];
        if (w.top != std::string_view::npos && q <= w.top && q >= w.bottom) return w.bottom;
        size_t p = q;
        while (p >= 3 && t_[p - 2] == '2' && t_[p - 1] == '5') {
            p -= 2;
            url_mask_work++;
        }
        w = {q, p};
        return p;
    }

    struct walked_t {
        size_t top = std::string_view::npos, bottom = 0;
    };
    const Text &t_;
    walked_t walked_[2];
};

// One delimiter of an address at depth (as coded_at): an encoded character
// deeper than the address is a byte of its user or password, as "%40" is
// in the password of a plain address.
template <typename Text>
coded_t delimiter_at(const Text &t, size_t i, int depth) {
    constexpr std::string_view delimiters = ":/@?#|";
    coded_t d = coded_at(t, i);
    if (d.depth > depth || delimiters.find(d.c) == std::string_view::npos) d.c = 0;
    return d;
}

// Ends an address in a text of other words.
bool ends_address(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' ||
           c == '>';
}

// The password of an authority starting at from: the bytes between the
// first ":" and the last "@" before the authority ends.
template <typename Text>
bool authority_password(const Text &t, size_t from, int depth, size_t *begin, size_t *end,
                        mask_budget_t *budget = nullptr) {
    size_t colon = std::string_view::npos, colon_len = 0, at = std::string_view::npos;
    for (size_t i = from; i < t.size() && !ends_address(t[i]);) {
        if (budget != nullptr) budget->reached(i);
        const coded_t d = delimiter_at(t, i, depth);
        if (d.c == '/' || d.c == '?' || d.c == '#' || d.c == '|') break;
        if (d.c == ':' && colon == std::string_view::npos) {
            colon = i;
            colon_len = d.len;
        } else if (d.c == '@') {
            at = i;
        }
        i += d.len;
    }
    if (at == std::string_view::npos || colon == std::string_view::npos || colon > at ||
        colon + colon_len == at)
        return false;
    if (begin) *begin = colon + colon_len;
    if (end) *end = at;
    return true;
}

// Ends a parameter's value going forwards, or (name) its name going
// backwards from its "=".
bool ends_parameter(char c, bool name) {
    constexpr std::string_view value_ends = "&; \t\r\n\"";
    constexpr std::string_view name_ends = "&; \t\r\n\"?:=";
    return (name ? name_ends : value_ends).find(c) != std::string_view::npos;
}

// The value of the parameter whose "=" (eq, of depth eq.depth) is at i when
// its name, decoded as the form parser decodes it, names a password, and the
// value is not empty. A parameter of an address carried in a parameter is
// judged at its own depth: its name and value end at a separator of that
// depth or a shallower one, and a deeper one is a byte of either.
template <typename Text>
bool parameter_password(const Text &t, size_t i, const coded_t &eq, size_t *begin, size_t *end,
                        mask_budget_t &budget) {
    coded_reader_t<Text> reader(t);
    size_t start = i;
    while (start > 0) {
        budget.reached(start);
        const coded_t c = reader.before(start);
        if (c.depth <= eq.depth && ends_parameter(c.c, true)) break;
        start -= c.len;
    }
    if (start == i) return false;
    std::string name = bytes_of(t, start, i);
    for (int n = 0; n <= eq.depth; n++) {
        if (budget.spent()) return false;
        url_mask_work += name.size();
        // A pass over a name without "%", "+" or NUL leaves it as it is.
        if (name.find_first_of(std::string_view("%+\0", 3)) == std::string::npos) break;
        name.resize(static_cast<size_t>(unescape_url(name.data(), static_cast<int>(name.size()))));
    }
    url_mask_work += name.size();
    if (!url_names_password(name)) return false;
    size_t stop = i + eq.len;
    while (stop < t.size()) {
        const coded_t c = coded_at(t, stop);
        // Blanks and quotes end it only as they are: a URL carries them encoded.
        if ((c.depth == 0 || (c.depth <= eq.depth && (c.c == '&' || c.c == ';'))) &&
            ends_parameter(c.c, false))
            break;
        stop += c.len;
    }
    if (stop == i + eq.len) return false;
    *begin = i + eq.len;
    *end = stop;
    return true;
}

// The password of an address whose scheme's ":" (colon) is at i.
template <typename Text>
bool address_password(const Text &t, size_t i, const coded_t &colon, size_t *begin, size_t *end,
                      mask_budget_t &budget) {
    size_t at = i + colon.len;
    int depth = colon.depth;
    for (int n = 0; n < 2; n++) {
        if (at >= t.size()) return false;
        const coded_t slash = coded_at(t, at);
        if (slash.c != '/') return false;
        depth = std::max(depth, slash.depth);
        at += slash.len;
    }
    return authority_password(t, at, depth, begin, end, &budget);
}

template <typename Text>
bool find_password(const Text &text, size_t from, size_t *begin, size_t *end,
                   mask_budget_t &budget) {
    for (size_t i = from; i < text.size(); i++) {
        size_t b = 0, e = 0;
        const coded_t c = coded_at(text, i);
        if (c.c != ':' && c.c != '=') continue;
        // One judgement reads the text up to a few times over: the budget
        // is checked before each, and before each pass over a name.
        budget.reached(i);
        bool found = false;
        if (!budget.spent())
            found = c.c == ':' ? address_password(text, i, c, &b, &e, budget)
                               : parameter_password(text, i, c, &b, &e, budget);
        if (budget.over) {
            // Every password found from here on begins after i.
            b = i + 1;
            e = text.size();
        } else if (!found || bytes_are(text, b, e, LOG_MASK_TEXT)) {
            continue;
        }
        if (begin) *begin = b;
        if (end) *end = e;
        return true;
    }
    return false;
}

// Masks, in text, the passwords of a configured address (scheme optional).
std::string masked_one_address(std::string_view text, std::string_view mask) {
    size_t begin = 0, end = 0;
    // "user:password@host...": the scheme-less form only an address has.
    if (authority_password(text, 0, 0, &begin, &end))
        return std::string(text.substr(0, begin)).append(mask) +
               url_masked_text(text.substr(end), mask);
    return url_masked_text(text, mask);
}

// force: a paused endpoint is run too; announce: its caller keeps the
// pause, which the failure's warning then states.
int perform_one(url_t *url, url_func_t func, void *arg, bool force, bool announce) {
    if (!url || !func) return -1;
    mutex_lock(url->lock);
    bool attempt = force || url->circuit_state == URL_CIRCUIT_CLOSED;
    if (!attempt && url->blocked_until < breaker_now()) {
        attempt = true;
        xlog(XLOG_DEBUG, URL_MSG_RETRY, masked_address(url).c_str());
    }
    mutex_unlock(url->lock);
    if (!attempt) return -1;

    const int rc = func(url, arg);

    mutex_lock(url->lock);
    if (rc != 0) {
        url->blocked_for = std::min(url->blocked_for * 2, url_breaker_timing.ceiling_secs);
        url->blocked_until = breaker_now() + url->blocked_for;
        url->circuit_state = URL_CIRCUIT_OPEN;
    } else {
        if (url->blocked_for > url_breaker_timing.base_secs) url->blocked_for /= 2;
        url->circuit_state = URL_CIRCUIT_CLOSED;
    }
    const int paused = url->blocked_for;
    mutex_unlock(url->lock);
    if (rc == 0 || !announce) return rc;
    char text[PERIODIC_MAX_TEXT];
    snprintf(text, sizeof text, URL_MSG_PAUSED, masked_address(url).c_str(), paused);
    periodic_entry_text(nullptr, XLOG_GENERAL + XLOG_WARNING, text);
    return rc;
}

url_t *perform(url_t *url, url_func_t func, void *arg, bool force, bool announce) {
    if (!url || !func) return nullptr;
    const int n = pbuf_size(url->alternatives);
    if (n == 0) return perform_one(url, func, arg, force, announce) == 0 ? url : nullptr;
    const bool rr = (url->flags & URL_FLAG_ROUND_ROBIN) != 0;
    // Shared by every thread using the URL: a racing update only changes
    // which alternative the next call starts with.
    int first = rr ? __atomic_load_n(&url->next_alternative, __ATOMIC_RELAXED) : 0;
    if (first < 0 || first >= n) first = 0;
    for (int i = 0; i < n; i++) {
        const int at = (first + i) % n;
        auto *alt = static_cast<url_t *>(pbuf_getat(url->alternatives, at));
        if (!alt || perform_one(alt, func, arg, force, announce) != 0) continue;
        if (rr) __atomic_store_n(&url->next_alternative, (at + 1) % n, __ATOMIC_RELAXED);
        return alt;
    }
    return nullptr;
}

}  // namespace

extern "C" {

url_breaker_timing_t url_breaker_timing = {10, 300, nullptr};

url_t *url_create(const char *address) {
    return url_create_with(address, URL_WARN_SUMMARISED);
}

url_t *url_create_with(const char *address, url_warn_t warn) {
    if (!address) return nullptr;
    url_t *u = url_parse(address, warn);
    if (u)
        // The password never reaches the log in the clear.
        xlog(XLOG_DEBUG2, URL_MSG_PARSED, "url_create", vbuf_notnull(&u->host),
             vbuf_notnull(&u->port), vbuf_notnull(&u->username),
             log_mask_text(vbuf_nonempty_string(&u->password)),
             url_masked_text(vbuf_notnull(&u->path), LOG_MASK_TEXT).c_str(),
             pbuf_size(u->alternatives));
    return u;
}

void url_free(url_t *url) {
    if (!url) return;
    pbuf_free(url->alternatives);
    vbuf_freeptr(&url->url);
    vbuf_freeptr(&url->host);
    vbuf_freeptr(&url->port);
    vbuf_freeptr(&url->path);
    vbuf_freeptr(&url->username);
    vbuf_freeptr(&url->password);
    mutex_destroy(url->lock);
    zuv_free(url);
}

void url_free_ptr(url_t **purl) {
    if (!purl) return;
    url_free(*purl);
    *purl = nullptr;
}

void url_free_void(void *url) {
    url_free(static_cast<url_t *>(url));
}

int url_perform_one(url_t *url, url_func_t func, void *arg) {
    return perform_one(url, func, arg, false, true);
}

url_t *url_perform(url_t *url, url_func_t func, void *arg) {
    return perform(url, func, arg, false, true);
}

url_t *url_perform_paced(url_t *url, url_func_t func, void *arg, int paused_too) {
    return perform(url, func, arg, paused_too != 0, false);
}

}  // extern "C"

bool url_find_password(std::string_view text, size_t from, size_t *begin, size_t *end) {
    mask_budget_t budget(from);
    return find_password(text, from, begin, end, budget);
}

std::vector<std::pair<size_t, size_t>> url_find_passwords(std::string_view text) {
    std::vector<std::pair<size_t, size_t>> found;
    mask_budget_t budget(0);
    size_t done = 0, begin = 0, end = 0;
    while (find_password(text, done, &begin, &end, budget)) {
        found.emplace_back(begin, end);
        done = end;
    }
    return found;
}

bool url_names_password(std::string_view decoded_name) {
    // Other words services use for a password or a key, as whole names:
    // "passage" or "tokens" name no secret.
    constexpr std::string_view names[] = {"pwd",   "pass",   "passwd", "secret",
                                          "token", "apikey", "api_key"};
    for (std::string_view n : names)
        if (decoded_name.size() == n.size() &&
            strncasecmp(decoded_name.data(), n.data(), n.size()) == 0)
            return true;
    constexpr std::string_view word = "password";
    for (size_t i = 0; i + word.size() <= decoded_name.size(); i++)
        if (strncasecmp(decoded_name.data() + i, word.data(), word.size()) == 0) return true;
    return false;
}

std::string url_masked_text(std::string_view text, std::string_view mask) {
    std::string out;
    size_t done = 0;
    for (const auto &[begin, end] : url_find_passwords(text)) {
        url_mask_append(out, text.substr(done, begin - done));
        url_mask_append(out, mask);
        done = end;
    }
    url_mask_append(out, text.substr(done));
    return out;
}

std::string url_masked_in_turn(std::string_view text, bool *masked) {
    std::string out;
    size_t done = 0, begin = 0, end = 0;
    mask_budget_t budget(0);
    for (;;) {
        // Each search goes on where the last mask ends, in the text masked
        // so far; only a name read backwards reaches into out.
        const masked_so_far_t t{out, text.substr(done)};
        if (!find_password(t, out.size(), &begin, &end, budget)) break;
        const size_t shown = out.size();
        url_mask_append(out, text.substr(done, begin - shown));
        url_mask_append(out, LOG_MASK_TEXT);
        budget.moved(end, out.size());
        done += end - shown;
        if (masked) *masked = true;
    }
    url_mask_append(out, text.substr(done));
    return out;
}

std::string url_masked_occurrences(std::string_view text, std::string_view secret) {
    std::string out;
    size_t done = 0;
    for (size_t pos = text.find(secret); pos != std::string_view::npos;
         pos = text.find(secret, done)) {
        url_mask_append(out, text.substr(done, pos - done));
        url_mask_append(out, LOG_MASK_TEXT);
        done = pos + secret.size();
    }
    url_mask_append(out, text.substr(done));
    return out;
}

int url_mask_vbuf(vbuf_t *text) {
    if (!text) return 0;
    const std::string_view t(vbuf_notnull(text), vbuf_length(text));
    if (!url_find_password(t, 0, nullptr, nullptr)) return 0;
    const std::string shown = url_masked_text(t, LOG_MASK_TEXT);
    vbuf_init(text);
    vbuf_append2(text, shown.data(), static_cast<int>(shown.size()));
    return 1;
}

std::string url_masked_address(std::string_view address, const char *mask) {
    const std::string_view shown_as = mask != nullptr ? mask : LOG_MASK_TEXT;
    std::string out;
    for (size_t pos = 0;;) {
        const size_t bar = address.find('|', pos);
        out += masked_one_address(
            address.substr(pos, bar == std::string_view::npos ? bar : bar - pos), shown_as);
        if (bar == std::string_view::npos) return out;
        out += '|';
        pos = bar + 1;
    }
}

std::string url_shown_address(const url_t *u) {
    return std::string(u->ssl ? "https://" : "") + masked_address(u);
}
