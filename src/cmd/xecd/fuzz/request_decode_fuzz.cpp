// libFuzzer target for the request decoder of xecd: whatever the bytes,
// parsing, the strict unpack and the masking of their text for the log
// must neither crash nor leak, and no masked text may still hold the
// authority of a request that decoded.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "xecd_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *msg = reinterpret_cast<const char *>(data);
    json_error_t error;
    json_t *request = xecd_parse_request(msg, size, &error);
    std::string masked = masked_text(msg, size);
    if (request == nullptr)
        return 0;
    const char *uuid, *authority, *op;
    json_t *args;
    if (xecd_unpack_request(request, &uuid, &authority, &op, &args, &error) == 0 && authority[0] != '\0' &&
        authority[0] != '*' && std::string(authority).find('"') == std::string::npos &&
        std::string(authority).find('\\') == std::string::npos && masked.find(std::string(":\"") + authority + "\"") != std::string::npos)
        __builtin_trap();
    json_t *shown = masked_request(request);
    json_decref(shown);
    json_decref(request);
    return 0;
}
