/*
 * The master keys and the key file. Every drive the library owns has a
 * 32-byte PIN derived from a master key and the drive's WWN; the PINs are
 * never stored. The key file "/root/.key" (under the machine root) holds
 * the primary key P, which the drives use, and the secondary key S, the
 * previous primary key or, while a passcode is set, the key the passcode
 * protects (docs/sedvault-files.md describes both forms).
 *
 * While a passcode is set the file holds no P: it holds a PBKDF2 verifier
 * of the passcode, and P = SHA-256(S || passcode) exists only in memory in
 * a call given the right passcode. Reading P from such a file without the
 * passcode fails like any failed key read.
 *
 * Writes are atomic: a temporary file beside the key file, the old file
 * copied to a timestamped backup under /etc/diskencryption first, then a
 * rename; a failure leaves the old file. A temporary that a killed write
 * left behind is removed by the next write. Backups are never removed (one
 * may hold a drive's only key). Only a thread that holds the change lock
 * (tcg_change.h) writes the file; one process-wide mutex is held around
 * every read and write of its content.
 *
 * Only the calls that take drives into ownership (the key file's creation,
 * the enable) make a master key: every other call, finding no key file,
 * fails and writes none, so a controller that must import the key of its
 * drives keeps saying so.
 */
#ifndef TCG_KEYFILE_H
#define TCG_KEYFILE_H

#include <stddef.h>
#include <stdint.h>

#include <plat/boolean.h>

#define TCG_KEY_LEN 32
#define TCG_KEYFILE_MAX 4096
#define TCG_PASSCODE_ITERATIONS 100000u
/* More iterations than this make a file that only serves to stall its reader. */
#define TCG_PASSCODE_ITERATIONS_MAX 10000000u

typedef struct tcg_master_keys {
    uint8_t primary_master_key[TCG_KEY_LEN];
    uint8_t secondary_master_key[TCG_KEY_LEN];
} tcg_master_keys_t;

/* The machine paths of the key file and of its backups ("<prefix>.<ns>"). */
extern const char *const TCG_KEYFILE_PATH;
extern const char *const TCG_KEYFILE_BACKUP_PREFIX;
extern const char *const TCG_DISKENCRYPTION_DIR;

/*
 * The primary key (with the call's passcode, which may be null) and the
 * secondary key: 0, or non-zero (-1 or 1) when the key cannot be read.
 * A missing or empty key file fails the read: no read makes a key.
 */
int tcg_get_master_key(uint8_t out[TCG_KEY_LEN], const uint8_t *passcode, int32_t passcode_len);
int tcg_get_secondary_master_key(uint8_t out[TCG_KEY_LEN]);
/* FALSE without reading when the file is empty; else TRUE when the status was read into *status. */
boolean_t tcg_get_passcode_status(boolean_t *status);
/*
 * TRUE when nothing is at the key file's name or it is a regular file of
 * size 0. Anything else there (a link, a FIFO, a folder) is a key file that
 * cannot be read: every read of it fails, and no write replaces it.
 */
boolean_t tcg_keyfile_empty(void);

/*
 * Writes the key file: status FALSE stores P and S; status TRUE stores the
 * passcode's verifier and S (P must be SHA-256(S || passcode)). 0, or 1
 * with the old file left in place (also without the change lock).
 */
int tcg_update_key_file(boolean_t passcode_status, const uint8_t primary[TCG_KEY_LEN],
                        const uint8_t secondary[TCG_KEY_LEN], const uint8_t *passcode, int32_t passcode_len);
int tcg_write_keyfile(boolean_t passcode_status, const uint8_t primary[TCG_KEY_LEN],
                      const uint8_t secondary[TCG_KEY_LEN], const uint8_t *passcode, int32_t passcode_len);

/*
 * Decodes a key file image (current form); the outputs may be null. A
 * primary key wanted from a passcode image needs the right passcode.
 * 0 or -1.
 */
int tcg_decipher_keyfile(const uint8_t *image, size_t len, boolean_t *passcode_status, uint8_t *primary,
                         uint8_t *secondary, const uint8_t *passcode, int32_t passcode_len);

/* 32 random bytes: 0, or -1 when the generator fails. */
int tcg_get_random_key(uint8_t out[TCG_KEY_LEN]);
/* A drive's PIN: SHA-256 of the scrambled key and the WWN (little-endian). */
void tcg_get_key(const uint8_t key[TCG_KEY_LEN], uint64_t wwn, uint8_t pin[TCG_KEY_LEN]);
/* The scramble of the key's four little-endian words. */
void tcg_simple_obfuscation(const uint8_t key[TCG_KEY_LEN], uint8_t out[TCG_KEY_LEN]);
/* SHA-256(key || passcode). */
void tcg_get_passcode_key(const uint8_t key[TCG_KEY_LEN], const uint8_t *passcode, int32_t len,
                          uint8_t out[TCG_KEY_LEN]);
/* A new key file when none (or an empty one) exists: 0 made, 1 not. */
int tcg_create_master_keyfile(void);
/*
 * The primary key for a call that takes drives into ownership: a new key
 * file is made first when none (or an empty one) exists and no backup
 * shows that an earlier key file existed (drives may use its key). 0, or
 * non-zero when there is no key to use.
 */
int tcg_get_or_make_master_key(uint8_t out[TCG_KEY_LEN]);

/*
 * The keys of one call. An exported call reads them once (P with the
 * call's passcode) before it touches any drive and hands them to its drive
 * threads. While a thread holds a tcg_key_scope, the key readers called
 * without a passcode answer these keys instead of reading the file, so the
 * status queries and family operations of that thread use the call's keys.
 */
typedef struct tcg_call_keys {
    uint8_t primary[TCG_KEY_LEN];
    uint8_t secondary[TCG_KEY_LEN];
    int primary_read;   /* 0 when primary holds P, else the failed read's value */
    int secondary_read; /* 0 when secondary holds S */
} tcg_call_keys_t;

/* Reads P (with the passcode, which may be null) and S; the result of the P read. */
int tcg_read_call_keys(tcg_call_keys_t *keys, const uint8_t *passcode, int32_t passcode_len);
/* Wipes the keys. */
void tcg_wipe_call_keys(tcg_call_keys_t *keys);

/* The keys in force in this thread, or null. */
const tcg_call_keys_t *tcg_scoped_keys(void);

#ifdef __cplusplus
#include <mutex>
/* Held around every read and write of the key file's content. */
extern std::mutex g_libsedvault_mutex;

/* Puts keys in force in this thread for the scope's life (null: none). */
class tcg_key_scope {
public:
    explicit tcg_key_scope(const tcg_call_keys_t *keys);
    ~tcg_key_scope();
    tcg_key_scope(const tcg_key_scope &) = delete;
    tcg_key_scope &operator=(const tcg_key_scope &) = delete;

private:
    const tcg_call_keys_t *saved_;
};
#endif

/*
 * Whether a passcode is the one in force: with passcode status TRUE the
 * verifier decides; with FALSE, whether SHA-256(S || passcode) equals P.
 * FALSE when the file or the verifier cannot be read.
 */
boolean_t tcg_passcode_validate(const uint8_t *passcode, int32_t passcode_len);
/* As tcg_passcode_validate; a valid passcode also leaves the call's keys in keys (one key derivation for both). */
boolean_t tcg_passcode_validate_keys(const uint8_t *passcode, int32_t passcode_len, tcg_call_keys_t *keys);

/*
 * Tests: called before each step of a write ("temp-create", "temp-write",
 * "temp-sync", "backup-create", "backup-write", "backup-sync", "rename",
 * "dir-sync"); a non-zero answer fails that step with it as errno.
 */
typedef int (*tcg_keyfile_step_fn_t)(const char *step);
extern tcg_keyfile_step_fn_t tcg_keyfile_step_hook;

#endif
