// libsmp over the device-node layer: a target is an open expander node with
// the identity its REPORT GENERAL and REPORT MANUFACTURER INFORMATION answers
// gave, and an action one request and its response, exchanged through the
// node's SMP pass-through. Every response is checked before anything is read
// from it: it must be a response frame of the function asked, and a field
// is read only when the frame is long enough to hold it.

#include "libsmp.h"

#include <plat_dev.h>
#include <smp_file.h>
#include <smp_passthru.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

// Filled once by smp_open and not refreshed, so a later smp_init or a new change count on the
// expander does not alter an open target. The fd stays -1 until the node is open, which tells
// smp_close that there is nothing to close.
struct smp_target {
    std::string name;
    int fd = -1;
    uint64_t address = 0;
    std::string vendor, product, revision, component_vendor;
    uint16_t component_id = 0;
    uint8_t component_revision = 0;
    uint16_t change_count = 0;
    unsigned int nphys = 0;
};

struct smp_action {
    smp_function_t function;
    std::vector<uint8_t> request;
    std::vector<uint8_t> response;     // as long as the target's answer
    smp_result_t result = 0;
};

namespace {

// A success does not clear this text, so it means something only right after a call that failed.
thread_local std::string last_error;

// The machine as smp_init read it, shared by every target until smp_fini.
struct library {
    // Guards both users and machine; hold it for as long as a pointer into machine is in use.
    std::mutex lock;
    // Successful smp_init calls not yet matched by smp_fini; the machine is dropped when this
    // returns to 0.
    int users = 0;
    smpfile::Machine machine;
};

library &lib()
{
    static library l;
    return l;
}

void set_error(const std::string &text)
{
    last_error = text;
}

// The phy functions need 12 bytes so that byte 9, the phy identifier, lies inside the frame; the
// others send the four header bytes alone.
size_t default_length(smp_function_t function)
{
    switch (function) {
    case SMP_FUNC_DISCOVER:
    case SMP_FUNC_REPORT_PHY_ERROR_LOG:
    case SMP_FUNC_REPORT_PHY_EVENT: return 12;
    default: return 4;
    }
}

// Big-endian, as SMP frames are: 0x12, 0x34 gives 0x1234 = 4660. The caller has checked that at +
// 1 is inside the frame.
uint16_t get16(const std::vector<uint8_t> &f, size_t at)
{
    return (uint16_t)(f[at] << 8 | f[at + 1]);
}

// A text field: up to its first NUL, trailing blanks removed.
std::string field_text(const std::vector<uint8_t> &f, size_t at, size_t width)
{
    std::string s;
    for (size_t i = 0; i < width && f[at + i] != 0; i++)
        s += (char)f[at + i];
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// Runs one identity function on a new target; the response, or nullopt after the message.
std::optional<std::vector<uint8_t>> identity_function(smp_target_t *t, smp_function_t function, const char *what,
                                                      size_t min_len)
{
    smp_action_t *a = smp_action_alloc(function, t, 0);
    if (a == nullptr)
        return std::nullopt;
    std::optional<std::vector<uint8_t>> out;
    // On this branch last_error still holds the cause smp_exec stored, and the new text is built
    // from it before it is replaced.
    if (smp_exec(a, t) != 0)
        set_error(std::string(what) + " failed: " + last_error);
    else if (a->result != SMP_RES_FUNCTION_ACCEPTED)
        set_error(std::string(what) + " answered function result " + std::to_string(a->result));
    else if (a->response.size() < min_len)
        set_error(std::string(what) + " response too short");
    else
        out = a->response;
    smp_action_free(a);
    return out;
}

// Reads the target's identity; false after the message.
bool read_identity(smp_target_t *t)
{
    // Ten bytes make byte 9, the number of phys, the last one that may be read.
    auto general = identity_function(t, SMP_FUNC_REPORT_GENERAL, "REPORT GENERAL", 10);
    if (!general)
        return false;
    t->change_count = get16(*general, 4);
    t->nphys = (*general)[9];
    // 51 bytes reach byte 50, the component revision, which is the highest offset read below.
    auto info = identity_function(t, SMP_FUNC_REPORT_MANUFACTURER_INFO, "REPORT MANUFACTURER INFORMATION", 51);
    if (!info)
        return false;
    t->vendor = field_text(*info, 12, 8);
    t->product = field_text(*info, 20, 16);
    t->revision = field_text(*info, 36, 4);
    t->component_vendor = field_text(*info, 40, 8);
    t->component_id = get16(*info, 48);
    t->component_revision = (*info)[50];
    return true;
}

// The SAS address the machine gives the expander behind the node; false after the message.
bool target_address(const char *path, uint64_t *address)
{
    plat_dev_node_t *node = plat_dev_node_read(path);
    if (node == nullptr) {
        set_error(std::string("cannot read node ") + path + ": " + std::strerror(errno));
        return false;
    }
    // The target found points into the shared machine, so the address is copied out while the lock
    // is held; smp_init or smp_fini on another thread could otherwise replace the machine under
    // it.
    library &l = lib();
    std::lock_guard<std::mutex> g(l.lock);
    const smpfile::Target *t = l.machine.target(node->name);
    if (t != nullptr)
        *address = t->address;
    else
        set_error(std::string("no expander \"") + node->name + "\" in the machine description");
    // Freed only here because both the lookup and the message use node->name.
    plat_dev_node_free(node);
    return t != nullptr;
}

} // namespace

extern "C" {

int smp_init(int version)
{
    if (version != LIBSMP_VERSION) {
        set_error("unsupported library version " + std::to_string(version));
        return -1;
    }
    // Loading happens on a local copy before the lock is taken, so a file that fails leaves the
    // current machine and the user count as they were.
    smpfile::Load l = smpfile::load("libsmp");
    if (l.error) {
        set_error(l.message);
        return -1;
    }
    if (l.machine.fail_init) {
        set_error("initialisation failed (the machine's init switch is set)");
        return -1;
    }
    library &lb = lib();
    std::lock_guard<std::mutex> g(lb.lock);
    // A repeated smp_init replaces the machine for all users, and each successful call needs its
    // own smp_fini.
    lb.machine = std::move(l.machine);
    lb.users++;
    return 0;
}

void smp_fini(void)
{
    library &l = lib();
    std::lock_guard<std::mutex> g(l.lock);
    // A call without a matching smp_init does nothing, because the count never goes below 0.
    if (l.users > 0 && --l.users == 0)
        l.machine = smpfile::Machine();
}

const char *smp_errmsg(void)
{
    // The pointer stays good only until the next failure on this thread changes the string; copy
    // the text to keep it longer.
    return last_error.c_str();
}

smp_target_t *smp_open(const smp_target_def_t *def)
{
    // std_engine may be NULL or "devnode"; std_def is the node path and must be given.
    if (def == nullptr || def->std_def == nullptr || (def->std_engine != nullptr && strcmp(def->std_engine, "devnode"))) {
        set_error("no such target definition or engine");
        return nullptr;
    }
    {
        // The block releases the lock before target_address takes it again; std::mutex is not
        // recursive, so holding it further would deadlock.
        library &l = lib();
        std::lock_guard<std::mutex> g(l.lock);
        if (l.users == 0) {
            set_error("library not initialised");
            return nullptr;
        }
    }
    const char *path = static_cast<const char *>(def->std_def);
    auto *t = new (std::nothrow) smp_target;
    if (t == nullptr) {
        set_error("out of memory");
        return nullptr;
    }
    t->name = path;
    t->fd = plat_open(path, O_RDWR);
    if (t->fd < 0) {
        set_error(std::string("cannot open ") + path + ": " + std::strerror(errno));
        delete t;
        return nullptr;
    }
    // The address lookup runs first, and a failure in either step leaves its own message. From
    // here on the node is open, so cleanup goes through smp_close rather than a plain delete.
    if (!target_address(path, &t->address) || !read_identity(t)) {
        smp_close(t);
        return nullptr;
    }
    return t;
}

void smp_close(smp_target_t *target)
{
    if (target == nullptr)
        return;
    if (target->fd >= 0)
        plat_close(target->fd);
    delete target;
}

const char *smp_target_name(smp_target_t *t) { return t->name.c_str(); }
uint64_t smp_target_addr(smp_target_t *t) { return t->address; }
const char *smp_target_vendor(smp_target_t *t) { return t->vendor.c_str(); }
const char *smp_target_product(smp_target_t *t) { return t->product.c_str(); }
const char *smp_target_revision(smp_target_t *t) { return t->revision.c_str(); }
const char *smp_target_component_vendor(smp_target_t *t) { return t->component_vendor.c_str(); }
uint16_t smp_target_component_id(smp_target_t *t) { return t->component_id; }
uint8_t smp_target_component_revision(smp_target_t *t) { return t->component_revision; }
uint16_t smp_target_get_change_count(smp_target_t *t) { return t->change_count; }
unsigned int smp_target_get_number_of_phys(smp_target_t *t) { return t->nphys; }

smp_action_t *smp_action_alloc(smp_function_t function, smp_target_t *target, size_t request_len)
{
    size_t len = request_len != 0 ? request_len : default_length(function);
    // At least 4 bytes are required because the header bytes 0 to 3 are written below.
    if (target == nullptr || len < 4 || len > SMP_FRAME_MAX) {
        set_error("invalid request length " + std::to_string(len));
        return nullptr;
    }
    auto *a = new (std::nothrow) smp_action{function, std::vector<uint8_t>(len, 0), {}, 0};
    if (a == nullptr) {
        set_error("out of memory");
        return nullptr;
    }
    a->request[0] = 0x40;
    a->request[1] = (uint8_t)function;
    // The length byte counts the 32-bit words after the header: a 12-byte DISCOVER request gives
    // (12 - 4) / 4 = 2, a 4-byte request 0.
    a->request[3] = (uint8_t)((len - 4) / 4);
    return a;
}

void smp_action_get_request(smp_action_t *action, void **request, size_t *length)
{
    *request = action->request.data();
    *length = action->request.size();
}

int smp_exec(smp_action_t *action, smp_target_t *target)
{
    std::vector<uint8_t> buf(SMP_FRAME_MAX);
    smp_passthru_t pt{};
    pt.sp_req = (uint64_t)(uintptr_t)action->request.data();
    pt.sp_req_len = (uint32_t)action->request.size();
    pt.sp_resp = (uint64_t)(uintptr_t)buf.data();
    pt.sp_resp_size = (uint32_t)buf.size();
    // Cleared before the exchange, so after a failure smp_action_get_response gives an empty
    // response and not the previous one.
    action->response.clear();
    action->result = 0;
    if (plat_ioctl(target->fd, SMP_IOC_PASSTHRU, (intptr_t)&pt) < 0) {
        set_error(std::string("SMP request failed: ") + std::strerror(errno));
        return -1;
    }
    // The reported length is capped at the buffer, which keeps the later resize from growing the
    // frame beyond what was received.
    size_t len = pt.sp_resp_len <= buf.size() ? pt.sp_resp_len : buf.size();
    if (len < 4) {
        set_error("response too short");
        return -1;
    }
    // Safe to index only after the length check above. The function is compared with the byte
    // actually sent in the request.
    if (buf[0] != 0x41 || buf[1] != action->request[1]) {
        set_error("not a response frame of the function");
        return -1;
    }
    buf.resize(len);
    // A nonzero result is still a return of 0; callers have to look at the result themselves.
    action->result = buf[2];
    action->response = std::move(buf);
    return 0;
}

// The response pointer refers to the action's own buffer and ends with the next smp_exec or
// smp_action_free.
void smp_action_get_response(smp_action_t *action, smp_result_t *result, const void **response, size_t *length)
{
    if (result != nullptr)
        *result = action->result;
    if (response != nullptr)
        *response = action->response.data();
    if (length != nullptr)
        *length = action->response.size();
}

void smp_action_free(smp_action_t *action)
{
    delete action;
}

} // extern "C"
