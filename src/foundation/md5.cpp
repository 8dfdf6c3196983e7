// md5: MD5 and HMAC-MD5 on top of libcrypto.

#include "foundation/md5.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"

namespace {

// Fetched once: an implicit fetch on every EVP_DigestInit_ex costs a
// provider lookup per digest.
const EVP_MD *md5_md() {
    static const EVP_MD *md = [] {
        EVP_MD *fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return fetched ? static_cast<const EVP_MD *>(fetched) : EVP_md5();
    }();
    return md;
}

// libcrypto refuses MD5 only when misconfigured (e.g. a FIPS-only provider
// set); the digest must then not be mistaken for a real one, and password
// checks built on it must fail, so the process stops.
[[noreturn]] void md5_unavailable(const char *func) {
    xlog(XLOG_FATAL, "%s: MD5 is not available from libcrypto\n", func);
    abort();
}

}  // namespace

void MD5Init(MD5_CTX *ctx) {
    if (!ctx) return;
    memset(ctx->i, 0, sizeof ctx->i);
    memset(ctx->digest, 0, sizeof ctx->digest);
    ctx->evp = EVP_MD_CTX_new();
    if (!ctx->evp || EVP_DigestInit_ex(ctx->evp, md5_md(), nullptr) != 1) md5_unavailable(__func__);
}

void MD5Update(MD5_CTX *ctx, const void *bytes, uint32_t len) {
    if (!ctx || !ctx->evp || len == 0 || !bytes) return;
    uint64_t bits = (static_cast<uint64_t>(ctx->i[1]) << 32 | ctx->i[0]) + uint64_t{len} * 8;
    ctx->i[0] = static_cast<uint32_t>(bits);
    ctx->i[1] = static_cast<uint32_t>(bits >> 32);
    if (EVP_DigestUpdate(ctx->evp, bytes, len) != 1) md5_unavailable(__func__);
}

void MD5Final(unsigned char out[16], MD5_CTX *ctx) {
    if (!ctx) return;
    if (ctx->evp) {
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(ctx->evp, ctx->digest, &n) != 1 || n != MD5_DIGEST_LEN)
            md5_unavailable(__func__);
        EVP_MD_CTX_free(ctx->evp);
        ctx->evp = nullptr;
    }
    if (out) memcpy(out, ctx->digest, MD5_DIGEST_LEN);
}

void hmac_md5(const void *text, int text_len, const void *key, int key_len, unsigned char out[16]) {
    static const unsigned char empty[1] = {0};
    if (!out) return;
    if (!text || text_len < 0) text_len = 0;
    if (!key || key_len < 0) key_len = 0;
    // libcrypto reads a null key as "keep the previous one"; an empty key
    // must be an empty key.
    const void *k = key_len > 0 ? key : empty;
    const unsigned char *t = text_len > 0 ? static_cast<const unsigned char *>(text) : empty;
    unsigned int n = 0;
    if (!HMAC(md5_md(), k, key_len, t, static_cast<size_t>(text_len), out, &n) ||
        n != MD5_DIGEST_LEN)
        md5_unavailable(__func__);
}
