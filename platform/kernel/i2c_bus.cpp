// The I2C services of the memory SMBus: one bus per socket, granted to one
// client at a time in the order the prologues asked (a ticket queue), and
// transfers routed to the device that the client node's current
// "device-type-identifier" names. A client that does not hold its bus, an
// identifier without a device, or a fault switch of the module makes the
// device not acknowledge: the transfer fails. Every step is traced.

#include <cstring>
#include <new>

#include "kernel_impl.h"

namespace {

std::string who(const i2c_client *c)
{
    return ",\"bus\":" + std::to_string(c->bus->socket) + ",\"instance\":" + std::to_string(c->dip->instance);
}

const char *truth(bool ok)
{
    return ok ? "true" : "false";
}

// A transfer record and its buffers in one counted block.
struct transfer_block {
    size_t bytes;
    i2c_transfer_t t;
};

void trace_transfer(const i2c_client *c, int dti, const i2c_transfer_t *tp, bool ok)
{
    if (!kern::tracing())
        return;
    std::string f = who(c) + ",\"dti\":" + std::to_string(dti);
    if (tp->i2c_flags & (I2C_WR | I2C_WR_RD))
        f += ",\"w\":\"" + kern::hex(tp->i2c_wbuf, tp->i2c_wlen) + "\"";
    if (tp->i2c_flags & (I2C_RD | I2C_WR_RD))
        f += ",\"r\":\"" + (ok ? kern::hex(tp->i2c_rbuf, tp->i2c_rlen) : std::string()) + "\"";
    f += std::string(",\"ok\":") + truth(ok);
    kern::trace_event("transfer", f);
}

bool holds_bus(const i2c_client *c)
{
    std::lock_guard<std::mutex> g(c->bus->lock);
    return c->bus->holder == c;
}

bool run_transfer(i2c_client *c, i2c_transfer_t *tp, int dti)
{
    if (!holds_bus(c))
        return false;
    kern::module_device *m = c->device;
    std::lock_guard<std::mutex> g(m->lock);
    ++m->transfers;
    if (m->faults.nack_transfer != 0 && m->transfers == m->faults.nack_transfer)
        return false;
    if (dti == kern::spd_eeprom_dti)
        return m->eeprom->transfer(tp);
    if (m->controller && m->controller->answers(dti))
        return m->controller->transfer(tp);
    return false;
}

} // namespace

extern "C" {

int i2c_client_register(dev_info_t *dip, i2c_client_hdl_t *hdlp)
{
    if (dip == nullptr || hdlp == nullptr || dip->bus == nullptr || dip->faults.fail_i2c_register)
        return I2C_FAILURE;
    void *mem = kern::counted_alloc(sizeof(i2c_client), true);
    if (mem == nullptr)
        return I2C_FAILURE;
    *hdlp = new (mem) i2c_client{dip, dip->bus, dip->device};
    return I2C_SUCCESS;
}

void i2c_client_unregister(i2c_client_hdl_t hdl)
{
    if (hdl != nullptr)
        kern::counted_free(hdl, sizeof(i2c_client));
}

int i2c_transfer_alloc(i2c_client_hdl_t, i2c_transfer_t **tpp, uint16_t wlen, uint16_t rlen, uint_t)
{
    size_t bytes = sizeof(transfer_block) + wlen + rlen;
    auto *b = static_cast<transfer_block *>(kern::counted_alloc(bytes, true));
    if (b == nullptr)
        return I2C_FAILURE;
    b->bytes = bytes;
    uchar_t *bufs = reinterpret_cast<uchar_t *>(b + 1);
    b->t.i2c_version = I2C_XFER_REV;
    b->t.i2c_wbuf = wlen ? bufs : nullptr;
    b->t.i2c_rbuf = rlen ? bufs + wlen : nullptr;
    b->t.i2c_wlen = wlen;
    b->t.i2c_rlen = rlen;
    *tpp = &b->t;
    return I2C_SUCCESS;
}

void i2c_transfer_free(i2c_client_hdl_t, i2c_transfer_t *tp)
{
    if (tp == nullptr)
        return;
    auto *b = reinterpret_cast<transfer_block *>(reinterpret_cast<char *>(tp) - offsetof(transfer_block, t));
    kern::counted_free(b, b->bytes);
}

int i2c_transfer(i2c_client_hdl_t hdl, i2c_transfer_t *tp)
{
    if (hdl == nullptr || tp == nullptr)
        return I2C_FAILURE;
    kern::set_current_instance(hdl->dip->instance);
    int dti = kern::node_dti(hdl->dip);
    bool ok = (tp->i2c_wlen == 0 || tp->i2c_wbuf != nullptr) && (tp->i2c_rlen == 0 || tp->i2c_rbuf != nullptr) &&
              run_transfer(hdl, tp, dti);
    kern::advance((hrtime_t)kern::transfer_cost_us() * 1000);
    tp->i2c_w_resid = ok ? 0 : tp->i2c_wlen;
    tp->i2c_r_resid = ok ? 0 : tp->i2c_rlen;
    tp->i2c_result = ok ? I2C_SUCCESS : I2C_FAILURE;
    trace_transfer(hdl, dti, tp, ok);
    return ok ? I2C_SUCCESS : I2C_FAILURE;
}

int i2c_transfer_prologue(i2c_client_hdl_t hdl)
{
    if (hdl == nullptr)
        return I2C_FAILURE;
    kern::set_current_instance(hdl->dip->instance);
    kern::memory_bus *bus = hdl->bus;
    std::unique_lock<std::mutex> g(bus->lock);
    ++bus->takes;
    if (bus->prologue_fail_from != 0 && bus->takes >= bus->prologue_fail_from) {
        g.unlock();
        kern::trace_event("prologue", who(hdl) + ",\"ok\":false");
        return I2C_FAILURE;
    }
    uint64_t ticket = bus->next_ticket++;
    bus->cv.wait(g, [&] { return bus->serving == ticket; });
    bus->holder = hdl;
    kern::trace_event("prologue", who(hdl) + ",\"ok\":true"); // under the bus lock: the trace shows grants in order
    return I2C_SUCCESS;
}

void i2c_transfer_epilogue(i2c_client_hdl_t hdl)
{
    if (hdl == nullptr)
        return;
    kern::memory_bus *bus = hdl->bus;
    bool ok;
    {
        std::lock_guard<std::mutex> g(bus->lock);
        ok = bus->holder == hdl;
        if (ok) {
            bus->holder = nullptr;
            ++bus->serving;
        }
        kern::trace_event("epilogue", who(hdl) + ",\"ok\":" + truth(ok));
    }
    if (ok)
        bus->cv.notify_all();
}

} // extern "C"
