// md5: the MD5 message digest (RFC 1321) and the keyed hash HMAC-MD5
// (RFC 2104).
//
// Both serve legacy peers and stored data that fix the algorithm (MD5 hex
// digests of user passwords, SMTP CRAM-MD5); they are not a choice for new
// uses. The digest itself is computed by libcrypto; this module keeps the
// incremental start/feed/finish interface callers are written against.
// Callers get the raw 16-byte digest and hex-encode it themselves
// (hex_encode2 in foundation/strutil.h).
#pragma once

#include <cstdint>

struct evp_md_ctx_st;

constexpr int MD5_DIGEST_LEN = 16;

// A context must be started with MD5Init and ended with MD5Final, which
// releases the libcrypto state it holds; a context started and never
// finished leaks that state.
struct MD5_CTX {
    uint32_t i[2];             // number of message bits fed so far, low word first
    unsigned char digest[16];  // the final digest, written by MD5Final
    evp_md_ctx_st *evp;        // running libcrypto digest state; null once finished
};

extern "C" {
void MD5Init(MD5_CTX *ctx);
void MD5Update(MD5_CTX *ctx, const void *bytes, uint32_t len);
// Writes the digest to out (16 bytes, may be null) and to ctx->digest; the
// context keeps its digest but must be started again before further use.
void MD5Final(unsigned char out[16], MD5_CTX *ctx);

// HMAC-MD5 of text keyed with key; a text length of 0 or less is the empty
// text, a key longer than 64 bytes is replaced by its MD5 digest.
void hmac_md5(const void *text, int text_len, const void *key, int key_len, unsigned char out[16]);
}
