/*
 * Checks that message and address records start with fixed initial values and release exactly what
 * they own. Each test builds a record through its create function, fills it with heap strings and
 * buffers, and releases it again. Destroying a message empties it but keeps the record itself, so
 * a free must still follow; the free_ptr calls release the record and null the caller's pointer.
 */
#include "message/message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "message/address.h"

namespace {

// Numbers that may legitimately be 0, such as a concatenation reference, start at -1, and vp
// starts at INT32_MIN, so that even -1 differs from its initial value.
TEST(Message, CreateGivesTheInitialValues) {
    message_t *m = message_create();
    EXPECT_EQ(m->id, nullptr);
    EXPECT_EQ(m->charcode, 0);
    EXPECT_EQ(m->concatsmsmax, -1);
    EXPECT_EQ(m->concatsmsref, -1);
    EXPECT_EQ(m->concatsmsseq, -1);
    EXPECT_EQ(m->dcs, 0);
    EXPECT_EQ(m->destaddr_npi, -1);
    EXPECT_EQ(m->destaddr_ton, -1);
    EXPECT_EQ(m->destport, -1);
    EXPECT_EQ(m->dlr, 0);
    EXPECT_EQ(m->flags, 0u);
    EXPECT_EQ(m->len, 0);
    EXPECT_EQ(m->messagetype, 0);
    EXPECT_EQ(m->msgclass, 0);
    EXPECT_EQ(m->protocolid, 0);
    EXPECT_EQ(m->sourceaddr_npi, -1);
    EXPECT_EQ(m->sourceaddr_ton, -1);
    EXPECT_EQ(m->sourceport, -1);
    EXPECT_EQ(m->status, QSP_STATUS_NOTSET);
    EXPECT_EQ(m->udhlen, 0);
    EXPECT_EQ(m->vp, INT32_MIN);
    EXPECT_EQ(m->deltime, 0);
    EXPECT_EQ(m->receipt, nullptr);
    EXPECT_EQ(m->itemid, nullptr);
    EXPECT_EQ(m->qe, nullptr);
    EXPECT_EQ(m->pdus, nullptr);
    EXPECT_EQ(m->mmsbody, nullptr);
    for (const vbuf_t *t : {&m->sourceaddr, &m->destaddr, &m->message, &m->udh, &m->keyword,
                            &m->messageid_in, &m->username}) {
        // An empty buffer must read as "" and not as null, so it can be used as a C string
        // unchecked.
        EXPECT_EQ(vbuf_length(t), 0);
        EXPECT_STREQ(vbuf_tostring(t), "");
    }
    EXPECT_EQ(qsp_oh_noptions(&m->oh), 0);
    EXPECT_GE(m->oh.options.allocated, MESSAGE_OPTIONS_ROOM);
    message_free(m);
}

// Everything the record owns is released (AddressSanitizer reports what is
// not), nothing it does not own is touched, and a second release is harmless.
TEST(Message, DestroyReleasesOwnedContentsOnly) {
    message_t *m = message_create();
    m->id = strdup("42");
    m->receipt = strdup("r");
    m->itemid = strdup("i");
    // The list gets free as its element function, so releasing it also releases both strings.
    m->pdus = pbuf_create(4, 0, free);
    pbuf_append(m->pdus, strdup("pdu one"));
    pbuf_append(m->pdus, strdup("pdu two"));
    const std::string big(500, 'x');
    vbuf_append(&m->message, big.c_str());
    vbuf_append(&m->sourceaddr, "+4612345678");
    // The explicit length is needed because the second byte is zero, where a C string would end.
    vbuf_append2(&m->udh, "\x05\x00\x03\x12\x03\x01", 6);
    int not_owned = 7;
    // Both borrowed pointers refer to a stack variable: freeing them would be an invalid free, and
    // writing through them would change the 7.
    m->qe = reinterpret_cast<QE *>(&not_owned);
    m->mmsbody = reinterpret_cast<mimepart_t *>(&not_owned);
    qsp_option_addint(&m->oh, 19, 1);
    EXPECT_EQ(qsp_oh_noptions(&m->oh), 1);
    message_destroy(m);
    EXPECT_EQ(m->id, nullptr);
    EXPECT_EQ(m->pdus, nullptr);
    EXPECT_EQ(m->qe, nullptr);
    EXPECT_EQ(vbuf_length(&m->message), 0);
    EXPECT_EQ(not_owned, 7);
    // This works on the already emptied record, so it relies on the first call having nulled the
    // pointers.
    message_destroy(m);
    message_free_ptr(&m);
    EXPECT_EQ(m, nullptr);
    message_free_ptr(&m);
    message_free_ptr(nullptr);
    message_free(nullptr);
    message_destroy(nullptr);
}

TEST(Address, CreateAndFree) {
    address_t *a = address_create();
    EXPECT_EQ(a->msgtype, -1);
    EXPECT_EQ(a->addrtype, 1);  // phone number
    EXPECT_EQ(a->dlr, -1);
    EXPECT_EQ(vbuf_length(&a->orig), 0);
    EXPECT_EQ(vbuf_length(&a->formatted), 0);
    const std::string big(300, 'a');
    vbuf_append(&a->orig, big.c_str());
    vbuf_append(&a->formatted, (big + "@example.org").c_str());
    // Covers long contents in both buffers; the second call then gets the pointer this one has
    // nulled.
    address_free_ptr(&a);
    EXPECT_EQ(a, nullptr);
    address_free_ptr(&a);
    address_free(nullptr);
}

}  // namespace
