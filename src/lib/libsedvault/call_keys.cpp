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

boolean_t tcg_passcode_validate_keys(const uint8_t *passcode, int32_t passcode_len, tcg_call_keys_t *keys)
{
    memset(keys, 0, sizeof(*keys));
    keys->primary_read = keys->secondary_read = -1;
    boolean_t status = B_FALSE;
    if (passcode == nullptr || passcode_len <= 0 || !tcg_get_passcode_status(&status))
        return B_FALSE;
    // With status TRUE the verifier decides as P is read; with FALSE, SHA-256(S || passcode) must be P.
    if (tcg_read_call_keys(keys, status ? passcode : nullptr, status ? passcode_len : 0) != 0 ||
        keys->secondary_read != 0)
        return B_FALSE;
    if (status)
        return B_TRUE;
    uint8_t derived[TCG_KEY_LEN];
    tcg_get_passcode_key(keys->secondary, passcode, passcode_len, derived);
    bool ok = CRYPTO_memcmp(derived, keys->primary, TCG_KEY_LEN) == 0;
    OPENSSL_cleanse(derived, sizeof(derived));
    return ok ? B_TRUE : B_FALSE;
}

boolean_t tcg_passcode_validate(const uint8_t *passcode, int32_t passcode_len)
{
    tcg_call_keys_t keys;
    boolean_t ok = tcg_passcode_validate_keys(passcode, passcode_len, &keys);
    tcg_wipe_call_keys(&keys);
    return ok;
}
