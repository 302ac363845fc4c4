// The status queries and the status texts.

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "libsedvault.h"
#include "sedvaultctl.h"

int cmd_status(char **args)
{
    boolean_t sup = B_FALSE, en = B_FALSE, lk = B_FALSE;
    int ret = libsedvault_get_authorization_status(args[0], &sup, &en, &lk);
    printf("supported=%d enabled=%d locked=%d\n", flag(sup), flag(en), flag(lk));
    return print_status(ret);
}

int cmd_status_ext(char **args)
{
    drive_auth_status_t st = {};
    st.das_dname = args[0];
    int ret = libsedvault_get_authorization_status_ext(&st);
    printf("type=%d supported=%d enabled=%d locked=%d\n", st.das_type, flag(st.das_sup), flag(st.das_enabled),
           flag(st.das_locked));
    return print_status(ret);
}

int cmd_supported(char **args)
{
    boolean_t sup = B_FALSE;
    int ret = libsedvault_get_supported_status(args[0], &sup);
    printf("supported=%d\n", flag(sup));
    return print_status(ret);
}

int cmd_text(char **args)
{
    char *end = nullptr;
    errno = 0;
    long code = strtol(args[0], &end, 0);
    if (*args[0] == '\0' || *end != '\0' || errno != 0 || code < -2147483647L - 1 || code > 2147483647L) {
        fprintf(stderr, "sedvaultctl: not a status code: %s\n", args[0]);
        return 2;
    }
    printf("%s\n", libsedvault_tcg_status_string((int)code));
    return 0;
}

int cmd_initialized(char **)
{
    return print_number(libsedvault_is_authorization_module_initialized());
}
