// Set-up and tear-down of the library, run by the loader (the shared
// object names them as its init and fini functions).

#include "tcg_debug.h"

extern "C" void libsedvault_init(void)
{
    tcg_debug_init();
    tcg_debug_printf("libsedvault_init()\n");
}

extern "C" void libsedvault_fini(void)
{
    tcg_debug_printf("libsedvault_fini()\n");
    tcg_debug_printf_flush();
    tcg_debug_fini();
}
