// Drive PINs and passcode keys.
//
// A drive's PIN: the master key read as four 64-bit words w0..w3 (each 8
// bytes little-endian); output word i is wi rotated right by w(3-i) mod 64;
// the four words written back little-endian; PIN = SHA-256 of those 32
// bytes followed by the WWN as a little-endian 64-bit integer.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "tcg_keyfile.h"

namespace {

uint64_t le64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

void put_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

uint64_t rotr(uint64_t x, unsigned n)
{
    n &= 63;
    return n == 0 ? x : (x >> n) | (x << (64 - n));
}

// SHA-256 over up to two parts into out.
void sha256(const uint8_t *a, size_t an, const uint8_t *b, size_t bn, uint8_t out[TCG_KEY_LEN])
{
    uint8_t buf[TCG_KEY_LEN + 8 + 256];
    if (an + bn <= sizeof(buf)) {
        memcpy(buf, a, an);
        if (bn != 0)
            memcpy(buf + an, b, bn);
        unsigned int n = TCG_KEY_LEN;
        EVP_Digest(buf, an + bn, out, &n, EVP_sha256(), nullptr);
        OPENSSL_cleanse(buf, sizeof(buf));
        return;
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned int n = TCG_KEY_LEN;
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 || EVP_DigestUpdate(ctx, a, an) != 1 ||
        EVP_DigestUpdate(ctx, b, bn) != 1 || EVP_DigestFinal_ex(ctx, out, &n) != 1)
        memset(out, 0, TCG_KEY_LEN); // never a usable key
    EVP_MD_CTX_free(ctx);
}

} // namespace

void tcg_simple_obfuscation(const uint8_t key[TCG_KEY_LEN], uint8_t out[TCG_KEY_LEN])
{
    uint64_t w[4];
    for (int i = 0; i < 4; i++)
        w[i] = le64(key + 8 * i);
    for (int i = 0; i < 4; i++)
        put_le64(out + 8 * i, rotr(w[i], (unsigned)(w[3 - i] % 64)));
}

void tcg_get_key(const uint8_t key[TCG_KEY_LEN], uint64_t wwn, uint8_t pin[TCG_KEY_LEN])
{
    uint8_t scrambled[TCG_KEY_LEN], w[8];
    tcg_simple_obfuscation(key, scrambled);
    put_le64(w, wwn);
    sha256(scrambled, sizeof(scrambled), w, sizeof(w), pin);
    OPENSSL_cleanse(scrambled, sizeof(scrambled));
}

void tcg_get_passcode_key(const uint8_t key[TCG_KEY_LEN], const uint8_t *passcode, int32_t len,
                          uint8_t out[TCG_KEY_LEN])
{
    sha256(key, TCG_KEY_LEN, passcode, passcode != nullptr && len > 0 ? (size_t)len : 0, out);
}

int tcg_get_random_key(uint8_t out[TCG_KEY_LEN])
{
    return RAND_bytes(out, TCG_KEY_LEN) == 1 ? 0 : -1;
}
