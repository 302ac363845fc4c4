// The simulated hbrm pseudo-driver: the provider "hbrm" of the device-node
// layer, registered when libplat_hbrm.so loads.
//
// The driver keeps no state in the process: its table of groups lives in
// platform/hbrm.json and every open and every command reads it afresh
// under a lock shared by all processes (platform/hbrm.lock), so the
// driver "serialises the commands" as the real one does, and a test sees
// the table change as soon as a command returns. The lock is waited for
// within the machine-file layer's bound; an open or a command that does
// not get it fails as one whose table cannot be read. Each command is first
// appended to platform/hbrm.commands as one JSON line with its input bytes,
// so a test can check exactly what a caller sent, also for commands that
// fail. Buffers are the caller's own memory (the device runs in-process),
// read and written only within the sizes the caller gives.

#include "hbrm_io.h"
#include "hbrm_table.h"

#include <plat_dev.h>
#include <plat_fileio.h>
#include <plat_root.h>

#include <jansson.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

using hbrm_sim::Group;
using hbrm_sim::Table;

std::string table_file()
{
    return plat_path("/platform/hbrm.json");
}

std::string lock_file()
{
    return plat_path("/platform/hbrm.lock");
}

// The outcome of a command: 0, or an errno value with the driver's code.
struct Result {
    int error = 0;
    uint32_t hbrm_error = HBRM_ERR_NONE;
};

Result failed(int error, uint32_t hbrm_error)
{
    return Result{error, hbrm_error};
}

const unsigned char *input(const hbrm_iocdata_t &io)
{
    return reinterpret_cast<const unsigned char *>(static_cast<uintptr_t>(io.hbrm_ibuf));
}

unsigned char *output(const hbrm_iocdata_t &io)
{
    return reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(io.hbrm_obuf));
}

void record_command(int cmd, const hbrm_iocdata_t &io)
{
    std::string hex;
    if (const unsigned char *in = input(io)) {
        static const char digits[] = "0123456789abcdef";
        hex.reserve(2 * io.hbrm_ibuf_size);
        for (uint32_t i = 0; i < io.hbrm_ibuf_size; i++) {
            hex += digits[in[i] >> 4];
            hex += digits[in[i] & 0xf];
        }
    }
    json_t *line = json_pack("{s:I, s:I, s:I, s:I, s:s}", "cmd", (json_int_t)(uint32_t)cmd, "version",
                             (json_int_t)io.hbrm_version, "ibufSize", (json_int_t)io.hbrm_ibuf_size, "obufSize",
                             (json_int_t)io.hbrm_obuf_size, "input", hex.c_str());
    if (line == nullptr)
        return;
    char *text = json_dumps(line, JSON_COMPACT);
    json_decref(line);
    if (text != nullptr)
        plat::append_file(plat_path("/platform/hbrm.commands"), std::string(text) + "\n");
    free(text);
}

// A terminated text of at most len bytes at p, or false.
bool terminated(const unsigned char *p, size_t len, std::string &out)
{
    const void *nul = std::memchr(p, '\0', len);
    if (nul == nullptr)
        return false;
    out.assign(reinterpret_cast<const char *>(p), static_cast<const unsigned char *>(nul) - p);
    return true;
}

// The id at the start of the input (at least need bytes), or a failure.
Result input_id(const hbrm_iocdata_t &io, uint32_t need, std::string &id)
{
    if (input(io) == nullptr || io.hbrm_ibuf_size < need)
        return failed(EINVAL, HBRM_ERR_BUFFER);
    if (!terminated(input(io), HBRM_SRG_ID_LEN, id) || id.empty())
        return failed(EINVAL, HBRM_ERR_ID);
    return {};
}

// Register, modify and deregister read one hbrm_srg_hb_op_t.
Result read_op(const hbrm_iocdata_t &io, Group &g)
{
    if (Result r = input_id(io, HBRM_SRG_HB_OP_SIZE(0), g.id); r.error != 0)
        return r;
    hbrm_srg_hb_op_t head;
    std::memcpy(&head, input(io), sizeof(head));
    uint64_t naddrs = uint64_t{head.local_ip_count} + head.remote_ip_count;
    if (io.hbrm_ibuf_size != 144 + HBRM_IP_SLOT_LEN * naddrs)
        return failed(EINVAL, HBRM_ERR_BUFFER);
    g.trans_type = head.trans_type;
    const unsigned char *slot = input(io) + offsetof(hbrm_srg_hb_op_t, ip_slots);
    for (uint64_t i = 0; i < naddrs; i++, slot += HBRM_IP_SLOT_LEN) {
        std::string addr;
        if (!terminated(slot, HBRM_IP_SLOT_LEN, addr) || !hbrm_sim::ip_address(addr))
            return failed(EINVAL, HBRM_ERR_ADDRESS);
        (i < head.local_ip_count ? g.local : g.remote).push_back(addr);
    }
    return {};
}

Result change(uint32_t cmd, const hbrm_iocdata_t &io, Table &t, bool &changed)
{
    Group g;
    if (Result r = read_op(io, g); r.error != 0)
        return r;
    Group *known = t.find(g.id);
    if (cmd == HBRM_CMD_REGISTER) {
        if (known != nullptr)
            return failed(EEXIST, HBRM_ERR_EXISTS);
        t.groups.push_back(g);
    } else if (known == nullptr) {
        return failed(ENOENT, HBRM_ERR_NOENT);
    } else if (cmd == HBRM_CMD_MODIFY) {
        g.active = known->active;
        *known = g;
    } else {
        t.groups.erase(t.groups.begin() + (known - t.groups.data()));
    }
    changed = true;
    return {};
}

Result status(const hbrm_iocdata_t &io, Table &t)
{
    std::string id;
    if (Result r = input_id(io, HBRM_SRG_HB_OP_SIZE(0), id); r.error != 0)
        return r;
    if (output(io) == nullptr || io.hbrm_obuf_size < sizeof(boolean_t))
        return failed(EINVAL, HBRM_ERR_BUFFER);
    const Group *g = t.find(id);
    if (g == nullptr)
        return failed(ENOENT, HBRM_ERR_NOENT);
    boolean_t active = g->active ? B_TRUE : B_FALSE;
    std::memcpy(output(io), &active, sizeof(active));
    return {};
}

// Writes as many entries as fit; reports how many it wrote and how many there are.
template <class Entry, class Fill>
Result entries(hbrm_iocdata_t &io, size_t total, Fill fill)
{
    if (output(io) == nullptr && io.hbrm_obuf_size > 0)
        return failed(EINVAL, HBRM_ERR_BUFFER);
    size_t fits = io.hbrm_obuf_size / sizeof(Entry);
    size_t n = total < fits ? total : fits;
    for (size_t i = 0; i < n; i++) {
        Entry e;
        std::memset(&e, 0, sizeof(e));
        fill(i, e);
        std::memcpy(output(io) + i * sizeof(Entry), &e, sizeof(Entry));
    }
    io.hbrm_obuf_nentries = static_cast<uint32_t>(n);
    io.hbrm_obuf_max_nentries = static_cast<uint32_t>(total);
    return {};
}

void put_text(char *dst, size_t len, const std::string &s)
{
    std::snprintf(dst, len, "%s", s.c_str());
}

Result list(hbrm_iocdata_t &io, Table &t)
{
    return entries<srgUniqueID_t>(io, t.groups.size(), [&](size_t i, srgUniqueID_t &e) {
        put_text(e, sizeof(e), t.groups[i].id);
    });
}

Result info(hbrm_iocdata_t &io, Table &t)
{
    std::string id;
    if (Result r = input_id(io, HBRM_SRG_ID_LEN, id); r.error != 0)
        return r;
    const Group *g = t.find(id);
    if (g == nullptr)
        return failed(ENOENT, HBRM_ERR_NOENT);
    // One link per pair of a local and a remote address.
    size_t nremote = g->remote.size();
    return entries<hbrm_srg_hb_info_t>(io, g->local.size() * nremote, [&](size_t i, hbrm_srg_hb_info_t &e) {
        put_text(e.local_ip, sizeof(e.local_ip), g->local[i / nremote]);
        put_text(e.remote_ip, sizeof(e.remote_ip), g->remote[i % nremote]);
        e.is_active = g->active ? B_TRUE : B_FALSE;
        e.trans_type = g->trans_type;
    });
}

// Reads the table under the lock the caller holds; false, after a line on
// standard error naming the file, when it cannot be read.
bool read_table(const plat::file_lock &lock, Table &t)
{
    std::string why;
    if (lock.error() != 0)
        why = "plat_hbrm: " + lock_file() + ": " + std::strerror(lock.error());
    else if (hbrm_sim::load(table_file(), t, why))
        return true;
    std::fprintf(stderr, "%s\n", why.c_str());
    return false;
}

Result command(int cmd, hbrm_iocdata_t &io)
{
    if (io.hbrm_version != HBRM_IOC_VERSION)
        return failed(EINVAL, HBRM_ERR_VERSION);
    plat::file_lock lock(lock_file(), plat::lock_wait_ms);
    Table t;
    if (!read_table(lock, t))
        return failed(EIO, HBRM_ERR_STATE);
    uint32_t code = static_cast<uint32_t>(cmd);
    if (const auto &fc = t.faults.fail_command; fc && (fc->cmd == 0 || fc->cmd == code))
        return failed(fc->error, fc->hbrm_error);
    bool changed = false;
    Result r;
    switch (code) {
    case HBRM_CMD_REGISTER:
    case HBRM_CMD_DEREGISTER:
    case HBRM_CMD_MODIFY: r = change(code, io, t, changed); break;
    case HBRM_CMD_STATUS: r = status(io, t); break;
    case HBRM_CMD_LIST: r = list(io, t); break;
    case HBRM_CMD_INFO: r = info(io, t); break;
    default: return failed(ENOTTY, HBRM_ERR_CMD);
    }
    if (r.error == 0 && changed && hbrm_sim::save(table_file(), t) != 0)
        return failed(EIO, HBRM_ERR_STATE);
    return r;
}

int hbrm_open(const plat_dev_node_t *, int, const plat_dev_cred_t *, void **statep)
{
    try {
        plat::file_lock lock(lock_file(), plat::lock_wait_ms);
        Table t;
        if (!read_table(lock, t))
            return EIO;
        if (t.faults.deny_open)
            return EACCES;
        if (t.faults.busy_opens > 0) {
            t.faults.busy_opens--;
            return hbrm_sim::save(table_file(), t) == 0 ? EBUSY : EIO;
        }
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    *statep = nullptr;
    return 0;
}

int hbrm_ioctl(void *, int cmd, intptr_t arg, int, const plat_dev_cred_t *, int *rvalp)
{
    auto *io = reinterpret_cast<hbrm_iocdata_t *>(arg);
    if (io == nullptr)
        return EFAULT;
    Result r;
    try {
        record_command(cmd, *io);
        io->hbrm_obuf_nentries = 0;
        io->hbrm_obuf_max_nentries = 0;
        r = command(cmd, *io);
    } catch (const std::bad_alloc &) {
        r = failed(ENOMEM, HBRM_ERR_STATE);
    }
    io->hbrm_error = r.hbrm_error;
    *rvalp = 0;
    return r.error;
}

int hbrm_close(void *, int, const plat_dev_cred_t *)
{
    return 0;
}

const plat_dev_provider_t hbrm_provider = {"hbrm", hbrm_open, hbrm_ioctl, hbrm_close};

__attribute__((constructor)) void register_hbrm()
{
    plat_dev_register(&hbrm_provider);
}

} // namespace
