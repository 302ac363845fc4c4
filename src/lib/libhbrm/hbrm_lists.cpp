// The group list and a group's link information. Both ask the driver for
// fixed-size entries in a buffer sized for a typical table (250 ids, 200
// links); when the driver reports more entries in all than the buffer
// holds, the buffer is made large enough for all of them and the command
// sent once more. The caller's list is allocated only after the driver
// answered, with room for the entries written and one more.

#include "hbrm_internal.h"

#include <plat_dev.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// What distinguishes the two calls.
struct Listing {
    const char *fn;        // the exported call, for the log
    uint32_t cmd;
    size_t entry;          // bytes per entry
    size_t first_entries;  // entries the first buffer holds
    const char *failure;   // the log form of a failed command
};

const Listing srg_list = {"hbrm_get_srg_list", HBRM_CMD_LIST, sizeof(srgUniqueID_t), 250,
                          "%s: failed to get srg list, ret: %d, errno: %d, hbrm_error: %xh\n"};
const Listing hb_info = {"hbrm_get_srg_hb_info", HBRM_CMD_INFO, sizeof(hbrm_srg_hb_info_t), 200,
                         "%s: failed to get srg hb list, ret: %d, errno: %d, hbrm_error: %xh\n"};

static_assert(sizeof(hbrm_srg_list_t) == 4 + sizeof(srgUniqueID_t) && offsetof(hbrm_srg_list_t, srgIDs) == 4,
              "the list is the count and its ids");
static_assert(sizeof(hbrm_srg_hb_info_list_t) == 4 + sizeof(hbrm_srg_hb_info_t) &&
                  offsetof(hbrm_srg_hb_info_list_t, hbInfos) == 4,
              "the info list is the count and its records");

// A list record: the count, then the entries written and room for one more.
template <class List> List *new_list(const Listing &l, const void *entries, uint32_t n)
{
    size_t size = sizeof(List) + l.entry * n;
    auto *list = static_cast<List *>(calloc(1, size));
    if (list == nullptr) {
        HBRM_LOG("%s: Failed to allocate %d bytes of memory for output\n", l.fn, (int)size);
        return nullptr;
    }
    list->cnt = n;
    memcpy(reinterpret_cast<char *>(list) + sizeof(list->cnt), entries, l.entry * n);
    return list;
}

// Runs the command until its entries fit (one regrowth at most); 0 and the
// output buffer, or -1 logged.
int fetch(const Listing &l, int fd, hbrm_iocdata_t &io, void *&buf, uint32_t &written)
{
    size_t size = l.entry * l.first_entries;
    for (int round = 0; round < 2; round++) {
        void *grown = realloc(buf, size);
        if (grown == nullptr) {
            HBRM_LOG("%s: Failed to allocate %d bytes of memory for output\n", l.fn, (int)size);
            return -1;
        }
        buf = grown;
        io.hbrm_version = HBRM_IOC_VERSION;
        io.hbrm_obuf_size = static_cast<uint32_t>(size);
        io.hbrm_obuf = reinterpret_cast<uintptr_t>(buf);
        if (plat_ioctl(fd, static_cast<int>(l.cmd), reinterpret_cast<intptr_t>(&io)) < 0) {
            HBRM_LOG(l.failure, l.fn, -1, errno, io.hbrm_error);
            return -1;
        }
        size_t fits = size / l.entry;
        written = io.hbrm_obuf_nentries < fits ? io.hbrm_obuf_nentries : static_cast<uint32_t>(fits);
        uint64_t all = uint64_t{io.hbrm_obuf_max_nentries} * l.entry;
        if (io.hbrm_obuf_max_nentries <= fits || all > UINT32_MAX)
            break;
        size = static_cast<size_t>(all);
    }
    return 0;
}

template <class List> int listing(const Listing &l, const char *id, List **out)
{
    if (out == nullptr) {
        HBRM_LOG("%s: cmd: %xh, ret: %xh", l.fn, l.cmd, HBRM_E_NO_OUTPUT);
        return HBRM_E_NO_OUTPUT;
    }
    int fd = -1;
    if (int rc = hbrm::open_driver(0, &fd); rc != 0) {
        HBRM_LOG("%s:openHbrm failed, cmd: %xh, ret: %xh", l.fn, l.cmd, rc);
        return rc;
    }
    char input[HBRM_SRG_ID_LEN] = {};
    hbrm_iocdata_t io{};
    if (id != nullptr) {
        memcpy(input, id, strlen(id));
        io.hbrm_ibuf_size = sizeof(input);
        io.hbrm_ibuf = reinterpret_cast<uintptr_t>(input);
    }
    void *buf = nullptr;
    uint32_t written = 0;
    int ret = fetch(l, fd, io, buf, written);
    if (ret == 0 && (*out = new_list<List>(l, buf, written)) == nullptr)
        ret = -1;
    free(buf);
    plat_close(fd);
    HBRM_LOG("%s: cmd: %xh, ret: %d", l.fn, l.cmd, ret);
    return ret;
}

} // namespace

extern "C" {

int hbrm_get_srg_list(hbrm_srg_list_t **list)
{
    return listing(srg_list, nullptr, list);
}

int hbrm_get_srg_hb_info(srgUniqueID_t *id, hbrm_srg_hb_info_list_t **list)
{
    if (list != nullptr && !hbrm::usable_id(hb_info.fn, id != nullptr ? *id : nullptr))
        return -1;
    return listing(hb_info, id != nullptr ? *id : nullptr, list);
}

} // extern "C"
