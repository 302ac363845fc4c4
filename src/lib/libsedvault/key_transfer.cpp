// Handing the master keys to another controller and taking them from one.
//
// A key image is either the 64 raw bytes P then S (no passcode) or a key
// file image. Before an image is taken it is checked against the drives:
// every owned drive must accept the PIN of one of its two candidate keys.
// Taking an image replaces both keys of the key file, so a listed drive
// that is not reached (its node absent, an open or a discovery that fails)
// makes the image invalid: it may be owned with a key that the image lacks.
// Only a drive whose discovery shows no self-encrypting drive is passed
// over.
// An image whose passcode status is TRUE holds no P: without its passcode
// it is invalid, and a given passcode is first checked against the image's
// own verifier.
// Handing the key out (its baseline moves drives) and taking an image are
// each one tcg_change, from the first key read to the last drive command.

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "drive_ops.h"
#include "plat_root.h"
#include "tcg_change.h"
#include "tcg_debug.h"
#include "tcg_errno.h"
#include "tcg_files.h"

namespace {

constexpr int32_t raw_image_len = 2 * TCG_KEY_LEN;

// The argument of the import check.
typedef struct tcg_passcode_info_s {
    uint8_t tpi_primary_key[TCG_KEY_LEN];
    uint8_t tpi_secondary_key[TCG_KEY_LEN];
    boolean_t tpi_passcode_status;
    boolean_t tpi_valid_secondary_key_all; // TRUE until some drive accepts the first candidate
    const uint8_t *tpi_passcode;
    int32_t tpi_passcode_len;
} tcg_passcode_info_t;

bool present(const uint8_t *passcode, int32_t len)
{
    return passcode != nullptr && len > 0;
}

// The keys of an image: status, P and S. A TRUE image's P needs its passcode. 0 or -1.
int image_keys(const uint8_t *image, int32_t len, const uint8_t *passcode, int32_t passcode_len, boolean_t *status,
               uint8_t p[TCG_KEY_LEN], uint8_t s[TCG_KEY_LEN])
{
    if (image == nullptr || len <= 0 || len > TCG_KEYFILE_MAX)
        return -1;
    if (len == raw_image_len) {
        memcpy(p, image, TCG_KEY_LEN);
        memcpy(s, image + TCG_KEY_LEN, TCG_KEY_LEN);
        *status = B_FALSE;
        return 0;
    }
    if (tcg_decipher_keyfile(image, (size_t)len, status, nullptr, s, nullptr, 0) != 0)
        return -1;
    if (*status && !present(passcode, passcode_len))
        return -1;
    return tcg_decipher_keyfile(image, (size_t)len, status, p, s, *status ? passcode : nullptr,
                                *status ? passcode_len : 0);
}

int authenticate(tcg_drv_data_t *drv, const uint8_t key[TCG_KEY_LEN])
{
    tcg_pin pin(key, drv);
    return drv->odd_funcs->tcg_do_authenticate(drv, pin.bytes);
}

int tcg_do_check_import_key_validity(const char *ctd, tcg_passcode_info_t *tpi)
{
    tcg_drive_ref d;
    int err = d.open(ctd, B_FALSE);
    if (err == SV_ENOTSUP)
        return 0; // no self-encrypting drive
    if (err != 0) {
        tcg_debug_printf("tcg_check_import_key_validity: %s cannot be opened (errno %d) and may hold a key\n", ctd,
                         err);
        return TCGSTATUS_FAIL;
    }
    tcg_drv_data_t *drv = d.drv;
    boolean_t sup = B_FALSE;
    int ret = drv->odd_funcs->tcg_get_supported_status(drv, &sup);
    if (ret != 0 || !sup)
        return ret;
    uint8_t msid[TCG_CREDENTIAL_LEN];
    ret = drv->odd_funcs->tcg_get_msid(drv, msid);
    if (ret == 0)
        ret = drv->odd_funcs->tcg_do_authenticate(drv, msid);
    OPENSSL_cleanse(msid, sizeof(msid));
    if (ret != TCGSTATUS_NOT_AUTHORIZED)
        return ret; // 0: not owned; or the error
    uint8_t a[TCG_KEY_LEN], b[TCG_KEY_LEN];
    if (present(tpi->tpi_passcode, tpi->tpi_passcode_len)) {
        memcpy(b, tpi->tpi_passcode_status ? tpi->tpi_secondary_key : tpi->tpi_primary_key, TCG_KEY_LEN);
        tcg_get_passcode_key(b, tpi->tpi_passcode, tpi->tpi_passcode_len, a);
    } else {
        memcpy(a, tpi->tpi_primary_key, TCG_KEY_LEN);
        memcpy(b, tpi->tpi_secondary_key, TCG_KEY_LEN);
    }
    ret = authenticate(drv, a);
    if (ret == 0)
        tpi->tpi_valid_secondary_key_all = B_FALSE; // every thread that sets it sets this value
    else if (ret == TCGSTATUS_NOT_AUTHORIZED)
        ret = authenticate(drv, b);
    OPENSSL_cleanse(a, sizeof(a));
    OPENSSL_cleanse(b, sizeof(b));
    return ret;
}

ctdname_iter_state_t tcg_check_import_key_validity(char *ctd, void *arg)
{
    int ret = tcg_do_check_import_key_validity(ctd, static_cast<tcg_passcode_info_t *>(arg));
    return ret == 0 ? CTDNAME_ITERATOR_CONTINUE : CTDNAME_ITERATOR_TERMINATE;
}

// Whether a present drive may use a key that this controller lacks: an
// owned drive that answers its status query with 0 or 65 does, and so may
// one that cannot be probed (its open, discovery or status query fails, or
// the peer's reservation holds it). Only a drive whose discovery shows no
// self-encrypting drive, or that answers as not owned, does not.
bool may_use_a_key_from_elsewhere(const char *ctd)
{
    tcg_drive_ref d;
    tcg_drive_status st;
    int err = d.open_keyed(ctd, st);
    if (err == SV_ENOTSUP)
        return false;
    if (err == 0 && (st.ret == 0 || st.ret == TCGSTATUS_KEYFILE_EMPTY))
        return st.owned();
    tcg_debug_printf("check_if_import_required: %s cannot be probed (errno %d, status %d) and may be owned\n", ctd,
                     err, st.ret);
    return true;
}

ctdname_iter_state_t check_if_import_required(char *ctd, void *arg)
{
    if (!may_use_a_key_from_elsewhere(ctd))
        return CTDNAME_ITERATOR_CONTINUE;
    *static_cast<boolean_t *>(arg) = tcg_keyfile_empty(); // every thread that sets it sets this value
    return CTDNAME_ITERATOR_TERMINATE;
}

// The record of an image for the checks; false when the image cannot serve.
bool make_record(const uint8_t *image, int32_t len, const uint8_t *passcode, int32_t passcode_len,
                 tcg_passcode_info_t &tpi)
{
    memset(&tpi, 0, sizeof(tpi));
    if (image_keys(image, len, passcode, passcode_len, &tpi.tpi_passcode_status, tpi.tpi_primary_key,
                   tpi.tpi_secondary_key) != 0)
        return false;
    tpi.tpi_valid_secondary_key_all = B_TRUE;
    tpi.tpi_passcode = passcode;
    tpi.tpi_passcode_len = passcode_len;
    return true;
}

bool bad_name_list(char **names, int count)
{
    return count <= 0 || count > TCG_MAX_DRIVE_LIST || names == nullptr || names[0] == nullptr;
}

// The whole key file into a new buffer: its length, or -1.
int32_t read_key_file(uint8_t **out)
{
    std::vector<uint8_t> image;
    off_t size;
    {
        std::lock_guard<std::mutex> g(g_libsedvault_mutex);
        size = tcg_read_own_file(plat_path(TCG_KEYFILE_PATH), TCG_KEYFILE_MAX, image);
    }
    auto *buf = size > 0 && (off_t)image.size() == size ? static_cast<uint8_t *>(malloc(image.size())) : nullptr;
    if (buf != nullptr)
        memcpy(buf, image.data(), image.size());
    OPENSSL_cleanse(image.data(), image.size());
    if (buf == nullptr)
        return -1;
    *out = buf;
    return (int32_t)size;
}

off_t key_file_size()
{
    return tcg_regular_size(plat_path(TCG_KEYFILE_PATH));
}

} // namespace

extern "C" int libsedvault_get_master_key(const uint8_t *passcode, int32_t passcode_len, uint8_t **image,
                                          int32_t *image_len)
{
    tcg_debug_printf("libsedvault_get_master_key()\n");
    if (image == nullptr)
        return -1;
    *image = nullptr;
    tcg_change change(tcg_change::locks_only); // the baseline moves keys only
    if (!change.held())
        return -1;
    off_t size = key_file_size();
    if (size <= 0 || size > TCG_KEYFILE_MAX)
        return -1;
    boolean_t status = B_FALSE;
    if (!tcg_get_passcode_status(&status))
        return -1;
    if (status && !present(passcode, passcode_len))
        return -1;
    tcg_call_keys_t keys;
    int ret = tcg_read_call_keys(&keys, status ? passcode : nullptr, passcode_len);
    if (ret == 0)
        ret = keys.secondary_read;
    if (ret == 0)
        ret = tcg_baseline_all(&keys);
    if (ret == 0 && status)
        ret = tcg_validate_passcode(passcode, passcode_len, &keys);
    tcg_wipe_call_keys(&keys);
    if (ret != 0)
        return change.done(ret);
    int32_t len = read_key_file(image);
    if (len < 0)
        return change.done(-1);
    if (image_len != nullptr)
        *image_len = len;
    change.done(0); // the image is handed out whether or not the status cache could follow
    return 0;
}

extern "C" boolean_t libsedvault_is_master_key_valid_all(const uint8_t *image, int32_t image_len,
                                                         const uint8_t *passcode, int32_t passcode_len,
                                                         boolean_t accept_without_passcode)
{
    tcg_debug_printf("libsedvault_is_master_key_valid_all()\n");
    tcg_passcode_info_t tpi;
    bool valid = make_record(image, image_len, passcode, passcode_len, tpi) &&
                 tcg_key_change_iterator(tcg_check_import_key_validity, &tpi) == 0 &&
                 (accept_without_passcode || present(passcode, passcode_len) || !tpi.tpi_valid_secondary_key_all);
    OPENSSL_cleanse(&tpi, sizeof(tpi));
    return valid ? B_TRUE : B_FALSE;
}

extern "C" boolean_t libsedvault_is_master_key_valid(char **ctd_names, int count, const uint8_t *image,
                                                     int32_t image_len, const uint8_t *passcode,
                                                     int32_t passcode_len, boolean_t accept_without_passcode)
{
    tcg_debug_printf("libsedvault_is_master_key_valid(%d)\n", count);
    if (bad_name_list(ctd_names, count))
        return B_TRUE;
    tcg_passcode_info_t tpi;
    bool valid = make_record(image, image_len, passcode, passcode_len, tpi);
    for (int i = 0; valid && i < count; i++)
        if (ctd_names[i] != nullptr && is_ctd_disk_name(ctd_names[i]))
            valid = tcg_do_check_import_key_validity(ctd_names[i], &tpi) == 0;
    valid = valid && (accept_without_passcode || present(passcode, passcode_len) || !tpi.tpi_valid_secondary_key_all);
    OPENSSL_cleanse(&tpi, sizeof(tpi));
    return valid ? B_TRUE : B_FALSE;
}

boolean_t tcg_key_import_required(void)
{
    boolean_t required = B_FALSE;
    // Drives that could not be listed, or a drive whose check could not start, may be owned too.
    if (tcg_named_disk_iterator(check_if_import_required, &required) != 0 && !required)
        required = tcg_keyfile_empty();
    return required;
}

extern "C" boolean_t libsedvault_is_key_import_required(void)
{
    tcg_debug_printf("libsedvault_is_key_import_required()\n");
    return tcg_key_import_required();
}

extern "C" int libsedvault_update_master_key(const uint8_t *image, int32_t image_len, const uint8_t *passcode,
                                             int32_t passcode_len, boolean_t accept_without_passcode)
{
    tcg_debug_printf("libsedvault_update_master_key()\n");
    tcg_change change(tcg_change::drives);
    if (!change.held())
        return -1;
    if (!libsedvault_is_master_key_valid_all(image, image_len, passcode, passcode_len, accept_without_passcode))
        return -1;
    tcg_call_keys_t keys = {};
    boolean_t status = B_FALSE;
    int ret = image_keys(image, image_len, passcode, passcode_len, &status, keys.primary, keys.secondary);
    if (ret == 0 && present(passcode, passcode_len)) {
        if (!status)
            memcpy(keys.secondary, keys.primary, TCG_KEY_LEN);
        tcg_get_passcode_key(keys.secondary, passcode, passcode_len, keys.primary);
        status = B_TRUE;
    } else if (ret == 0) {
        status = B_FALSE;
    }
    if (ret == 0)
        ret = tcg_update_key_file(status, keys.primary, keys.secondary, passcode, passcode_len);
    if (ret == 0) {
        // The drives are unlocked with the keys just taken (and the call's passcode).
        tcg_unlock_arg_t arg = {&keys};
        tcg_named_disk_iterator(sedvault_unlock_disk, &arg);
    }
    tcg_wipe_call_keys(&keys);
    return change.done(ret);
}
