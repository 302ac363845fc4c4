// Fuzz target: bytes as a packed name-value list (a pool configuration file
// as `simctl nvlist unpack` and libhbrm read it). Whatever unpacks must
// convert to typed JSON or be refused with a machine-file error, and JSON
// that converts back must give the same JSON again: the two directions are
// exact inverses.

#include <nvlist_json.h>

#include <plat/machine_file.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    std::string bytes(reinterpret_cast<const char *>(data), size);
    nvlist_t *list = nullptr;
    if (nvlist_unpack(bytes.data(), bytes.size(), &list, 0) != 0)
        return 0;
    json_t *members = nullptr;
    try {
        members = plat::nvlist_to_typed_json(list);
    } catch (const plat::machine_file_error &) {
        nvlist_free(list); // a text that is not UTF-8
        return 0;
    }
    nvlist_t *again = nullptr;
    try {
        again = plat::nvlist_from_typed_json(members, "members", plat::typed_json_rules{});
    } catch (const plat::machine_file_error &e) {
        // Only a name that repeats (in a list that allows it) or an empty
        // name may be refused on the way back.
        if (std::strstr(e.what(), "a second member") == nullptr && std::strstr(e.what(), "name: is empty") == nullptr)
            abort();
    }
    if (again != nullptr) {
        json_t *round = plat::nvlist_to_typed_json(again);
        if (!json_equal(members, round))
            abort();
        json_decref(round);
        nvlist_free(again);
    }
    json_decref(members);
    nvlist_free(list);
    return 0;
}
