// The key file.

#include "libsedvault.h"
#include "sedvaultctl.h"

int cmd_create_keyfile(char **)
{
    return print_number(libsedvault_create_keyfile());
}
