// The host's errno as the platform's value, once, where a stand-in hands it over.

#include "tcg_errno.h"

#include <cerrno>

#include "plat_errno.h"

int tcg_errno_now(void)
{
    return plat_wire_errno(errno);
}
