// simctl nvlist: packed name-value lists to and from JSON.
//
//   simctl nvlist pack <json> <file>
//   simctl nvlist unpack <file>
//
// pack reads a JSON array of typed members (docs/nvlist.md: the form that
// docs/topology.md gives property values) and writes the list in the packed
// form that programs unpack with nvlist_unpack, so files such as a pool's
// configuration can be written by hand; unpack prints a packed file in the
// same JSON form. Paths are the host's, used as given.

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <jansson.h>
#include <libnvpair.h>
#include <nvlist_json.h>
#include <plat/machine_file.h>
#include <plat_fileio.h>

#include "simctl.h"

namespace {

using plat::json_ptr;
using plat::nvlist_ptr;

int failed(const std::string &file, const std::string &why)
{
    fprintf(stderr, "simctl nvlist: %s: %s\n", file.c_str(), why.c_str());
    return 1;
}

int pack(const char *json_file, const char *out_file)
{
    json_t *raw = nullptr;
    std::string why;
    if (plat::load_json(json_file, &raw, why) != 0)
        return failed(json_file, why);
    json_ptr members(raw);
    nvlist_ptr list;
    try {
        list.reset(plat::nvlist_from_typed_json(members.get(), "members", plat::typed_json_rules{}));
    } catch (const plat::machine_file_error &e) {
        return failed(json_file, e.what());
    }
    char *buf = nullptr;
    size_t len = 0;
    if (int rc = nvlist_pack(list.get(), &buf, &len, NV_ENCODE_NATIVE, 0); rc != 0)
        return failed(out_file, std::string("cannot pack: ") + strerror(rc));
    int err = plat::replace_file(out_file, std::string(buf, len), 0644);
    free(buf);
    return err != 0 ? failed(out_file, strerror(err)) : 0;
}

int unpack(const char *file)
{
    std::string bytes;
    if (int err = plat::read_file(file, bytes); err != 0)
        return failed(file, strerror(err));
    nvlist_t *raw = nullptr;
    if (int rc = nvlist_unpack(bytes.data(), bytes.size(), &raw, 0); rc != 0)
        return failed(file, std::string("not a packed name-value list: ") + strerror(rc));
    nvlist_ptr list(raw);
    try {
        json_ptr members(plat::nvlist_to_typed_json(list.get()));
        fputs(plat::format_json(members.get()).c_str(), stdout);
    } catch (const plat::machine_file_error &e) {
        return failed(file, e.what());
    }
    return 0;
}

void usage()
{
    fprintf(stderr, "Usage: simctl nvlist pack <json> <file>\n       simctl nvlist unpack <file>\n");
}

} // namespace

int simctl_nvlist(int argc, char **argv)
{
    try {
        if (argc == 4 && strcmp(argv[1], "pack") == 0)
            return pack(argv[2], argv[3]);
        if (argc == 3 && strcmp(argv[1], "unpack") == 0)
            return unpack(argv[2]);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "simctl nvlist: out of memory\n");
        return 1;
    }
    usage();
    return 2;
}
