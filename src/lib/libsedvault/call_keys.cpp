// The keys of one call, put in force per thread, and the passcode check.
//
// An exported call reads P (with its passcode) and S once, before it
// touches a drive; its drive threads each hold a scope over that one copy,
// so every status query and operation they run uses the call's keys and
// none reads the key file again. The copy is wiped when the call ends.

#include <openssl/crypto.h>

#include <cstring>

#include "tcg_keyfile.h"

namespace {

thread_local const tcg_call_keys_t *scoped = nullptr;

} // namespace

const tcg_call_keys_t *tcg_scoped_keys(void)
{
    return scoped;
}

tcg_key_scope::tcg_key_scope(const tcg_call_keys_t *keys) : saved_(scoped)
{
    scoped = keys;
}

tcg_key_scope::~tcg_key_scope()
{
    scoped = saved_;
}

int tcg_read_call_keys(tcg_call_keys_t *keys, const uint8_t *passcode, int32_t passcode_len)
{
    tcg_key_scope none(nullptr); // from the file, not from an enclosing call
    memset(keys, 0, sizeof(*keys));
    keys->primary_read = tcg_get_master_key(keys->primary, passcode, passcode_len);
    keys->secondary_read = tcg_get_secondary_master_key(keys->secondary);
    return keys->primary_read;
}

void tcg_wipe_call_keys(tcg_call_keys_t *keys)
{
    OPENSSL_cleanse(keys, sizeof(*keys));
}

boolean_t tcg_passcode_validate(const uint8_t *passcode, int32_t passcode_len)
{
    boolean_t status = B_FALSE;
    if (passcode == nullptr || passcode_len <= 0 || !tcg_get_passcode_status(&status))
        return B_FALSE;
    tcg_key_scope none(nullptr);
    uint8_t p[TCG_KEY_LEN], s[TCG_KEY_LEN], derived[TCG_KEY_LEN];
    bool ok;
    if (status) {
        ok = tcg_get_master_key(p, passcode, passcode_len) == 0; // the verifier decides
    } else {
        ok = tcg_get_master_key(p, nullptr, 0) == 0 && tcg_get_secondary_master_key(s) == 0;
        if (ok) {
            tcg_get_passcode_key(s, passcode, passcode_len, derived);
            ok = CRYPTO_memcmp(derived, p, TCG_KEY_LEN) == 0;
        }
    }
    OPENSSL_cleanse(p, sizeof(p));
    OPENSSL_cleanse(s, sizeof(s));
    OPENSSL_cleanse(derived, sizeof(derived));
    return ok ? B_TRUE : B_FALSE;
}
