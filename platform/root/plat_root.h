/*
 * The machine root. The environment variable PLATFORM_ROOT names the root
 * directory of the simulated machine; unset or empty, it is "/". Every fixed
 * path of the system (configuration, pid, log, snapshot, device and machine
 * description paths) goes through plat_path() so that a test or the demo
 * never touches the host's /etc, /var or /dev. Paths given on a command line
 * are used as they are and do not go through here.
 */
#ifndef PLAT_ROOT_H
#define PLAT_ROOT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The absolute machine root without a trailing slash ("" for "/"). Resolved
 * by the first call that finds PLATFORM_ROOT set and fixed from then on, so
 * a later chdir (as when a daemon detaches) does not change it; call it
 * before changing directory. While the variable is unset or empty the root
 * is "/" and each call looks again, so a program that names its machine in
 * main gets it although its libraries' load-time code asked before.
 */
const char *plat_root(void);

/*
 * Resolves an absolute platform path under the machine root into buf.
 * Returns buf, or NULL with errno ENAMETOOLONG when it does not fit or EINVAL
 * when path is not absolute.
 */
char *plat_path(const char *path, char *buf, size_t buflen);

/* As plat_path, into newly allocated storage the caller frees; NULL on failure. */
char *plat_path_dup(const char *path);

/* The path of a machine-description file: <root>/platform/<name>.json. */
char *plat_machine_file(const char *name, char *buf, size_t buflen);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

/* C++ form of plat_path for callers inside a component. */
std::string plat_path(std::string_view path);
/* C++ form of plat_machine_file: <root>/platform/<name>.json. */
std::string plat_machine_file(std::string_view name);
#endif

#endif /* PLAT_ROOT_H */
