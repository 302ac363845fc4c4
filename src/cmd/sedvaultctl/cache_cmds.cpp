// The status of every drive, and the status cache file.

#include <cstdio>
#include <cstdlib>

#include "libsedvault.h"
#include "sedvaultctl.h"

// Prints one line per drive from the library's status array, then the drive count, and passes the
// cache file calls' answers to print_number. The exit status is 0 only for a count above zero, so
// an empty list exits 1.
int cmd_status_all(const invocation &)
{
    drive_auth_status_t *all = nullptr;
    int n = libsedvault_get_authorization_status_all(&all);
    for (int i = 0; i < n; i++) {
        const drive_auth_status_t &d = all[i];
        printf("%s type=%d supported=%d enabled=%d locked=%d status=%d\n", d.das_dname, d.das_type, flag(d.das_sup),
               flag(d.das_enabled), flag(d.das_locked), d.das_auth_ret);
        // Each name is its own allocation, so it goes before the array that points to it.
        free(d.das_dname);
    }
    free(all);
    printf("%d\n", n);
    return n > 0 ? 0 : 1;
}

int cmd_cache_exists(const invocation &)
{
    return print_number(libsedvault_cachefile_exists());
}

int cmd_cache_create(const invocation &)
{
    return print_number(libsedvault_create_cachefile());
}

int cmd_cache_refresh(const invocation &)
{
    return print_number(libsedvault_refresh_cachefile());
}
