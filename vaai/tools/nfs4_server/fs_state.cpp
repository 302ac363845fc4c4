/*
 * The served tree and the server's tables. Every name is resolved with
 * openat2 beneath the root's descriptor, without following any symbolic
 * link, so nothing outside the served directory is ever reached. A handle
 * names a path by its index in a table that only grows.
 */
#include "server.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// These eight bytes, the zero included, open each handle that handle_of makes. Changing them turns
// handles that clients still hold into bad ones.
const char handle_prefix[8] = {'n', 'f', 's', '4', 's', 'r', 'v', 0};

} // namespace

int open_beneath(int rootfd, const std::string &path, int flags, unsigned mode)
{
    struct open_how how = {};
    how.flags = (uint64_t)flags | O_CLOEXEC;
    // openat2 refuses a nonzero mode with EINVAL unless a file may be created.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const char *p = path.empty() ? "." : path.c_str();
    long fd;
    // A beneath-the-root lookup can fail with EAGAIN when a rename or mount races with it, so it
    // is simply tried again.
    do {
        fd = syscall(SYS_openat2, rootfd, p, &how, sizeof how);
    } while (fd < 0 && errno == EAGAIN);
    return (int)fd;
}

fs_state::fs_state(int rootfd) : rootfd_(rootfd)
{
    // Index 0 is the root, named by the empty path; PUTROOTFH sets the current handle to 0 and
    // relies on this.
    paths_.push_back("");
    ids_[""] = 0;
    // The start time, lowest byte first, serves as write verifier, so that a client can tell a
    // restart from a changed value.
    uint64_t boot = (uint64_t)time(nullptr);
    for (int i = 0; i < 8; i++)
        write_verifier[i] = (char)(boot >> (8 * i));
}

uint64_t fs_state::id_of(const std::string &path)
{
    std::lock_guard<std::mutex> g(handles_mu_);
    auto it = ids_.find(path);
    if (it != ids_.end())
        return it->second;
    // The push comes first, so size() - 1 is the new index.
    paths_.push_back(path);
    return ids_[path] = paths_.size() - 1;
}

std::string fs_state::handle_of(const std::string &path)
{
    uint64_t id = id_of(path);
    std::string fh(handle_prefix, sizeof handle_prefix);
    // The index follows highest byte first: 258 ends the handle in 01 02.
    for (int i = 7; i >= 0; i--)
        fh.push_back((char)(id >> (8 * i)));
    return fh;
}

std::string fs_state::path_by_id(uint64_t id)
{
    std::lock_guard<std::mutex> g(handles_mu_);
    return id < paths_.size() ? paths_[id] : std::string();
}

uint32_t fs_state::path_of(const std::string &fh, std::string *path)
{
    if (fh.size() != 16 || fh.compare(0, 8, std::string(handle_prefix, 8)) != 0)
        return 10001;   /* NFS4ERR_BADHANDLE */
    uint64_t id = 0;
    for (int i = 8; i < 16; i++)
        id = id << 8 | (uint8_t)fh[i];
    std::lock_guard<std::mutex> g(handles_mu_);
    // An index this table has not reached, as after a restart, is stale and not malformed.
    if (id >= paths_.size())
        return 70;   /* NFS4ERR_STALE */
    *path = paths_[id];
    return 0;
}

void trace_log::write(json_t *line)
{
    char *text = json_dumps(line, JSON_COMPACT | JSON_PRESERVE_ORDER);
    std::lock_guard<std::mutex> g(mu_);
    if (text != nullptr && f_ != nullptr) {
        fprintf(f_, "%s\n", text);
        fflush(f_);
    }
    free(text);
}

int64_t server_copy(int src_fd, int dst_fd, uint64_t src_off, uint64_t dst_off, uint64_t count,
                    uint32_t stable)
{
    loff_t in = (loff_t)src_off, out = (loff_t)dst_off;
    uint64_t done = 0;
    while (done < count) {
        // At most 1 GiB is asked for at a time: 2.5 GiB goes as 1, 1 and 0.5.
        size_t want = count - done > (1u << 30) ? (1u << 30) : (size_t)(count - done);
        ssize_t n = copy_file_range(src_fd, &in, dst_fd, &out, want, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        // Zero means the source ended early; the shorter count is returned.
        if (n == 0)
            break;
        done += (uint64_t)n;
    }
    if (stable != 0 && done > 0 && fdatasync(dst_fd) != 0)
        return -errno;
    return (int64_t)done;
}
