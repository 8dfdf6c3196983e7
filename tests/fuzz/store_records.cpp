// Fuzz target: the record decoders of the local stores, fed from files that
// another process, a crash or a disk may have mangled. The first byte picks
// the record type (queue entry, delivery report, SAT entry, keyword session,
// status record, connector state, keyword-store entries), the rest is the
// value. Beyond the sanitizers it checks that what a decoder accepts packs
// into a record that decodes again, and that packing is then stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "message/qe.h"
#include "message/qsp.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "core/receipt/dlr.h"
#include "store/kwsession.h"
#include "store/kwstore.h"
#include "store/qeinfo.h"
#include "store/qestore.h"
#include "store/sat.h"
#include "store/storage.h"

namespace {

// Runs the rest of the input through one of seven decoders and aborts, which the fuzzer reports as
// a finding, when a round trip fails. The record functions decode, stop at a refusal, pack what
// was accepted, decode the packed bytes again and check the result. Buf and Exact own the memory
// used on the way and free it when their scope ends. How much is compared differs by record, from
// all packed bytes down to one field or a count.
void check(bool ok) {
    if (!ok) abort();
}

// Owns a vbuf_t for one scope. Pass its address and do not copy it, or two destructors would free
// the same pointer. str() goes by the length, so zero bytes inside a record survive.
struct Buf {
    vbuf_t vb;
    Buf() { vbuf_init0(&vb); }
    ~Buf() { vbuf_freeptr(&vb); }
    std::string str() const { return std::string(vb.ptr ? vb.ptr : "", vb.len); }
};

// An exact-sized copy, so a read past the end is caught.
struct Exact {
    char *p;
    int len;
    // malloc(0) may return null, so an empty record still gets a block of one byte; len stays 0.
    Exact(const uint8_t *data, size_t size) : p(static_cast<char *>(malloc(size ? size : 1))) {
        if (size) memcpy(p, data, size);
        len = static_cast<int>(size);
    }
    // Packed bytes are copied out of the string because its terminating zero would hide a read one
    // byte past the end.
    Exact(const std::string &s) : Exact(reinterpret_cast<const uint8_t *>(s.data()), s.size()) {}
    ~Exact() { free(p); }
};

std::string pack_qe(QE *qe) {
    Buf b;
    // Five zero bytes go in front of what storage_pack_qe appends. The length is given because a
    // count up to the first zero would be 0.
    vbuf_append_fast(&b.vb, "\0\0\0\0\0", 5);
    storage_pack_qe(&b.vb, qe);
    return b.str();
}

// The time is a constant, so it does not vary between runs. Only the second decode is checked; the
// packed bytes are not compared.
void queue_entry(const Exact &in) {
    QE *qe = qe_db_unpack_qe(in.p, in.len, 1700000000, nullptr);
    if (!qe) return;
    const std::string once = pack_qe(qe);
    qe_free0(qe);
    Exact again(once);
    QE *back = qe_db_unpack_qe(again.p, again.len, 1700000000, nullptr);
    check(back != nullptr);
    qe_free0(back);
}

std::string pack_dlr(const dlr_t *d) {
    Buf b;
    storage_pack_dlr(&b.vb, d);
    return b.str();
}

void delivery_report(const Exact &in) {
    // The decoder fills an object the caller owns, so d is freed whether or not the record was
    // accepted.
    dlr_t *d = dlr_create();
    if (storage_unpack_dlr(d, in.p, in.len) == 0) {
        const std::string once = pack_dlr(d);
        dlr_t *back = dlr_create();
        Exact again(once);
        check(storage_unpack_dlr(back, again.p, again.len) == 0);
        check(pack_dlr(back) == once);
        dlr_free(back);
    }
    dlr_free(d);
}

void sat_entry(const Exact &in) {
    Buf pool, dest;
    satentry_t *e = storage_unpack_sat(in.p, in.len, &pool.vb, &dest.vb);
    if (!e) return;
    Buf once;
    // Packing takes dest before pool, the reverse of the decoder's order; both have the same type,
    // so the compiler would not notice a swap.
    storage_pack_sat(&once.vb, e, &dest.vb, &pool.vb);
    satentry_free(e);
    Exact again(once.str());
    Buf pool2, dest2;
    satentry_t *back = storage_unpack_sat(again.p, again.len, &pool2.vb, &dest2.vb);
    check(back != nullptr);
    Buf twice;
    storage_pack_sat(&twice.vb, back, &dest2.vb, &pool2.vb);
    check(twice.str() == once.str());
    satentry_free(back);
}

void keyword_session(const Exact &in) {
    kwsession_t *s = storage_unpack_kwsession(in.p, in.len);
    if (!s) return;
    Buf once;
    storage_pack_kwsession(&once.vb, s);
    kwsession_free(s);
    Exact again(once.str());
    kwsession_t *back = storage_unpack_kwsession(again.p, again.len);
    check(back != nullptr);
    Buf twice;
    storage_pack_kwsession(&twice.vb, back);
    check(twice.str() == once.str());
    kwsession_free(back);
}

void status_record(const Exact &in) {
    qeinfo_t *q = qeinfo_create();
    if (storage_unpack_qeinfo(q, in.p, in.len) == 0) {
        Buf once;
        storage_pack_qeinfo(&once.vb, q);
        qeinfo_t *back = qeinfo_create();
        Exact again(once.str());
        check(storage_unpack_qeinfo(back, again.p, again.len) == 0);
        check(back->status == q->status && back->startsecs == q->startsecs);
        qeinfo_free(back);
    }
    qeinfo_free(q);
}

void connector_state(const Exact &in) {
    vbuf_t vb;
    vbuf_init0(&vb);
    vbuf_append2(&vb, in.p, in.len);
    connectorstate_t cs{};
    if (storage_unpack_connectorstate(&vb, &cs) == 0) {
        Buf once;
        storage_pack_connectorstate(&once.vb, &cs);
        connectorstate_t back{};
        check(storage_unpack_connectorstate(&once.vb, &back) == 0 && back.flags == cs.flags);
    }
    vbuf_freeptr(&vb);
}

void keyword_store(const Exact &in) {
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, "k");
    pbuf_t *entries = storage_unpack_kwstore_entries(in.p, in.len, &key);
    if (entries) {
        Buf once;
        // All entries go into one buffer as a single record: three accepted entries must come back
        // as three.
        for (int i = 0; i < entries->used; ++i)
            storage_pack_kwentry(&once.vb, static_cast<kwentry_t *>(pbuf_getat(entries, i)));
        Exact again(once.str());
        pbuf_t *back = storage_unpack_kwstore_entries(again.p, again.len, &key);
        // A null list counts as no entries, so it matches an accepted list that was empty.
        check((back ? back->used : 0) == entries->used);
        pbuf_free(back);
        pbuf_free(entries);
    }
    vbuf_freeptr(&key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qsp_init_options();
    // Decoders log what they refuse; the fuzzer needs no log lines.
    log_setlevels_values(-1, XLOG_CRITICAL, -1, -1, -1, 0, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const Exact in(data + 1, size - 1);
    // Byte 9 gives 9 % 7 = 2, a SAT entry; remainder 6 takes the default. A new record type needs
    // a larger divisor as well as a case.
    switch (data[0] % 7) {
        case 0:
            queue_entry(in);
            break;
        case 1:
            delivery_report(in);
            break;
        case 2:
            sat_entry(in);
            break;
        case 3:
            keyword_session(in);
            break;
        case 4:
            status_record(in);
            break;
        case 5:
            connector_state(in);
            break;
        default:
            keyword_store(in);
            break;
    }
    return 0;
}
