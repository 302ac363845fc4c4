// libFuzzer target for the decoders of outside bytes: the daemon's request
// decoder, and the client's decoders of answers and published messages.
// Whatever the input, they must neither crash nor leak; a request that
// decodes must also survive being encoded again from its own parts.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "libhmond.h"
#include "protocol_codec_internal.h"

namespace {

// Bound of the inflated body, as the daemon passes its message size.
constexpr int32_t MAX_DATA = 1 << 20;

void decode_request(const char *msg, size_t len)
{
    json_t *args = nullptr, *data = nullptr;
    if (hmondp_decode_max(msg, len, &args, &data, MAX_DATA) != 0)
        return;
    json_t *cmd = json_object_get(args, "cmd");
    if (json_is_string(cmd)) {
        std::string again, why;
        hmondp::encode_request(json_string_value(cmd), nullptr, "deflate", nullptr, data, again,
                               why);
    }
    json_decref(args);
    json_decref(data);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t len)
{
    const char *msg = reinterpret_cast<const char *>(bytes);
    decode_request(msg, len);

    hmondp::answer ans;
    std::string why, topic;
    hmondp::decode_answer(msg, len, MAX_DATA, ans, why);

    hmondp::json_ptr data;
    hmondp::decode_published(msg, len, topic, data, why);
    return 0;
}
