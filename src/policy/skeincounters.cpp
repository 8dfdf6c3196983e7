// skein counters: per node totals that only grow, merged by maximum, and
// their replication state towards every peer node (see skein.h).
#include <cmath>
#include <cstring>

#include "foundation/log.h"
#include "policy/skeinimpl.h"

namespace skein_msg {
// Keeps p and n totals per node for named counters and sends them to peers until the peers are
// known to hold them. A counter has one entry per node, and an entry has one flag record per peer.
// Local values enter through sk_set_counter and remote ones through sk_handle_field_credit; both
// use merge_values, and a raise clears confirmations, so sk_peer_add_credit sends the entry again
// on later passes. state_lock is taken before pn_lock; functions that take just pn_lock rely on
// the caller for state_lock.
constexpr const char *SEND = "Send credits to node %d: %s:{ %s }\n";
constexpr const char *MERGE = "Merge credits from node %d: %s:{ %s }\n";
constexpr const char *BAD_TOTAL = "%s: refusing totals p %f n %f for node %d of `%s'\n";
constexpr const char *BAD_NAME = "%s: credit field without a valid counter name (%ld bytes)\n";
}  // namespace skein_msg

namespace {

// Differences up to this size count as equal. The stored total stays put meanwhile, so small rises
// add up: with 10 stored, 10.00003 is ignored and 10.00006 is taken.
constexpr double EPSILON = 0.00005;
constexpr int F_CONFIRMED = 0x1, F_FORCE = 0x2;
constexpr int M_RAISED = 0x1, M_LOWER = 0x2;

bool valid_total(double v) {
    return std::isfinite(v) && v >= 0;
}

// The index holds raw pointers to objects owned by sk->pns; they stay valid while that vector
// grows because it stores unique_ptrs.
sk_pn_t *find_pn(skein_t *sk, const std::string &name, bool create) {
    auto it = sk->pn_index.find(name);
    if (it != sk->pn_index.end()) return it->second;
    if (!create) return nullptr;
    auto pn = std::make_unique<sk_pn_t>();
    pn->name = name;
    sk_pn_t *r = pn.get();
    sk->pns.push_back(std::move(pn));
    sk->pn_index.emplace(name, r);
    return r;
}

sk_pn_entry_t *find_entry(sk_pn_t *pn, nodeid_t nodeid, bool create) {
    for (auto &e : pn->entries)
        if (e.nodeid == nodeid) return &e;
    if (!create) return nullptr;
    pn->entries.push_back(sk_pn_entry_t{nodeid, {}, 0, 0});
    return &pn->entries.back();
}

sk_pn_flag_t *find_flag(sk_pn_entry_t *e, nodeid_t nodeid) {
    for (auto &f : e->flags)
        if (f.nodeid == nodeid) return &f;
    // sent_at starts at 0 while tick_no starts at 1, so a new flag does not look as if it had been
    // sent in the current pass.
    e->flags.push_back(sk_pn_flag_t{nodeid, 0, 0});
    return &e->flags.back();
}

// allow_raise false: a record for our own node id may confirm, never raise.
int merge_values(sk_pn_entry_t *e, double p, double n, bool allow_raise) {
    int m = 0;
    double d = p - e->p;
    if (d > EPSILON) {
        if (allow_raise) {
            xlog(XLOG_DEBUG2, "%s: incoming p %.6f for node %d > current %.6f\n",
                 "sk_pn_entry_merge_values", p, static_cast<int>(e->nodeid), e->p);
            e->p = p;
            m |= M_RAISED;
        }
    } else if (d < -EPSILON) {
        m |= M_LOWER;
    }
    d = n - e->n;
    if (d > EPSILON) {
        if (allow_raise) {
            xlog(XLOG_DEBUG2, "%s: incoming n %.6f for node %d > current %.6f\n",
                 "sk_pn_entry_merge_values", n, static_cast<int>(e->nodeid), e->n);
            e->n = n;
            m |= M_RAISED;
        }
    } else if (d < -EPSILON) {
        m |= M_LOWER;
    }
    return m;
}

void append_values(std::string *log, nodeid_t nodeid, double p, double n) {
    char buf[128];
    snprintf(buf, sizeof buf, "%u:{ p:%.4f, n:%.4f }, ", nodeid, p, n);
    *log += buf;
}

// Appends a fixed 24 byte record: node id, flags, then the bits of p and n, each least significant
// byte first whatever the host order. Node 258 starts with the bytes 2, 1, 0, 0.
void put_record(std::string *out, nodeid_t nodeid, uint32_t flags, double p, double n) {
    unsigned char b[24];
    uint64_t pb, nb;
    memcpy(&pb, &p, 8);
    memcpy(&nb, &n, 8);
    for (int i = 0; i < 4; i++) b[i] = static_cast<unsigned char>(nodeid >> (8 * i));
    for (int i = 0; i < 4; i++) b[4 + i] = static_cast<unsigned char>(flags >> (8 * i));
    for (int i = 0; i < 8; i++) b[8 + i] = static_cast<unsigned char>(pb >> (8 * i));
    for (int i = 0; i < 8; i++) b[16 + i] = static_cast<unsigned char>(nb >> (8 * i));
    out->append(reinterpret_cast<const char *>(b), 24);
}

void get_record(const unsigned char *b, nodeid_t *nodeid, uint32_t *flags, double *p, double *n) {
    uint32_t id = 0, fl = 0;
    uint64_t pb = 0, nb = 0;
    for (int i = 3; i >= 0; i--) id = id << 8 | b[i];
    for (int i = 3; i >= 0; i--) fl = fl << 8 | b[4 + i];
    for (int i = 7; i >= 0; i--) pb = pb << 8 | b[8 + i];
    for (int i = 7; i >= 0; i--) nb = nb << 8 | b[16 + i];
    *nodeid = id;
    *flags = fl;
    memcpy(p, &pb, 8);
    memcpy(n, &nb, 8);
}

std::string without_tail(std::string s) {
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, ", ") == 0) s.resize(s.size() - 2);
    return s;
}

}  // namespace

std::string sk_credit_field_data(const std::string &name,
                                 const std::vector<sk_counter_value_t> &records) {
    std::string d = name;
    d.push_back('\0');
    for (auto &r : records) put_record(&d, r.nodeid, r.flags, r.p, r.n);
    return d;
}

void sk_set_counter(skein_t *sk, const sk_counter_value_t *value) {
    if (sk == nullptr || value == nullptr || value->name == nullptr) return;
    // An infinite total could not be exceeded by later merges, here or on a peer, so it is
    // refused. The name limit matches the range in which sk_handle_field_credit looks for the
    // terminator.
    if (strlen(value->name) > SK_MAX_NAME || !valid_total(value->p) || !valid_total(value->n)) {
        xlog(XLOG_WARNING, skein_msg::BAD_TOTAL, "sk_set_counter", value->p, value->n,
             static_cast<int>(value->nodeid), value->name);
        return;
    }
    std::lock_guard<std::mutex> g(sk->state_lock);
    std::lock_guard<std::mutex> pg(sk->pn_lock);
    sk_pn_t *pn = find_pn(sk, value->name, true);
    sk_pn_entry_t *e = find_entry(pn, value->nodeid, true);
    if (merge_values(e, value->p, value->n, true) & M_RAISED)
        xlog(XLOG_SKEIN | XLOG_DEBUG2, "%s: name %s nodeid %d p %.4f n %.4f\n", "sk_set_counter",
             value->name, static_cast<int>(sk->url_info.nodeid), e->p, e->n);
    // Confirmations are dropped even if nothing was raised, so setting the same value again makes
    // the entry due for the peers once more.
    for (auto &f : e->flags) f.flags &= ~F_CONFIRMED;
}

void sk_set_counter_cb(skein_t *sk, sk_counter_cb_t func) {
    if (sk != nullptr) sk->counter_cb = func;
}

// Returns -1 for a null sk or name and for an unknown counter or node, and creates neither; p and
// n may be null.
int sk_get_counter(skein_t *sk, const char *name, nodeid_t nodeid, double *p, double *n) {
    if (sk == nullptr || name == nullptr) return -1;
    std::lock_guard<std::mutex> g(sk->state_lock);
    std::lock_guard<std::mutex> pg(sk->pn_lock);
    sk_pn_t *pn = find_pn(sk, name, false);
    sk_pn_entry_t *e = pn != nullptr ? find_entry(pn, nodeid, false) : nullptr;
    if (e == nullptr) return -1;
    if (p != nullptr) *p = e->p;
    if (n != nullptr) *n = e->n;
    return 0;
}

void sk_pn_unconfirm_node(skein_t *sk, nodeid_t nodeid) {
    std::lock_guard<std::mutex> pg(sk->pn_lock);
    for (auto &pn : sk->pns)
        for (auto &e : pn->entries)
            for (auto &f : e.flags)
                if (f.nodeid == nodeid) f.flags &= ~F_CONFIRMED;
}

// Appends one field per counter that has something due for this peer. An entry is resent once per
// pass until a record from the peer confirms it, which makes up for lost messages.
void sk_peer_add_credit(sk_peer_t *peer, skein_t *sk, std::string *msg) {
    const nodeid_t t = peer->url_info.nodeid;
    if (t == 0) return;
    const int64_t now = sk->tick_no;
    std::lock_guard<std::mutex> pg(sk->pn_lock);
    std::string value, log;
    for (auto &pn : sk->pns) {
        value.assign(pn->name);
        value.push_back('\0');
        const size_t empty = value.size();
        log.clear();
        for (auto &e : pn->entries) {
            sk_pn_flag_t *f = find_flag(&e, t);
            const bool force = f->flags & F_FORCE;
            if (!force && ((f->flags & F_CONFIRMED) || f->sent_at == now)) continue;
            // Flag 1 marks a reply. The receiver does not answer a marked record merely because it
            // was confirmed before, which keeps two nodes from echoing the same totals back and
            // forth.
            put_record(&value, e.nodeid, force ? 1 : 0, e.p, e.n);
            append_values(&log, e.nodeid, e.p, e.n);
            f->sent_at = now;
            f->flags &= ~F_FORCE;
        }
        if (value.size() == empty) continue;
        sk_field_append(msg, SK_FIELD_CREDIT, value.data(), value.size());
        xlog(XLOG_SKEIN | XLOG_INFO, skein_msg::SEND, static_cast<int>(t), pn->name.c_str(),
             without_tail(log).c_str());
    }
}

void sk_handle_field_credit(skein_t *sk, sk_peer_t *sender, const unsigned char *data, size_t len,
                            std::vector<sk_pending_cb_t> *callbacks) {
    const nodeid_t s = sender->url_info.nodeid;
    // A sender without node id cannot be confirmed or answered.
    if (s == 0) return;
    // The search stops after SK_MAX_NAME + 1 bytes, so a longer name fails like a missing
    // terminator; an empty name is refused too.
    const void *nul = memchr(data, 0, len < SK_MAX_NAME + 1 ? len : SK_MAX_NAME + 1);
    if (nul == nullptr || nul == data) {
        xlog(XLOG_WARNING, skein_msg::BAD_NAME, "sk_handle_field_credit", static_cast<long>(len));
        return;
    }
    std::string name(reinterpret_cast<const char *>(data),
                     static_cast<const unsigned char *>(nul) - data);
    const unsigned char *r = static_cast<const unsigned char *>(nul) + 1;
    size_t left = len - (r - data);
    std::string log;
    std::lock_guard<std::mutex> pg(sk->pn_lock);
    sk_pn_t *pn = find_pn(sk, name, true);
    // A tail shorter than a record is ignored: after a 3 byte name, a field of 60 bytes leaves 56,
    // read as two records with 8 bytes over.
    for (; left >= 24; left -= 24, r += 24) {
        nodeid_t id;
        uint32_t flags;
        double p, n;
        get_record(r, &id, &flags, &p, &n);
        // Node 0 is no node; its base row never travels.
        if (id == 0) continue;
        if (!valid_total(p) || !valid_total(n)) {
            xlog(XLOG_WARNING, skein_msg::BAD_TOTAL, "sk_handle_field_credit", p, n,
                 static_cast<int>(id), name.c_str());
            continue;
        }
        xlog(XLOG_DEBUG2, "%s: got key `%s' nodeid %d p %.4f n %.4f\n", "sk_handle_field_credit",
             name.c_str(), static_cast<int>(id), p, n);
        append_values(&log, id, p, n);
        sk_pn_entry_t *e = find_entry(pn, id, true);
        const int m = merge_values(e, p, n, id != sk->url_info.nodeid);
        sk_pn_flag_t *f = find_flag(e, s);
        // An unmarked record from a sender already confirmed shows that it still lacks our
        // confirmation, for example after a lost reply, so another reply is owed. This has to test
        // the flag before the lines below change it.
        if ((f->flags & F_CONFIRMED) && !(flags & 1)) f->flags |= F_FORCE;
        if (m & M_RAISED) {
            f->flags |= F_FORCE;
            // A raise makes older confirmations worthless for all peers, so the new totals go on
            // to them. The sender's own is set again below, which is why the clearing comes first.
            for (auto &o : e->flags) o.flags &= ~F_CONFIRMED;
        }
        if (!(m & M_LOWER)) f->flags |= F_CONFIRMED;
        log = without_tail(log);
        if (f->flags & F_CONFIRMED) log += " /confirmed";
        if (f->flags & F_FORCE) log += " /force";
        log += ", ";
        // The callback gets the merged totals, which can differ from the record: p raised to 7
        // with n received as 2 but stored as 3 reports 7 and 3.
        if ((m & M_RAISED) && callbacks != nullptr)
            callbacks->push_back(sk_pending_cb_t{name, id, flags, e->p, e->n});
    }
    if (!log.empty())
        xlog(XLOG_SKEIN | XLOG_INFO, skein_msg::MERGE, static_cast<int>(s), name.c_str(),
             without_tail(log).c_str());
}
