// The status queries and the status texts.

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "libsedvault.h"
#include "sedvaultctl.h"

// Each status query prints its key=value line before the library's return code goes to
// print_status, so the line appears even when the query fails.
int cmd_status(const invocation &inv)
{
    boolean_t sup = B_FALSE, en = B_FALSE, lk = B_FALSE;
    int ret = libsedvault_get_authorization_status(inv.args[0], &sup, &en, &lk);
    printf("supported=%d enabled=%d locked=%d\n", flag(sup), flag(en), flag(lk));
    return print_status(ret);
}

int cmd_status_ext(const invocation &inv)
{
    // Zeroed first, so a field the library leaves unset prints as 0.
    drive_auth_status_t st = {};
    st.das_dname = inv.args[0];
    int ret = libsedvault_get_authorization_status_ext(&st);
    printf("type=%d supported=%d enabled=%d locked=%d\n", st.das_type, flag(st.das_sup), flag(st.das_enabled),
           flag(st.das_locked));
    return print_status(ret);
}

int cmd_supported(const invocation &inv)
{
    boolean_t sup = B_FALSE;
    int ret = libsedvault_get_supported_status(inv.args[0], &sup);
    printf("supported=%d\n", flag(sup));
    return print_status(ret);
}

int cmd_text(const invocation &inv)
{
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it.
    errno = 0;
    long code = strtol(inv.args[0], &end, 0);
    // Base 0 takes "0x10" as 16 and "010" as 8. An empty text also ends at '\0', hence its own
    // test; the bounds keep the cast to int exact where long is wider.
    if (*inv.args[0] == '\0' || *end != '\0' || errno != 0 || code < -2147483647L - 1 || code > 2147483647L) {
        fprintf(stderr, "sedvaultctl: not a status code: %s\n", inv.args[0]);
        return 2;
    }
    printf("%s\n", libsedvault_tcg_status_string((int)code));
    return 0;
}

int cmd_initialized(const invocation &)
{
    return print_number(libsedvault_is_authorization_module_initialized());
}
