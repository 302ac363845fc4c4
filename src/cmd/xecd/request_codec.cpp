// Decoding a request message: the JSON text before its trailing NUL (a
// message without the NUL is parsed the same), never read beyond the
// received bytes, and the strict shape of exactly four members.

#include "xecd_internal.h"

json_t *xecd_parse_request(const char *msg, size_t len, json_error_t *error)
{
    if (len > 0 && msg[len - 1] == '\0')
        len--;
    return json_loadb(msg, len, 0, error);
}

int xecd_unpack_request(json_t *request, const char **uuid, const char **authority, const char **op, json_t **args,
                        json_error_t *error)
{
    return json_unpack_ex(request, error, JSON_STRICT, "{s:s,s:s,s:s,s:o}", "requestUUID", uuid, "authority",
                          authority, "op", op, "args", args);
}
