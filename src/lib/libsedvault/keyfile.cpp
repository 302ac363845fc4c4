// The key file.
//
// Current form: a packed name-value list with, in order,
//   "tcg-keyfile-header"           string "ENCRYPTION_KEYFILE_V2"
//   "tcg-keyfile-passcode-status"  boolean value
//   FALSE: "tcg-keyfile-primary-key" and "tcg-keyfile-secondary-key" (byte arrays of 32)
//   TRUE:  "tcg-keyfile-passcode-verifier" (byte array of 32: PBKDF2-HMAC-SHA256 of the
//          passcode, salt S), "tcg-keyfile-passcode-iterations" (uint32), then S
// Legacy form: exactly 64 bytes, P then S; the first read that can rewrites it (under the change lock).
//
// Writing: temporaries that an earlier write left behind (killed before
// its rename) are removed; the new image goes to a temporary file beside
// the key file ("/root/.key.tmp.XXXXXX", 0600, synced); the old file, when
// it has content, is copied to a new backup "/etc/diskencryption/.key.<ns>"
// (0600, synced); the temporary file is renamed over the key file and the
// folder synced. The event
// "encrypt.keyfile.changed" follows; an event that cannot be made does not
// undo a write that is in place.
//
// Something else than a regular file at the key file's name (a link, a
// FIFO, a folder) is no missing key file: it cannot be read, so every read
// fails as for an unreadable file, and a write fails too (it could not be
// backed up) and leaves it where it is.

#include "tcg_keyfile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <libnvpair.h>

#include "plat_fileio.h"
#include "plat_root.h"
#include "tcg_change.h"
#include "tcg_debug.h"
#include "tcg_events.h"
#include "tcg_files.h"

const char *const TCG_KEYFILE_PATH = "/root/.key";
const char *const TCG_KEYFILE_BACKUP_PREFIX = "/etc/diskencryption/.key";
const char *const TCG_DISKENCRYPTION_DIR = "/etc/diskencryption";

tcg_keyfile_step_fn_t tcg_keyfile_step_hook = nullptr;

std::mutex g_libsedvault_mutex;

namespace {

const char *const HEADER = "ENCRYPTION_KEYFILE_V2";
const char *const M_HEADER = "tcg-keyfile-header";
const char *const M_STATUS = "tcg-keyfile-passcode-status";
const char *const M_PRIMARY = "tcg-keyfile-primary-key";
const char *const M_SECONDARY = "tcg-keyfile-secondary-key";
const char *const M_VERIFIER = "tcg-keyfile-passcode-verifier";
const char *const M_ITERATIONS = "tcg-keyfile-passcode-iterations";

constexpr size_t LEGACY_SIZE = 2 * TCG_KEY_LEN;

enum class want { primary, secondary };

struct nvlist_holder {
    nvlist_t *nvl = nullptr;
    ~nvlist_holder() { nvlist_free(nvl); }
};

// A step of a write; the test hook may fail it.
bool step(const char *name)
{
    if (tcg_keyfile_step_hook != nullptr) {
        int err = tcg_keyfile_step_hook(name);
        if (err != 0) {
            errno = err;
            return false;
        }
    }
    return true;
}

// Whether the key file's name holds nothing, or a regular file of size 0.
bool missing_or_empty(const std::string &host)
{
    struct stat st;
    return plat::file_status(host, st, false) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0);
}

bool passcode_verifier(const uint8_t *passcode, int32_t len, const uint8_t salt[TCG_KEY_LEN], uint32_t iterations,
                       uint8_t out[TCG_KEY_LEN])
{
    return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(passcode), len, salt, TCG_KEY_LEN, (int)iterations,
                             EVP_sha256(), TCG_KEY_LEN, out) == 1;
}

bool lookup_key(nvlist_t *nvl, const char *name, uint8_t out[TCG_KEY_LEN])
{
    uchar_t *v = nullptr;
    uint_t n = 0;
    if (nvlist_lookup_byte_array(nvl, name, &v, &n) != 0 || n != TCG_KEY_LEN)
        return false;
    if (out != nullptr)
        memcpy(out, v, TCG_KEY_LEN);
    return true;
}

// P of a passcode image: the right passcode gives SHA-256(S || passcode).
bool passcode_primary(nvlist_t *nvl, const uint8_t *passcode, int32_t len, uint8_t out[TCG_KEY_LEN])
{
    uint8_t s[TCG_KEY_LEN], stored[TCG_KEY_LEN], computed[TCG_KEY_LEN];
    uint32_t iterations = 0;
    if (passcode == nullptr || len <= 0 || !lookup_key(nvl, M_SECONDARY, s) || !lookup_key(nvl, M_VERIFIER, stored) ||
        nvlist_lookup_uint32(nvl, M_ITERATIONS, &iterations) != 0 || iterations < TCG_PASSCODE_ITERATIONS ||
        iterations > TCG_PASSCODE_ITERATIONS_MAX)
        return false;
    bool ok = passcode_verifier(passcode, len, s, iterations, computed) &&
              CRYPTO_memcmp(stored, computed, TCG_KEY_LEN) == 0;
    if (ok)
        tcg_get_passcode_key(s, passcode, len, out);
    OPENSSL_cleanse(s, sizeof(s));
    OPENSSL_cleanse(computed, sizeof(computed));
    return ok;
}

int decode(const uint8_t *image, size_t len, boolean_t *status, uint8_t *primary, uint8_t *secondary,
           const uint8_t *passcode, int32_t passcode_len)
{
    nvlist_holder h;
    char *header = nullptr;
    boolean_t st = B_FALSE;
    if (image == nullptr || nvlist_unpack((char *)image, len, &h.nvl, 0) != 0 ||
        nvlist_lookup_string(h.nvl, M_HEADER, &header) != 0 || strcmp(header, HEADER) != 0)
        return -1;
    bool has_status = nvlist_lookup_boolean_value(h.nvl, M_STATUS, &st) == 0;
    if ((status != nullptr || primary != nullptr) && !has_status)
        return -1;
    if (status != nullptr)
        *status = st;
    if (secondary != nullptr && !lookup_key(h.nvl, M_SECONDARY, secondary))
        return -1;
    if (primary != nullptr) {
        // A passcode image of ours holds a verifier; one that still holds P is read as it stands.
        bool verified = st && nvlist_exists(h.nvl, M_VERIFIER);
        if (verified ? !passcode_primary(h.nvl, passcode, passcode_len, primary)
                     : !lookup_key(h.nvl, M_PRIMARY, primary))
            return -1;
    }
    return 0;
}

// The packed image of a write.
bool encode(boolean_t status, const uint8_t *primary, const uint8_t *secondary, const uint8_t *passcode,
            int32_t passcode_len, std::vector<uint8_t> &out)
{
    nvlist_holder h;
    if (nvlist_alloc(&h.nvl, NV_UNIQUE_NAME, 0) != 0 || nvlist_add_string(h.nvl, M_HEADER, HEADER) != 0 ||
        nvlist_add_boolean_value(h.nvl, M_STATUS, status) != 0)
        return false;
    if (status) {
        uint8_t verifier[TCG_KEY_LEN];
        if (passcode == nullptr || passcode_len <= 0 ||
            !passcode_verifier(passcode, passcode_len, secondary, TCG_PASSCODE_ITERATIONS, verifier) ||
            nvlist_add_byte_array(h.nvl, M_VERIFIER, verifier, TCG_KEY_LEN) != 0 ||
            nvlist_add_uint32(h.nvl, M_ITERATIONS, TCG_PASSCODE_ITERATIONS) != 0)
            return false;
    } else if (nvlist_add_byte_array(h.nvl, M_PRIMARY, const_cast<uchar_t *>(primary), TCG_KEY_LEN) != 0) {
        return false;
    }
    if (nvlist_add_byte_array(h.nvl, M_SECONDARY, const_cast<uchar_t *>(secondary), TCG_KEY_LEN) != 0)
        return false;
    char *buf = nullptr;
    size_t len = 0;
    if (nvlist_pack(h.nvl, &buf, &len, NV_ENCODE_NATIVE, 0) != 0)
        return false;
    out.assign(buf, buf + len);
    OPENSSL_cleanse(buf, len);
    free(buf);
    return true;
}

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// A new backup holding the old image: a name of its own, never one that exists.
bool write_backup(const std::vector<uint8_t> &old)
{
    if (!tcg_make_private_dir(plat_path(TCG_DISKENCRYPTION_DIR)) || !step("backup-create"))
        return false;
    int fd = -1;
    std::string name;
    for (int64_t ns = now_ns(), tries = 0; fd < 0 && tries < 1000; ns++, tries++) {
        name = std::string(TCG_KEYFILE_BACKUP_PREFIX) + "." + std::to_string((long long)ns);
        fd = plat::create_new(plat_path(name), 0600);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    bool ok = step("backup-write") && (errno = plat::write_all(fd, old.data(), old.size())) == 0 &&
              step("backup-sync") && fsync(fd) == 0;
    close(fd);
    if (!ok)
        plat::remove_file(plat_path(name));
    else
        tcg_debug_printf("tcg_update_key_file: previous key file kept as %s\n", name.c_str());
    return ok;
}

// The write itself, under the mutex: 0, or 1 with the old file in place.
int replace_key_file(const std::vector<uint8_t> &image)
{
    std::string key = plat_path(TCG_KEYFILE_PATH);
    plat::temporary_file temp;
    if (!tcg_write_temp(key, image.data(), image.size(), temp, step))
        return 1;
    if (!missing_or_empty(key)) {
        // The old file is kept first; one that cannot be read whole is never replaced.
        std::vector<uint8_t> old;
        off_t size = tcg_read_own_file(key, 1u << 20, old);
        bool kept = size >= 0 && (off_t)old.size() == size && (size == 0 || write_backup(old));
        OPENSSL_cleanse(old.data(), old.size());
        if (!kept) {
            tcg_debug_printf("tcg_update_key_file: %s cannot be read whole to be kept: not replaced\n",
                             TCG_KEYFILE_PATH);
            return 1;
        }
    }
    return tcg_commit_temp(temp, key, step) ? 0 : 1;
}

void keyfile_changed_event()
{
    nvlist_t *ev = tcg_event_create("encrypt.keyfile.changed");
    if (ev == nullptr)
        return;
    nvlist_add_string(ev, "keyfile-name", TCG_KEYFILE_PATH);
    tcg_event_post(ev);
}

bool backup_exists()
{
    std::vector<std::string> names;
    if (plat::folder_names(plat_path(TCG_DISKENCRYPTION_DIR), names) != 0)
        return false;
    for (const std::string &name : names)
        if (name.compare(0, 5, ".key.") == 0)
            return true;
    return false;
}

// One key out of the file; 0, -1 or 1. A missing or empty file is a failed
// read: no read makes a master key (the drives may use one from elsewhere).
int read_key(want which, uint8_t out[TCG_KEY_LEN], boolean_t *status, const uint8_t *passcode, int32_t passcode_len)
{
    std::string key = plat_path(TCG_KEYFILE_PATH);
    if (tcg_keyfile_empty()) {
        tcg_debug_printf("read_key: %s is missing or empty\n", TCG_KEYFILE_PATH);
        return -1;
    }
    std::vector<uint8_t> image;
    off_t size;
    int err;
    {
        std::lock_guard<std::mutex> g(g_libsedvault_mutex);
        size = tcg_read_own_file(key, TCG_KEYFILE_MAX, image);
        err = size < 0 ? errno : 0;
    }
    if (size < 0 || image.empty()) {
        tcg_debug_printf("read_key: %s cannot be read (errno %d)\n", TCG_KEYFILE_PATH, err);
        return -1;
    }
    if ((off_t)image.size() < size) {
        OPENSSL_cleanse(image.data(), image.size());
        return 1;
    }
    int ret;
    if (image.size() == LEGACY_SIZE) {
        memcpy(out, image.data() + (which == want::primary ? 0 : TCG_KEY_LEN), TCG_KEY_LEN);
        if (status != nullptr)
            *status = B_FALSE;
        // Rewritten in the current form under the change lock. The read serves either way: while another
        // change holds the lock, or where the rewrite fails (a read-only or full folder), the legacy file
        // stays as it is for a later read to rewrite.
        if (tcg_change_now(
                [&] { return tcg_update_key_file(B_FALSE, image.data(), image.data() + TCG_KEY_LEN, nullptr, 0); },
                0) != 0)
            tcg_debug_printf("read_key: the legacy %s is not rewritten now: read as it stands\n", TCG_KEYFILE_PATH);
        ret = 0;
    } else {
        ret = decode(image.data(), image.size(), status, which == want::primary ? out : nullptr,
                     which == want::secondary ? out : nullptr, passcode, passcode_len);
    }
    OPENSSL_cleanse(image.data(), image.size());
    return ret;
}

} // namespace

boolean_t tcg_keyfile_empty(void)
{
    return missing_or_empty(plat_path(TCG_KEYFILE_PATH)) ? B_TRUE : B_FALSE;
}

int tcg_get_master_key(uint8_t out[TCG_KEY_LEN], const uint8_t *passcode, int32_t passcode_len)
{
    const tcg_call_keys_t *k = tcg_scoped_keys();
    if (k != nullptr && passcode == nullptr) {
        if (k->primary_read == 0)
            memcpy(out, k->primary, TCG_KEY_LEN);
        return k->primary_read;
    }
    return read_key(want::primary, out, nullptr, passcode, passcode_len);
}

int tcg_get_secondary_master_key(uint8_t out[TCG_KEY_LEN])
{
    const tcg_call_keys_t *k = tcg_scoped_keys();
    if (k != nullptr) {
        if (k->secondary_read == 0)
            memcpy(out, k->secondary, TCG_KEY_LEN);
        return k->secondary_read;
    }
    return read_key(want::secondary, out, nullptr, nullptr, 0);
}

boolean_t tcg_get_passcode_status(boolean_t *status)
{
    if (tcg_keyfile_empty())
        return B_FALSE;
    uint8_t s[TCG_KEY_LEN];
    int ret = read_key(want::secondary, s, status, nullptr, 0);
    OPENSSL_cleanse(s, sizeof(s));
    return ret == 0 ? B_TRUE : B_FALSE;
}

int tcg_decipher_keyfile(const uint8_t *image, size_t len, boolean_t *passcode_status, uint8_t *primary,
                         uint8_t *secondary, const uint8_t *passcode, int32_t passcode_len)
{
    return decode(image, len, passcode_status, primary, secondary, passcode, passcode_len);
}

int tcg_update_key_file(boolean_t passcode_status, const uint8_t primary[TCG_KEY_LEN],
                        const uint8_t secondary[TCG_KEY_LEN], const uint8_t *passcode, int32_t passcode_len)
{
    if (!tcg_change_held()) {
        tcg_debug_printf("tcg_update_key_file: the change lock is not held: not written\n");
        return 1;
    }
    std::vector<uint8_t> image;
    if (!encode(passcode_status, primary, secondary, passcode, passcode_len, image))
        return 1;
    int ret;
    {
        std::lock_guard<std::mutex> g(g_libsedvault_mutex);
        ret = replace_key_file(image);
    }
    OPENSSL_cleanse(image.data(), image.size());
    tcg_debug_printf("tcg_update_key_file: ret %d\n", ret);
    if (ret == 0)
        keyfile_changed_event();
    return ret;
}

int tcg_write_keyfile(boolean_t passcode_status, const uint8_t primary[TCG_KEY_LEN],
                      const uint8_t secondary[TCG_KEY_LEN], const uint8_t *passcode, int32_t passcode_len)
{
    return tcg_update_key_file(passcode_status, primary, secondary, passcode, passcode_len);
}

int tcg_create_master_keyfile(void)
{
    if (!tcg_keyfile_empty())
        return 1;
    uint8_t k[TCG_KEY_LEN];
    if (tcg_get_random_key(k) != 0)
        return 1;
    int ret = tcg_update_key_file(B_FALSE, k, k, nullptr, 0);
    OPENSSL_cleanse(k, sizeof(k));
    return ret;
}

int tcg_get_or_make_master_key(uint8_t out[TCG_KEY_LEN])
{
    if (tcg_keyfile_empty()) {
        if (backup_exists()) {
            tcg_debug_printf("tcg_get_or_make_master_key: %s is missing or empty but %s holds backups of an earlier "
                             "key file: no new master key is made\n",
                             TCG_KEYFILE_PATH, TCG_DISKENCRYPTION_DIR);
            return -1;
        }
        if (tcg_create_master_keyfile() != 0)
            return 1;
    }
    return read_key(want::primary, out, nullptr, nullptr, 0);
}
