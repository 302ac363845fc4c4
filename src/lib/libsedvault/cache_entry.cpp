// One drive's entry of a status cache file image: its "status" (int32)
// and its three flags (boolean values); members of other types are passed
// over, and an entry without a status is no answer.

#include <cstring>

#include "status_cache.h"

namespace {

struct nvlist_holder {
    nvlist_t *nvl = nullptr;
    ~nvlist_holder() { nvlist_free(nvl); }
};

} // namespace

int tcg_cache_entry(const uint8_t *image, size_t len, const char *key, boolean_t *supported, boolean_t *enabled,
                    boolean_t *locked)
{
    nvlist_holder h;
    nvlist_t *drive = nullptr;
    if (image == nullptr || nvlist_unpack((char *)image, len, &h.nvl, 0) != 0 ||
        nvlist_lookup_nvlist(h.nvl, key, &drive) != 0)
        return -1;
    int status = -1;
    for (nvpair_t *p = nvlist_next_nvpair(drive, nullptr); p != nullptr; p = nvlist_next_nvpair(drive, p)) {
        const char *name = nvpair_name(p);
        int32_t v;
        boolean_t b;
        if (strcmp(name, "status") == 0 && nvpair_value_int32(p, &v) == 0)
            status = v;
        else if (strcmp(name, "auth-supported") == 0 && nvpair_value_boolean_value(p, &b) == 0)
            *supported = b;
        else if (strcmp(name, "auth-enabled") == 0 && nvpair_value_boolean_value(p, &b) == 0)
            *enabled = b;
        else if (strcmp(name, "locked") == 0 && nvpair_value_boolean_value(p, &b) == 0)
            *locked = b;
    }
    return status;
}
