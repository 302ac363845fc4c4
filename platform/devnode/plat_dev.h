/*
 * Device nodes of the simulated machine.
 *
 * A device node is an ordinary file under the machine root whose content
 * names the simulated device behind it: the provider that owns the device
 * (the simulated kernel, which routes to the driver that created the node,
 * or a device model such as the simulated drives), the device number and an
 * optional name that the provider interprets. Because nodes are real files,
 * their folders are listed (plat_dev_scandir()) and stat()ed as any, and
 * the host checks a node's permissions when it is opened.
 *
 * plat_open() opens the file itself, then the provider's device with the
 * open mode (read, write, exclusive, 32-bit caller) and the caller's
 * credentials; plat_ioctl() and plat_close() reach the same device, each
 * with the credentials the calling process has at that call, not those of
 * the open.
 * plat_stat() reports a node as a character special file with its device
 * number. plat_dev_scandir() lists a folder of nodes. Paths are the
 * machine's own ("/dev/spd/dimm0"): they resolve under PLATFORM_ROOT, and
 * symbolic links are followed inside the machine root (an absolute link
 * target is a path of the machine, ".." stops at its root).
 *
 * A provider registers itself with plat_dev_register(), usually from a
 * constructor of its own shared library. When a node names a provider that
 * is not registered in this process, the layer loads libplat_<provider>.so
 * from its own folder, so no program needs to link the device models of
 * the nodes it opens. docs/devices.md describes the node files.
 *
 * Every function is safe to call from any thread. A device's ioctls may run
 * in parallel with each other; the provider's close runs once the node's
 * last plat_close() has returned and no ioctl on it is still running.
 */
#ifndef PLAT_DEV_H
#define PLAT_DEV_H

#include <dirent.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Extra flag of plat_open(): the caller is a 32-bit (ILP32) program. */
#define PLAT_O_ILP32 0x40000000

/*
 * Open-mode bits handed to providers (the original platform's values): the
 * open flags and, in the same word, the caller's data model.
 */
#define PLAT_DEV_READ   0x0001
#define PLAT_DEV_WRITE  0x0002
#define PLAT_DEV_NDELAY 0x0004
#define PLAT_DEV_EXCL   0x0400
#define PLAT_DEV_ILP32  0x00100000 /* a 32-bit caller */
#define PLAT_DEV_LP64   0x00200000 /* a 64-bit caller */
#define PLAT_DEV_MODELS 0x00f00000 /* mask of the data-model bits */

/* The credentials of the calling process at the time of the call. */
typedef struct plat_dev_cred {
    uid_t uid;      /* effective user id */
    gid_t gid;      /* effective group id */
    int privileged; /* non-zero for root of the machine: euid 0 in the initial user
                       namespace with CAP_SYS_ADMIN effective */
} plat_dev_cred_t;

/* What a node file says, as a provider's open sees it. */
typedef struct plat_dev_node {
    const char *path;      /* the path as opened */
    const char *real_path; /* the machine path of the node file, links followed */
    const char *provider;  /* provider name */
    uint32_t major;        /* device number */
    uint32_t minor;
    const char *name;      /* the provider's own name for the device; "" when none */
} plat_dev_node_t;

/* A provider of devices: a device model or the simulated kernel. */
typedef struct plat_dev_provider {
    /* The name that node files give, e.g. "kernel" or "drive". */
    const char *name;
    /*
     * Opens the device of a node. mode holds the PLAT_DEV_ open bits and
     * the data model. On success stores the provider's state for this open
     * in *statep and returns 0; otherwise returns an errno value.
     */
    int (*open)(const plat_dev_node_t *node, int mode, const plat_dev_cred_t *cred, void **statep);
    /*
     * One ioctl on an open device, cred those of the plat_ioctl() caller.
     * Returns 0 and stores the call's result value in *rvalp, or returns an
     * errno value.
     */
    int (*ioctl)(void *state, int cmd, intptr_t arg, int mode, const plat_dev_cred_t *cred, int *rvalp);
    /*
     * Closes an open device, cred those of the plat_close() caller; returns
     * 0 or an errno value (the close happens either way).
     */
    int (*close)(void *state, int mode, const plat_dev_cred_t *cred);
} plat_dev_provider_t;

/*
 * Registers a provider. The record must live until the process ends. A
 * second provider of the same name replaces the first for later opens.
 * Returns 0, or -1 with errno EINVAL.
 */
int plat_dev_register(const plat_dev_provider_t *provider);

/*
 * Opens a machine path (open(2) flags, plus PLAT_O_ILP32). A node opens its
 * device; any other regular file or folder opens as a plain file on which
 * every ioctl fails with ENOTTY. The open never waits: a FIFO or another
 * special file at the path fails with ENXIO. Returns a descriptor for
 * plat_ioctl() and plat_close(), or -1 with errno: the host's open errors,
 * ENXIO when the node's provider cannot be found or the path holds a
 * special file, or the provider's open error.
 */
int plat_open(const char *path, int oflag);

/*
 * An ioctl on a descriptor of plat_open(). Returns the device's result
 * value, or -1 with errno (EBADF for a descriptor not opened here, ENOTTY
 * for a plain file, else the device's error).
 */
int plat_ioctl(int fd, int cmd, intptr_t arg);

/* Closes a descriptor of plat_open(). Returns 0, or -1 with errno. */
int plat_close(int fd);

/*
 * stat(2) of a machine path, links followed. A node is reported as a
 * character special file with its permission bits and st_rdev its device
 * number (makedev(major, minor)); anything else as it is. 0, or -1 with errno.
 */
int plat_stat(const char *path, struct stat *st);

/*
 * The writers below reach the folder of a machine path as plat_open() and
 * plat_stat() resolve it (links followed inside the machine root), so they
 * change the node that the readers find, and nothing outside the machine
 * root; the last name of the path is never followed when it is a link.
 */

/*
 * Creates (or rewrites) a node file at a machine path, with the folders
 * above it (made inside the machine root as needed), for a provider's
 * device. name may be NULL. A node that already says the same keeps its
 * file, owner and permissions; otherwise the file is replaced atomically
 * (through the machine-file layer's temporary) and gets mode. A symbolic
 * link at the path is never followed: it is replaced by the node. 0, or
 * -1 with errno.
 */
int plat_dev_mknod(const char *path, const char *provider, uint32_t major, uint32_t minor,
                   const char *name, mode_t mode);

/*
 * Sets the permission bits of the file at a machine path (a node kept from
 * before, say) on its descriptor. 0, or -1 with errno (ELOOP when the path
 * is a link, EISDIR for a folder, EINVAL for anything else that is no
 * regular file).
 */
int plat_dev_chmod(const char *path, mode_t mode);

/*
 * Makes a machine path a symbolic link to target (a relative target, or an
 * absolute one, which the readers take as a path of the machine), with the
 * folders above it, unless it is that link already; whatever else is at
 * the path is replaced atomically. 0, or -1 with errno.
 */
int plat_dev_link(const char *path, const char *target);

/*
 * Reads the node file at a machine path (links followed) into a newly
 * allocated record that plat_dev_node_free() releases; its path is the path
 * given. NULL with errno: the host's errors, or EINVAL when the file is no
 * node.
 */
plat_dev_node_t *plat_dev_node_read(const char *path);
void plat_dev_node_free(plat_dev_node_t *node);

/*
 * Resolves a machine path, following symbolic links inside the machine
 * root, into buf as a machine path. Returns buf, or NULL with errno
 * (ENOENT, ELOOP, ENAMETOOLONG, EINVAL for a relative path).
 */
char *plat_dev_resolve(const char *path, char *buf, size_t buflen);

/*
 * scandir(3) of a folder of nodes at a machine path, reached as
 * plat_open() reaches the nodes in it: its links followed inside the
 * machine root, then opened from the root without following any link, so
 * that nothing outside the machine root is ever listed. A path that does
 * not resolve inside the root (a link to a folder the machine lacks, a
 * link climbing out with "..", a loop) fails: it is never taken for the
 * host's folder of that name. filter (NULL: every entry) and compar (NULL:
 * the folder's own order) as for scandir(3); the entries and the array are
 * the caller's to free(3). The number of entries, or -1 with errno
 * (ENOENT, ELOOP, ENOTDIR, ENAMETOOLONG, ENOMEM; EINVAL for a relative
 * path).
 */
int plat_dev_scandir(const char *path, struct dirent ***namelist, int (*filter)(const struct dirent *),
                     int (*compar)(const struct dirent **, const struct dirent **));

#ifdef __cplusplus
}
#endif

#endif /* PLAT_DEV_H */
