// Script descriptions: one JSON file per declared executable in the script
// folder, read at start and on SIGHUP and swapped in whole under
// daemon_mutex.
//
// A request that finds a description takes a hold on it (xecd_script) and
// gives it back when it is done (xecd_release_script); a replaced
// description is freed only when no hold and no execution is left, so a
// reload never frees one in use. The description's "path" is a path of the
// machine: stat, digest and exec resolve it under the machine root, while
// messages and records show it as written.

#include "xecd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <plat_fileio.h>
#include <plat_root.h>

namespace {

// Loads script descriptions, lends them to requests, and checks a script's file and its caller's
// authority. xecd_load_scripts builds a new list through xecd_script_from_file and puts it in
// place of the old one, whose members are freed once their counters reach zero. daemon_mutex
// guards the list and each script_mutex guards that script's counters; where both are needed, in
// xecd_script, daemon_mutex is taken first, and new code must keep that order. validate_script and
// validate_authority lock nothing, so the caller's hold is what keeps the description alive during
// them.
void lock(pthread_mutex_t *m)
{
    int rc = pthread_mutex_lock(m);
    if (rc != 0)
        INFO_MSG(INFO_CRITICAL, "Failed to lock mutex: %s\n", strerror(rc));
}

void unlock(pthread_mutex_t *m)
{
    int rc = pthread_mutex_unlock(m);
    if (rc != 0)
        INFO_MSG(INFO_CRITICAL, "Failed to unlock mutex: %s\n", strerror(rc));
}

// The filter for the folder scan, where nonzero keeps the entry. The length test comes first so
// that the pointer never starts before the name: "a.json" has 6 characters and is compared from
// offset 1, while "a.js" is refused by its length.
int file_has_json_suffix(const struct dirent *entry)
{
    size_t n = strlen(entry->d_name);
    return n >= 5 && strcmp(entry->d_name + n - 5, ".json") == 0;
}

// Argument position n becomes bit n of the mask, so [0, 3] gives 1 + 8 = 9 and an empty array
// gives 0. A repeated position changes nothing. After a failure the mask may be partly filled, and
// the caller drops it.
int redact_args_from_json(const char *file_name, json_t *array, uint32_t *mask)
{
    if (!json_is_array(array)) {
        INFO_MSG(INFO_ERROR, "Invalid redactArguments in %s - array expected\n", file_name);
        return -1;
    }
    *mask = 0;
    size_t i;
    json_t *v;
    json_array_foreach(array, i, v) {
        if (!json_is_integer(v)) {
            INFO_MSG(INFO_ERROR, "Invalid redactArguments[%d] in %s - integer expected\n", (int)i, file_name);
            return -1;
        }
        json_int_t n = json_integer_value(v);
        if (n < 0 || n > 30) {
            INFO_MSG(INFO_ERROR, "Invalid redactArguments[%d] in %s - out of range (0-30)\n", (int)i, file_name);
            return -1;
        }
        *mask |= 1u << n;
    }
    return 0;
}

// The kill steps of the file, default_killsigs for an empty array, or NULL.
contract_killer_desc_t *contract_killer_descs_from_json(const char *file_name, json_t *array)
{
    // The shared default list is returned itself, not a copy; free_contract_killer_descs knows it
    // by its address and leaves it alone.
    if (json_array_size(array) == 0)
        return default_killsigs;
    // tail points at the link that the next step fills, first head and then the next field of the
    // last step, so the list keeps the order of the array.
    contract_killer_desc_t *head = nullptr, **tail = &head;
    size_t i;
    json_t *v;
    json_array_foreach(array, i, v) {
        json_error_t error;
        json_int_t sig = 0, timeout = 0;
        if (json_unpack_ex(v, &error, JSON_STRICT, "{s:I,s:I}", "signal", &sig, "timeout", &timeout) != 0) {
            INFO_MSG(INFO_ERROR, "Malformed script in %s: %s (line %d)", file_name, error.text, error.line);
        } else if (sig < 0 || sig > SIGRTMAX) {
            INFO_MSG(INFO_ERROR, "Invalid signal %lld in %s\n", (long long)sig, file_name);
        } else if (timeout <= 0 || timeout > XECD_MAX_TIMEOUT) {
            INFO_MSG(INFO_ERROR, "Invalid signal timeout %lld in %s\n", (long long)timeout, file_name);
        } else if ((*tail = static_cast<contract_killer_desc_t *>(calloc(1, sizeof(contract_killer_desc_t)))) ==
                   nullptr) {
            INFO_MSG(INFO_ERROR, "Failed to allocate kill desc for %s\n", file_name);
        } else {
            (*tail)->sig = (int)sig;
            (*tail)->timeout = (int)timeout;
            tail = &(*tail)->next;
            continue;
        }
        // Reached from each failed branch, since a good step leaves through continue: one bad step
        // refuses the whole array. The list built so far ends in a null link, even when calloc
        // failed, so it can be freed as it stands.
        free_contract_killer_descs(head);
        return nullptr;
    }
    return head;
}

// The zeroed memory matters: counters start at 0, last_digest_check_time starts at 0, and the text
// pointers are null, so free_xecd_script can take a description that was only partly filled. When
// a later step fails, the earlier ones are undone in reverse order.
xecd_script_t *new_script()
{
    auto *s = static_cast<xecd_script_t *>(calloc(1, sizeof(xecd_script_t)));
    if (s == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate script desc\n");
        return nullptr;
    }
    if (pthread_mutex_init(&s->script_mutex, nullptr) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create script mutex\n");
        free(s);
        return nullptr;
    }
    if (pthread_cond_init(&s->script_cv, nullptr) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create script cv\n");
        pthread_mutex_destroy(&s->script_mutex);
        free(s);
        return nullptr;
    }
    return s;
}

// SHA-256 of one open file, read in blocks of 4096; false when the digest fails.
bool digest_fd(int fd, unsigned char *md, unsigned *md_len)
{
    // A failed allocation makes ok false, which skips every later step, and EVP_MD_CTX_free
    // accepts null, so there is a single way out. The descriptor stays open for the caller to
    // close.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    char buf[4096];
    ssize_t n;
    while (ok && (n = read(fd, buf, sizeof(buf))) > 0)
        ok = EVP_DigestUpdate(ctx, buf, (size_t)n) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, md, md_len) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

} // namespace

extern "C" {

// Linked from the last step back to the first, giving SIGQUIT with 30, SIGTERM with 5 and SIGKILL
// with 5. The steps are static, so they must never reach free().
contract_killer_desc_t *const default_killsigs = [] {
    static contract_killer_desc_t kill = {SIGKILL, 5, nullptr};
    static contract_killer_desc_t term = {SIGTERM, 5, &kill};
    static contract_killer_desc_t quit = {SIGQUIT, 30, &term};
    return &quit;
}();

void free_contract_killer_descs(contract_killer_desc_t *descs)
{
    if (descs == default_killsigs)
        return;
    while (descs != nullptr) {
        contract_killer_desc_t *next = descs->next;
        free(descs);
        descs = next;
    }
}

// Blocks until nobody uses the description. It must already be out of the daemon's list, or
// xecd_script could hand it out again, and the calling thread must not have a hold of its own, or
// the wait would never end.
void free_xecd_script(xecd_script_t *s)
{
    if (s == nullptr)
        return;
    lock(&s->script_mutex);
    // Tested again after every wake-up, because a release broadcasts even when other holds or
    // instances remain.
    while (s->script_instances > 0 || s->script_holds > 0) {
        DEBUG_MSG(XECD_DEBUG_GENERAL, "Waiting for %d instances of %s script to finish...\n",
                  (int)(s->script_instances + s->script_holds), s->script_name);
        pthread_cond_wait(&s->script_cv, &s->script_mutex);
    }
    unlock(&s->script_mutex);
    pthread_cond_destroy(&s->script_cv);
    pthread_mutex_destroy(&s->script_mutex);
    free(s->script_name);
    free(s->script_path);
    free(s->script_digest);
    free(s->script_authority);
    free_contract_killer_descs(s->script_killsigs);
    free(s);
}

// Goes through the list in order, so one script still in use delays the freeing of those after it.
void free_xecd_scripts(xecd_script_t *scripts)
{
    while (scripts != nullptr) {
        xecd_script_t *next = scripts->next;
        free_xecd_script(scripts);
        scripts = next;
    }
}

// The counterpart of free_xecd_scripts for a caller that must not wait: idle descriptions are
// freed, and those in use come back as a list in their old order, to be tried again later. The
// list must already be out of reach of xecd_script, because a hold taken after the idle test would
// make the free wait.
xecd_script_t *free_idle_xecd_scripts(xecd_script_t *scripts)
{
    xecd_script_t *in_use = nullptr, **tail = &in_use;
    while (scripts != nullptr) {
        xecd_script_t *next = scripts->next;
        lock(&scripts->script_mutex);
        bool idle = scripts->script_instances == 0 && scripts->script_holds == 0;
        unlock(&scripts->script_mutex);
        if (idle) {
            free_xecd_script(scripts);
        } else {
            // The old link leads to a description that the next round may free, so it is cut
            // before this one joins the returned list.
            scripts->next = nullptr;
            *tail = scripts;
            tail = &scripts->next;
        }
        scripts = next;
    }
    return in_use;
}

xecd_script_t *xecd_script_from_file(const char *file_name)
{
    // Not a regular file (a FIFO, a device, a folder named like one): the
    // read refuses it at once, so a reload never stalls the main thread.
    std::string text;
    if (plat::read_file(file_name, text) != 0) {
        INFO_MSG(INFO_ERROR, "Unable to open script file %s for reading\n", file_name);
        return nullptr;
    }
    json_error_t error;
    json_t *root = json_loadb(text.data(), text.size(), 0, &error);
    if (root == nullptr) {
        INFO_MSG(INFO_ERROR, "Unable to parse script file %s: %s (line %d)\n", file_name, error.text, error.line);
        return nullptr;
    }
    const char *name, *path, *digest, *authority;
    json_int_t timeout;
    int nonblock, concurrent;
    json_t *redact, *kills;
    // Strict unpacking demands all nine members and refuses any other. The texts and the two
    // arrays are borrowed from root, which is why the texts are copied below and root is released
    // only at the end.
    if (json_unpack_ex(root, &error, JSON_STRICT, "{s:s,s:s,s:s,s:s,s:I,s:b,s:b,s:o,s:o}", "name", &name, "path",
                       &path, "digest", &digest, "authority", &authority, "timeout", &timeout, "isNonBlocking",
                       &nonblock, "allowConcurrentExecution", &concurrent, "redactArguments", &redact,
                       "killSignals", &kills) != 0) {
        INFO_MSG(INFO_ERROR, "Malformed script in %s: %s (line %d)\n", file_name, error.text, error.line);
        json_decref(root);
        return nullptr;
    }
    // Negative timeouts are accepted down to -XECD_MAX_TIMEOUT; zero passes here and is replaced
    // by 5 further down.
    if (timeout > XECD_MAX_TIMEOUT || timeout < -XECD_MAX_TIMEOUT) {
        INFO_MSG(INFO_ERROR, "Malformed script in %s: Timeout %lld out of range (-%d to %d) (line %d)\n", file_name,
                 (long long)timeout, XECD_MAX_TIMEOUT, XECD_MAX_TIMEOUT, error.line);
        json_decref(root);
        return nullptr;
    }
    uint32_t mask = 0;
    xecd_script_t *s = nullptr;
    if (redact_args_from_json(file_name, redact, &mask) == 0) {
        if (timeout == 0) {
            INFO_MSG(INFO_ERROR, "Setting timeout of %s to 5\n", name);
            timeout = 5;
        }
        s = new_script();
    }
    if (s != nullptr) {
        s->script_name = strdup(name);
        s->script_path = strdup(path);
        s->script_digest = strdup(digest);
        s->script_authority = strdup(authority);
        s->script_timeout = (int)timeout;
        s->script_nonblock = nonblock ? B_TRUE : B_FALSE;
        s->script_concurrent = concurrent ? B_TRUE : B_FALSE;
        s->script_redact_argv = mask;
        s->script_killsigs = contract_killer_descs_from_json(file_name, kills);
        // A null script_killsigs means a refused kill step or a failed allocation, so a bad
        // killSignals array rejects the whole file.
        if (s->script_name == nullptr || s->script_path == nullptr || s->script_digest == nullptr ||
            s->script_authority == nullptr || s->script_killsigs == nullptr) {
            INFO_MSG(INFO_ERROR, "Failed to create script desc\n");
            free_xecd_script(s);
            s = nullptr;
        } else {
            DEBUG_MSG(XECD_DEBUG_GENERAL,
                      "Loaded script config for %s (%s) - %s, %s concurrent execution, timeout %ds\n", name, path,
                      nonblock ? "non-blocking" : "blocking", concurrent ? "allows" : "does not alllow",
                      s->script_timeout);
        }
    }
    json_decref(root);
    return s;
}

// The new list is complete before daemon_mutex is taken. A failed scan returns -1 and leaves the
// current list in place, while a file that cannot be used is left out and the others still load.
int xecd_load_scripts(xecd_state_t *x)
{
    struct dirent **entries = nullptr;
    int n = plat::scan_folder(x->scripts_dir, &entries, file_has_json_suffix, alphasort);
    if (n < 0) {
        INFO_MSG(INFO_ERROR, "Unable to scan %s for script configs: %s\n", x->scripts_dir, strerror(errno));
        return -1;
    }
    if (n == 0) {
        free(entries);
        INFO_MSG(INFO_WARN, "No script configs found in %s\n", x->scripts_dir);
        return 0;
    }
    xecd_script_t *head = nullptr, **tail = &head;
    // The scan is sorted by name, which fixes the order of the list: if two files declare the same
    // path, xecd_script finds the one whose name sorts first.
    for (int i = 0; i < n; i++) {
        char file[1024];
        int len = snprintf(file, sizeof(file), "%s/%s", x->scripts_dir, entries[i]->d_name);
        free(entries[i]);
        if (len < 0 || (size_t)len >= sizeof(file))
            continue;
        // A refused file stores null in the open link, so the list stays terminated and the next
        // good file fills the same link.
        if ((*tail = xecd_script_from_file(file)) != nullptr)
            tail = &(*tail)->next;
    }
    free(entries);
    // The lock covers only the exchange of pointers. Freeing the old list can wait for running
    // scripts, and doing that under daemon_mutex would block every lookup meanwhile.
    lock(&x->daemon_mutex);
    xecd_script_t *old = x->xecd_scripts;
    x->xecd_scripts = head;
    unlock(&x->daemon_mutex);
    free_xecd_scripts(old);
    return 0;
}

// Returns null when no description has this path. Otherwise the caller owes exactly one
// xecd_release_script, without which freeing the description would wait forever.
xecd_script_t *xecd_script(xecd_state_t *x, const char *path)
{
    if (path == nullptr)
        return nullptr;
    lock(&x->daemon_mutex);
    xecd_script_t *s = x->xecd_scripts;
    while (s != nullptr && strcmp(s->script_path, path) != 0)
        s = s->next;
    // The hold is counted before daemon_mutex is given up. Otherwise a reload could swap the list
    // in between, see no holds and free the description about to be returned.
    if (s != nullptr) {
        lock(&s->script_mutex);
        s->script_holds++;
        unlock(&s->script_mutex);
    }
    unlock(&x->daemon_mutex);
    return s;
}

// The caller must not touch the description afterwards. The broadcast is sent with the mutex held,
// so a thread waiting in free_xecd_script cannot go on to destroy it before the unlock.
void xecd_release_script(xecd_script_t *s)
{
    if (s == nullptr)
        return;
    lock(&s->script_mutex);
    s->script_holds--;
    pthread_cond_broadcast(&s->script_cv);
    unlock(&s->script_mutex);
}

int xecd_script_digest(const char *path, char *digest_str, size_t digest_strsz)
{
    // SHA-256 gives 32 bytes, each written as two hexadecimal digits, plus the final NUL: 65
    // bytes.
    if (digest_strsz < 2 * 32 + 1)
        return -1;
    int fd = plat::open_regular(path, O_RDONLY);
    if (fd < 0)
        return -1;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned md_len = 0;
    bool ok = digest_fd(fd, md, &md_len);
    close(fd);
    if (!ok)
        return -1;
    // Each call writes two digits and a NUL, and the next pair overwrites that NUL. Byte 1 with
    // value 10 puts "0a" at offsets 2 and 3.
    for (unsigned i = 0; i < md_len; i++)
        snprintf(digest_str + 2 * i, 3, "%02x", md[i]);
    return 0;
}

// The cheap tests come first, and the digest is computed only when the file's change time differs
// from the remembered one. File access uses the path under the machine root, while messages keep
// the declared path.
int validate_script(xecd_script_t *s, xecd_error_t **errors)
{
    DEBUG_MSG(XECD_DEBUG_GENERAL, "Validating script %s...\n", s->script_name);
    std::string file = plat_path(s->script_path);
    struct stat st;
    if (int err = plat::file_status(file, st); err != 0) {
        set_err(INFO_ERROR, errors, EIO, nullptr, "Unable to stat executable '%s' for '%s': %s", s->script_path,
                s->script_name, strerror(err));
        return -1;
    }
    DEBUG_MSG(XECD_DEBUG_GENERAL, "...script %s exists\n", s->script_name);
    if ((st.st_mode & S_IXUSR) == 0) {
        set_err(INFO_ERROR, errors, EIO, nullptr, "'%s' for '%s' is not executable", s->script_path, s->script_name);
        return -1;
    }
    DEBUG_MSG(XECD_DEBUG_GENERAL, "...script %s is executable\n", s->script_name);
    if (s->script_digest[0] == '\0') {
        DEBUG_MSG(XECD_DEBUG_GENERAL, "...skip digest check for %s\n", s->script_name);
        return 0;
    }
    // Despite its name, this holds the file's ctime as of the last matching digest, not the time
    // of a check. Relaxed access is enough because no other data depends on it; a thread that sees
    // an old value only computes the digest once more.
    time_t changed = __atomic_load_n(&s->last_digest_check_time, __ATOMIC_RELAXED);
    if (st.st_ctime == changed) {
        DEBUG_MSG(XECD_DEBUG_GENERAL, "...no changes in %s since last check\n", s->script_name);
        return 0;
    }
    char digest[65];
    if (xecd_script_digest(file.c_str(), digest, sizeof(digest)) != 0) {
        set_err(INFO_ERROR, errors, EIO, nullptr, "Unable to compute the digest for '%s'", s->script_path);
        return -1;
    }
    if (strcmp(digest, s->script_digest) != 0) {
        set_err(INFO_ERROR, errors, EINVAL, nullptr, "Script digest mismatch for '%s'", s->script_path);
        return -1;
    }
    // Stored only after a match, so a script that failed is hashed again on the next request.
    __atomic_store_n(&s->last_digest_check_time, st.st_ctime, __ATOMIC_RELAXED);
    DEBUG_MSG(XECD_DEBUG_GENERAL, "...script %s matches digest\n", s->script_name);
    return 0;
}

int validate_authority(xecd_script_t *s, const char *authority, xecd_error_t **errors)
{
    // Both texts are hashed and the digests compared in constant time, so
    // the comparison shows neither where they differ nor the length.
    unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
    unsigned la = 0, lb = 0;
    const char *given = authority != nullptr ? authority : "";
    // A missing authority or a failed hash counts as unequal, and both end in the same EPERM error
    // as a wrong text.
    bool equal = authority != nullptr &&
                 EVP_Digest(given, strlen(given), a, &la, EVP_sha256(), nullptr) == 1 &&
                 EVP_Digest(s->script_authority, strlen(s->script_authority), b, &lb, EVP_sha256(), nullptr) == 1 &&
                 la == lb && CRYPTO_memcmp(a, b, la) == 0;
    if (equal)
        return 0;
    set_err(INFO_ERROR, errors, EPERM, nullptr, "No authority to run script '%s'", s->script_path);
    return -1;
}

} // extern "C"
