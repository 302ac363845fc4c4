// dlpi_parselink: the instance is the run of decimal digits that ends the
// name, the provider everything before it.

#include "libdlpi.h"

#include <cctype>
#include <cstdint>
#include <cstring>

extern "C" int dlpi_parselink(const char *linkname, char *provider, uint_t *ppa)
{
    if (linkname == nullptr || provider == nullptr || ppa == nullptr)
        return DLPI_EINVAL;
    size_t len = strnlen(linkname, DLPI_LINKNAME_MAX);
    if (len == 0 || len >= DLPI_LINKNAME_MAX)
        return DLPI_EBADLINK;
    size_t digits = len;
    while (digits > 0 && isdigit((unsigned char)linkname[digits - 1]))
        digits--;
    // A provider name begins with a letter and holds letters, digits, '_' and '.'.
    if (digits == 0 || digits == len || !isalpha((unsigned char)linkname[0]))
        return DLPI_EBADLINK;
    for (size_t i = 0; i < digits; i++) {
        unsigned char c = (unsigned char)linkname[i];
        if (!isalnum(c) && c != '_' && c != '.')
            return DLPI_EBADLINK;
    }
    if (linkname[digits] == '0' && len - digits > 1)
        return DLPI_EBADLINK;
    uint64_t n = 0;
    for (size_t i = digits; i < len; i++) {
        n = n * 10 + (uint64_t)(linkname[i] - '0');
        if (n > UINT32_MAX)
            return DLPI_EBADLINK;
    }
    std::memcpy(provider, linkname, digits);
    provider[digits] = '\0';
    *ppa = (uint_t)n;
    return DLPI_SUCCESS;
}
