// The capturing test device (provider "svcapture").

#include "capture_device.h"

#include <plat/uscsi.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plat_dev.h"
#include "sim_machine.h"

namespace sv_test {

namespace {

// No state per open is needed, because every open shares the one record behind captured().
int cap_open(const plat_dev_node_t *, int, const plat_dev_cred_t *, void **statep)
{
    *statep = nullptr;
    return 0;
}

// The CDB is recorded before a queued failure is applied, so a failed command shows up in cdbs but
// not in sent, and it uses up no reply.
int cap_ioctl(void *, int cmd, intptr_t arg, int, const plat_dev_cred_t *, int *rvalp)
{
    *rvalp = 0;
    if (cmd != USCSICMD)
        return ENOTTY;
    auto *u = reinterpret_cast<uscsi_cmd *>(arg);
    capture &c = captured();
    const auto *cdb = reinterpret_cast<const uint8_t *>(u->uscsi_cdb);
    c.cdbs.emplace_back(cdb, cdb + u->uscsi_cdblen);
    // One entry is used per command and 0 lets it through: {0, EIO} fails only the second command.
    if (!c.failures.empty()) {
        int err = c.failures.front();
        c.failures.pop_front();
        if (err != 0)
            return err;
    }
    auto *buf = reinterpret_cast<uint8_t *>(u->uscsi_bufaddr);
    if (cdb[0] == 0xB5) {
        c.sent.emplace_back(buf, buf + u->uscsi_buflen);
    } else {
        // Clearing first means that a reply shorter than the buffer is followed by zeros; a longer
        // one is cut to the buffer's size.
        memset(buf, 0, u->uscsi_buflen);
        if (!c.replies.empty()) {
            const auto &r = c.replies.front();
            memcpy(buf, r.data(), std::min(r.size(), u->uscsi_buflen));
            c.replies.pop_front();
        }
    }
    u->uscsi_status = 0;
    u->uscsi_resid = 0;
    return 0;
}

int cap_close(void *, int, const plat_dev_cred_t *)
{
    return 0;
}

const plat_dev_provider_t capture_provider = {"svcapture", cap_open, cap_ioctl, cap_close};

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    b[at] = (uint8_t)(v >> 24);
    b[at + 1] = (uint8_t)(v >> 16);
    b[at + 2] = (uint8_t)(v >> 8);
    b[at + 3] = (uint8_t)v;
}

} // namespace

capture &captured()
{
    static capture c;
    return c;
}

tcg_drv_data_t *capture_handle()
{
    plat_dev_register(&capture_provider);
    root();
    if (plat_dev_mknod("/dev/rdsk/capture", "svcapture", 1, 0, nullptr, 0600) != 0)
        return nullptr;
    auto *drv = static_cast<tcg_drv_data_t *>(calloc(1, sizeof(tcg_drv_data_t)));
    drv->odd_fd = plat_open("/dev/rdsk/capture", O_RDWR);
    drv->odd_type = TCG_DEVICE_OPALV2;
    drv->odd_comm_id = 0x1000;
    drv->odd_hsn = 0x8a3f1c02;
    drv->odd_ctd_name = strdup("capture");
    // Cleared last, so the record starts empty whatever earlier tests or the set-up above left in
    // it.
    captured() = capture();
    return drv;
}

void close_capture_handle(tcg_drv_data_t *drv)
{
    tcg_drop(&drv->odd_msid);
    tcg_drop(&drv->odd_master);
    tcg_drop(&drv->odd_locking_uid);
    plat_close(drv->odd_fd);
    free(drv->odd_ctd_name);
    free(drv);
}

// The two outer lengths count the padded tokens, the innermost one the real size: 5 token bytes
// are padded to 8, which gives 44 at offset 16, 20 at offset 40 and 5 at offset 52. Tokens start
// at offset 56, so at most 456 bytes fit into the 512; longer input is cut, but its lengths are
// still written in full.
std::vector<uint8_t> reply_with_tokens(const std::vector<uint8_t> &tokens, uint32_t tsn, uint32_t hsn)
{
    std::vector<uint8_t> r(512, 0);
    size_t padded = (tokens.size() + 3) / 4 * 4;
    r[4] = 0x10;
    put32(r, 16, (uint32_t)(36 + padded));
    put32(r, 20, tsn);
    put32(r, 24, hsn);
    put32(r, 40, (uint32_t)(12 + padded));
    put32(r, 52, (uint32_t)tokens.size());
    if (!tokens.empty())
        memcpy(&r[56], tokens.data(), std::min<size_t>(tokens.size(), 456));
    return r;
}

} // namespace sv_test
