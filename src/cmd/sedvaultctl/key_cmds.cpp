// The key file, key changes, passcodes and the key image.

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libsedvault.h"
#include "plat_fileio.h"
#include "sedvaultctl.h"

namespace {

// Runs the key file, passcode and key image commands. A passcode line is held in a secret, which
// passes its bytes and length to the library and wipes them on return. Import and validity checks
// first load the image through read_image, capped at 1048576 bytes, and wipe it after the library
// call; export goes the other way, from a library buffer to a newly created file.
constexpr off_t max_image = 1 << 20;

// A passcode line, wiped when its holder goes.
struct secret {
    std::string text;
    explicit secret(std::string s) : text(std::move(s)) {}
    // A plain memset on memory about to be released may be optimized away; OPENSSL_cleanse is not.
    ~secret() { OPENSSL_cleanse(text.data(), text.size()); }
    // Null for an empty passcode, which then goes to the library with a length of 0.
    const uint8_t *bytes() const { return bytes_of(text); }
    int32_t len() const { return (int32_t)text.size(); }
};

// A key image file read whole (straight into out: it holds keys); false
// with a message on standard error. Only a regular file is read: a FIFO or
// a device named there fails at once ("not a regular file").
bool read_image(const char *path, std::vector<uint8_t> &out)
{
    int fd = plat::open_regular(path, O_RDONLY);
    off_t size = 0;
    // errno is saved here, before close can change it. A failed open skips the read, so err
    // carries either failure.
    int err = fd < 0 ? errno : plat::read_sized(fd, out, max_image, size);
    if (fd >= 0)
        close(fd);
    if (err != 0) {
        std::string why = fd < 0 ? plat::read_error_text(err) : "cannot be read";
        fprintf(stderr, "sedvaultctl: %s: %s\n", path, why.c_str());
        return false;
    }
    return true;
}

} // namespace

int cmd_create_keyfile(const invocation &)
{
    return print_number(libsedvault_create_keyfile());
}

int cmd_change_keys(const invocation &)
{
    return print_status(libsedvault_change_authorization_keys());
}

int cmd_passcode_status(const invocation &)
{
    return print_bool(libsedvault_get_passcode_status());
}

int cmd_passcode_enable(const invocation &inv)
{
    // The command table only permits -p and can't demand it, so the check is here. Without it an
    // empty passcode would reach the library as null.
    if (!inv.p) {
        fprintf(stderr, "Usage: sedvaultctl passcode-enable -p\n");
        return 2;
    }
    secret pc(passcode_of(inv));
    return print_status(libsedvault_enable_passcode(pc.bytes(), pc.len()));
}

int cmd_passcode_disable(const invocation &inv)
{
    secret pc(passcode_of(inv));
    return print_status(libsedvault_disable_passcode(pc.bytes(), pc.len(), inv.f ? B_TRUE : B_FALSE));
}

int cmd_passcode_change(const invocation &)
{
    // Two separate statements fix the order: the first line is the old passcode, the second the
    // new one. A blank line still counts as a line, so only end of input triggers the usage exit
    // below.
    std::optional<std::string> old_line = read_secret_line();
    std::optional<std::string> new_line = read_secret_line();
    if (!old_line || !new_line) {
        fprintf(stderr, "sedvaultctl: passcode-change: the old and the new passcode lines are needed\n");
        return 2;
    }
    secret old_pc(*old_line), new_pc(*new_line);
    return print_status(libsedvault_change_passcode(old_pc.bytes(), old_pc.len(), new_pc.bytes(), new_pc.len()));
}

int cmd_export_key(const invocation &inv)
{
    secret pc(passcode_of(inv));
    uint8_t *image = nullptr;
    int32_t len = 0;
    // The library allocates the image, and this function must wipe and free it on every path.
    int ret = libsedvault_get_master_key(pc.bytes(), pc.len(), &image, &len);
    if (ret == 0) {
        // A new file only: anything already there (a file, a link, a FIFO) fails with EEXIST.
        int fd = plat::create_new(inv.args[0], 0600);
        // The steps stop at the first failure with errno telling why: create_new and fsync set it,
        // and write_all's returned code is stored in it. The fsync makes success mean that the key
        // has been flushed to the file.
        bool ok = fd >= 0 && (errno = plat::write_all(fd, image, (size_t)len)) == 0 && fsync(fd) == 0;
        // Printed before close and remove_file, since either could overwrite errno.
        if (!ok)
            fprintf(stderr, "sedvaultctl: %s: %s\n", inv.args[0], strerror(errno));
        if (fd >= 0)
            close(fd);
        // Removes a partly written key, but only when this call created the file. If create_new
        // failed because the name was taken, fd is negative and the existing file stays.
        if (!ok && fd >= 0)
            plat::remove_file(inv.args[0]);
        ret = ok ? 0 : 1;
    }
    if (image != nullptr)
        OPENSSL_cleanse(image, (size_t)len);
    free(image);
    return print_status(ret);
}

int cmd_import_key(const invocation &inv)
{
    secret pc(passcode_of(inv));
    std::vector<uint8_t> image;
    if (!read_image(inv.args[0], image))
        return print_number(-1);
    int ret = libsedvault_update_master_key(image.data(), (int32_t)image.size(), pc.bytes(), pc.len(),
                                            inv.a ? B_TRUE : B_FALSE);
    // The vector frees its memory without clearing it, so the key bytes are wiped first, whatever
    // the result.
    OPENSSL_cleanse(image.data(), image.size());
    return print_number(ret);
}

int cmd_key_valid(const invocation &inv)
{
    secret pc(passcode_of(inv));
    std::vector<uint8_t> image;
    // An unreadable image answers "false" with exit status 1, the same as an invalid one; only the
    // message on standard error tells them apart.
    if (!read_image(inv.args[0], image))
        return print_bool(0);
    boolean_t accept = inv.a ? B_TRUE : B_FALSE;
    // args[0] is the image, so the drives start one further on: "key-valid img d1 d2" has nargs 3
    // and passes two drives. With no drive named, the check covers all of them.
    boolean_t valid = inv.nargs > 1 ? libsedvault_is_master_key_valid(inv.args + 1, inv.nargs - 1, image.data(),
                                                                      (int32_t)image.size(), pc.bytes(), pc.len(),
                                                                      accept)
                                    : libsedvault_is_master_key_valid_all(image.data(), (int32_t)image.size(),
                                                                          pc.bytes(), pc.len(), accept);
    OPENSSL_cleanse(image.data(), image.size());
    return print_bool(valid);
}

int cmd_import_required(const invocation &)
{
    return print_bool(libsedvault_is_key_import_required());
}
