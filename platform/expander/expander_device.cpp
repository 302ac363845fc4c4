// The simulated SAS expanders: a device model of the device-node layer
// (provider "expander"). A node names its expander by the target's name in
// platform/smp.json; opening it takes that target as the file says then,
// and every SMP pass-through on it is answered from that reading. Responses
// are composed at the byte offsets of the SAS protocol's SMP functions
// (REPORT GENERAL, REPORT MANUFACTURER INFORMATION, DISCOVER, REPORT PHY
// ERROR LOG, REPORT PHY EVENT), unless the file says a function fails, gives
// another result or answers with bytes of its own.

#include "smp_file.h"
#include "smp_passthru.h"

#include <plat_dev.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

using smpfile::Phy;
using smpfile::Reply;
using smpfile::Target;

// SMP functions and function results.
constexpr uint8_t fn_report_general = 0x00;
constexpr uint8_t fn_manufacturer_info = 0x01;
constexpr uint8_t fn_discover = 0x10;
constexpr uint8_t fn_error_log = 0x11;
constexpr uint8_t fn_phy_event = 0x14;
constexpr uint8_t result_unknown_function = 1;
constexpr uint8_t result_bad_frame_length = 3;
constexpr uint8_t result_no_phy = 16;
constexpr uint8_t result_vacant = 22;

using frame = std::vector<uint8_t>;

// A response of `total` bytes with its header; the length byte counts the dwords after the header.
frame response(uint8_t function, uint8_t result, size_t total)
{
    frame f(total, 0);
    f[0] = 0x41;
    f[1] = function;
    f[2] = result;
    f[3] = (uint8_t)((total - 4) / 4);
    return f;
}

void put16(frame &f, size_t at, uint16_t v)
{
    f[at] = (uint8_t)(v >> 8);
    f[at + 1] = (uint8_t)v;
}

void put32(frame &f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        f[at + i] = (uint8_t)(v >> (24 - 8 * i));
}

void put64(frame &f, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        f[at + i] = (uint8_t)(v >> (56 - 8 * i));
}

// A text field padded with blanks.
void put_text(frame &f, size_t at, size_t width, const std::string &text)
{
    for (size_t i = 0; i < width; i++)
        f[at + i] = i < text.size() ? (uint8_t)text[i] : ' ';
}

frame report_general(const Target &t)
{
    frame f = response(fn_report_general, 0, 68);
    put16(f, 4, t.change_count);
    f[9] = (uint8_t)t.phys.size();
    return f;
}

frame manufacturer_info(const Target &t)
{
    frame f = response(fn_manufacturer_info, 0, 60);
    put16(f, 4, t.change_count);
    f[8] = 0x01;                           // the SAS-1.1 format
    put_text(f, 12, 8, t.vendor);
    put_text(f, 20, 16, t.product);
    put_text(f, 36, 4, t.revision);
    put_text(f, 40, 8, t.component_vendor);
    put16(f, 48, t.component_id);
    f[50] = t.component_revision;
    return f;
}

frame discover(const Target &t, uint8_t id, const Phy &p)
{
    frame f = response(fn_discover, 0, 108);
    put16(f, 4, t.change_count);
    f[9] = id;
    if (p.attached) {
        const smpfile::Attached &a = *p.attached;
        f[12] = (uint8_t)((a.device_type & 7) << 4 | (a.reason & 0xf));
        f[14] = a.initiator;
        f[15] = a.target;
        put64(f, 24, a.address);
        f[32] = a.phy;
    }
    f[13] = (uint8_t)(p.reason << 4 | p.logical_rate);
    put64(f, 16, t.address);
    f[40] = (uint8_t)(p.programmed_minimum_rate << 4 | p.minimum_rate);
    f[41] = (uint8_t)(p.programmed_maximum_rate << 4 | p.maximum_rate);
    f[94] = (uint8_t)(p.reason << 4 | p.physical_rate);
    return f;
}

frame error_log(const Target &t, uint8_t id, const Phy &p)
{
    frame f = response(fn_error_log, 0, 28);
    put16(f, 4, t.change_count);
    f[9] = id;
    for (size_t i = 0; i < 4; i++)
        put32(f, 12 + 4 * i, p.counters[i]);
    return f;
}

frame phy_events(const Target &t, uint8_t id, const Phy &p)
{
    frame f = response(fn_phy_event, 0, 16 + 12 * p.events.size());
    put16(f, 4, t.change_count);
    f[9] = id;
    f[14] = 3;                             // descriptor length in dwords
    f[15] = (uint8_t)p.events.size();
    for (size_t i = 0; i < p.events.size(); i++) {
        size_t at = 16 + 12 * i;
        f[at + 3] = p.events[i].source;
        put32(f, at + 4, p.events[i].value);
        put32(f, at + 8, p.events[i].threshold);
    }
    return f;
}

// Applies a function's reply rule: -1 when it is not executed, else 0 with
// *out the response (composed by make when the rule says so).
template <class Make> int answer(const Reply &r, uint8_t function, frame *out, Make make)
{
    switch (r.kind) {
    case Reply::not_executed: return -1;
    case Reply::chosen_result: *out = response(function, r.result, 4); return 0;
    case Reply::given_bytes: *out = r.bytes; return 0;
    default: *out = make(); return 0;
    }
}

// The response to one request frame; -1 when the request is not executed.
int execute(const Target &t, const uint8_t *req, size_t len, frame *out)
{
    uint8_t function = req[1];
    switch (function) {
    case fn_report_general:
        return answer(t.report_general, function, out, [&] { return report_general(t); });
    case fn_manufacturer_info:
        return answer(t.manufacturer_info, function, out, [&] { return manufacturer_info(t); });
    case fn_discover:
    case fn_error_log:
    case fn_phy_event:
        break;
    default:
        *out = response(function, result_unknown_function, 4);
        return 0;
    }
    if (len < 12) {
        *out = response(function, result_bad_frame_length, 4);
        return 0;
    }
    uint8_t id = req[9];
    if (id >= t.phys.size()) {
        *out = response(function, result_no_phy, 4);
        return 0;
    }
    const Phy &p = t.phys[id];
    const Reply &rule = function == fn_discover ? p.discover : function == fn_error_log ? p.error_log : p.phy_events;
    if (p.vacant && rule.kind == Reply::composed) {
        *out = response(function, result_vacant, 4);
        return 0;
    }
    return answer(rule, function, out, [&] {
        return function == fn_discover ? discover(t, id, p) : function == fn_error_log ? error_log(t, id, p)
                                                                                       : phy_events(t, id, p);
    });
}

int expander_open(const plat_dev_node_t *node, int, const plat_dev_cred_t *, void **statep)
{
    smpfile::Load l = smpfile::load("expander");
    if (l.error) {
        std::fprintf(stderr, "%s\n", l.message.c_str());
        return EINVAL;
    }
    const Target *t = l.machine.target(node->name);
    if (t == nullptr)
        return ENXIO;
    if (t->fail_open)
        return EIO;
    auto *copy = new (std::nothrow) Target(*t);
    if (copy == nullptr)
        return ENOMEM;
    *statep = copy;
    return 0;
}

int expander_ioctl(void *state, int cmd, intptr_t arg, int, const plat_dev_cred_t *, int *rvalp)
{
    if (cmd != SMP_IOC_PASSTHRU)
        return ENOTTY;
    auto *pt = reinterpret_cast<smp_passthru_t *>(arg);
    if (pt == nullptr || pt->sp_req == 0 || pt->sp_resp == 0 || pt->sp_req_len < 4 ||
        pt->sp_req_len > SMP_FRAME_MAX)
        return EINVAL;
    const auto *req = reinterpret_cast<const uint8_t *>((uintptr_t)pt->sp_req);
    if (req[0] != 0x40)
        return EINVAL;
    frame resp;
    if (execute(*static_cast<const Target *>(state), req, pt->sp_req_len, &resp) != 0)
        return EIO;
    size_t n = resp.size() < pt->sp_resp_size ? resp.size() : pt->sp_resp_size;
    if (n > 0)
        std::memcpy(reinterpret_cast<uint8_t *>((uintptr_t)pt->sp_resp), resp.data(), n);
    pt->sp_resp_len = (uint32_t)n;
    *rvalp = 0;
    return 0;
}

int expander_close(void *state, int, const plat_dev_cred_t *)
{
    delete static_cast<Target *>(state);
    return 0;
}

const plat_dev_provider_t expander = {"expander", expander_open, expander_ioctl, expander_close};

__attribute__((constructor)) void register_expander()
{
    plat_dev_register(&expander);
}

} // namespace
