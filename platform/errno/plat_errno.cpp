// Translation between host errno values and the values the wire carries.
// Only the codes whose numbers differ between the host and the original
// platform are listed; the first 34 codes are the same on both.

#include "plat_errno.h"

#include <cerrno>
#include <iterator>

namespace {

struct errno_pair {
    int host;
    int wire;
};

constexpr errno_pair pairs[] = {
    {EDEADLK, 45},     {ENOLCK, 46},       {ECANCELED, 47},    {ENOTSUP, 48},
    {ENOMSG, 35},      {EIDRM, 36},        {ENOSTR, 60},       {ENODATA, 61},
    {ETIME, 62},       {ENOSR, 63},        {ENOLINK, 67},      {EPROTO, 71},
    {EMULTIHOP, 74},   {EBADMSG, 77},      {ENAMETOOLONG, 78}, {EOVERFLOW, 79},
    {EILSEQ, 88},      {ENOSYS, 89},       {ELOOP, 90},        {ERESTART, 91},
    {ENOTEMPTY, 93},   {EUSERS, 94},       {ENOTSOCK, 95},     {EDESTADDRREQ, 96},
    {EMSGSIZE, 97},    {EPROTOTYPE, 98},   {ENOPROTOOPT, 99},  {EPROTONOSUPPORT, 120},
    {ESOCKTNOSUPPORT, 121}, {EPFNOSUPPORT, 123}, {EAFNOSUPPORT, 124},
    {EADDRINUSE, 125}, {EADDRNOTAVAIL, 126}, {ENETDOWN, 127},  {ENETUNREACH, 128},
    {ENETRESET, 129},  {ECONNABORTED, 130}, {ECONNRESET, 131}, {ENOBUFS, 132},
    {EISCONN, 133},    {ENOTCONN, 134},    {ESHUTDOWN, 143},   {ETOOMANYREFS, 144},
    {ETIMEDOUT, 145},  {ECONNREFUSED, 146}, {EHOSTDOWN, 147},  {EHOSTUNREACH, 148},
    {EALREADY, 149},   {EINPROGRESS, 150}, {ESTALE, 151},
};

} // namespace

extern "C" int plat_wire_errno(int host_errno)
{
    for (const auto &p : pairs)
        if (p.host == host_errno)
            return p.wire;
    return host_errno;
}

extern "C" int plat_host_errno(int wire_errno)
{
    for (const auto &p : pairs)
        if (p.wire == wire_errno)
            return p.host;
    return wire_errno;
}
