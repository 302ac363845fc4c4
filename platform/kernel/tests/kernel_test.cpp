// Unit tests of the simulated kernel's parts, below any driver: the SPD
// EEPROM model, the memory bus (order, ownership, fault switch), the trace,
// user copies, kmem accounting, and the readers of images and spd.json.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <plat/machine_file.h>

#include "hmon_test.h"
#include "i2c_svc.h"
#include "kernel_impl.h"
#include "plat_kernel.h"

namespace {

using namespace hmon_test;

const std::string &root = process_machine_root();

// A transfer record on the stack.
struct xfer {
    uint8_t w[8] = {};
    uint8_t r[8] = {};
    i2c_transfer_t t{};
    xfer(int flags, std::initializer_list<uint8_t> wb, uint16_t rlen)
    {
        std::copy(wb.begin(), wb.end(), w);
        t.i2c_flags = flags;
        t.i2c_wbuf = w;
        t.i2c_wlen = (uint16_t)wb.size();
        t.i2c_rbuf = r;
        t.i2c_rlen = rlen;
    }
};

kern::dimm_desc eeprom_desc(bool wp, int nack_offset = -1)
{
    kern::dimm_desc d;
    for (size_t i = 0; i < kern::eeprom_size; ++i)
        d.image[i] = (uint8_t)(i * 7 + (i >> 8));
    d.write_protected = wp;
    d.faults.nack_offset = nack_offset;
    return d;
}

TEST(Eeprom, OffsetsAndWrites)
{
    auto wp = kern::make_eeprom(eeprom_desc(true));
    auto rw = kern::make_eeprom(eeprom_desc(false));
    kern::dimm_desc img = eeprom_desc(false);
    EXPECT_TRUE(wp->answers(10));
    EXPECT_FALSE(wp->answers(8));

    struct row {
        const char *what;
        int flags;
        std::vector<uint8_t> w;
        uint16_t rlen;
        bool ok;
        std::vector<uint8_t> r;
    } rows[] = {
        {"one-byte offset", I2C_WR_RD, {0x10}, 2, true, {img.image[0x10], img.image[0x11]}},
        {"one-byte offset wraps at 256", I2C_WR_RD, {0xff}, 2, true, {img.image[0xff], img.image[0]}},
        {"two-byte offset, low byte first", I2C_WR_RD, {0x40, 0x01}, 2, true, {img.image[0x140], img.image[0x141]}},
        {"two-byte offset wraps at 512", I2C_WR_RD, {0xff, 0x01}, 2, true, {img.image[0x1ff], img.image[0]}},
        {"two-byte offset past the end", I2C_WR_RD, {0x00, 0x02}, 1, false, {}},
        {"three-byte offset", I2C_WR_RD, {0, 0, 0}, 1, false, {}},
        {"nothing to read", I2C_WR_RD, {0x10}, 0, false, {}},
        {"read without an offset", I2C_RD, {}, 1, false, {}},
        {"an offset alone", I2C_WR, {0x10}, 0, false, {}},
    };
    for (const row &r : rows) {
        xfer x(r.flags, {}, r.rlen);
        std::copy(r.w.begin(), r.w.end(), x.w);
        x.t.i2c_wlen = (uint16_t)r.w.size();
        EXPECT_EQ(wp->transfer(&x.t), r.ok) << r.what;
        if (r.ok) {
            EXPECT_EQ(std::vector<uint8_t>(x.r, x.r + r.rlen), r.r) << r.what;
        }
    }

    xfer write(I2C_WR, {0x02, 0xaa, 0xbb}, 0);
    EXPECT_FALSE(wp->transfer(&write.t)) << "write-protected";
    EXPECT_TRUE(rw->transfer(&write.t));
    xfer back(I2C_WR_RD, {0x02}, 2);
    ASSERT_TRUE(rw->transfer(&back.t));
    EXPECT_EQ(back.r[0], 0xaa);
    EXPECT_EQ(back.r[1], 0xbb);
}

TEST(Eeprom, NackAtAnOffset)
{
    auto e = kern::make_eeprom(eeprom_desc(false, 0x141));
    xfer before(I2C_WR_RD, {0x3e, 0x01}, 2);
    EXPECT_TRUE(e->transfer(&before.t));
    xfer touching(I2C_WR_RD, {0x40, 0x01}, 2);
    EXPECT_FALSE(e->transfer(&touching.t));
}

// A socket bus with two module nodes, outside any booted kernel.
struct bus_fixture {
    kern::memory_bus bus;
    kern::module_device dev[2];
    dev_info node[2];
    i2c_client_hdl_t hdl[2] = {};

    explicit bus_fixture(uint32_t prologue_fail_from = 0)
    {
        bus.socket = 1;
        bus.prologue_fail_from = prologue_fail_from;
        for (int i = 0; i < 2; ++i) {
            dev[i].eeprom = kern::make_eeprom(eeprom_desc(true));
            node[i].instance = 4 + i;
            node[i].bus = &bus;
            node[i].device = &dev[i];
            node[i].props[kern::dti_property] = {10};
            EXPECT_EQ(i2c_client_register(&node[i], &hdl[i]), I2C_SUCCESS);
        }
    }
    ~bus_fixture()
    {
        for (auto h : hdl)
            i2c_client_unregister(h);
    }
};

TEST(MemoryBus, TransfersNeedTheBusAndADevice)
{
    bus_fixture f;
    xfer x(I2C_WR_RD, {0}, 1);
    EXPECT_EQ(i2c_transfer(f.hdl[0], &x.t), I2C_FAILURE) << "bus not held";
    ASSERT_EQ(i2c_transfer_prologue(f.hdl[0]), I2C_SUCCESS);
    EXPECT_EQ(i2c_transfer(f.hdl[0], &x.t), I2C_SUCCESS);
    EXPECT_EQ(i2c_transfer(f.hdl[1], &x.t), I2C_FAILURE) << "held by the other client";
    ddi_prop_update_int(DDI_DEV_T_NONE, &f.node[0], "device-type-identifier", 8);
    EXPECT_EQ(i2c_transfer(f.hdl[0], &x.t), I2C_FAILURE) << "no device at identifier 8";
    EXPECT_EQ(x.t.i2c_result, I2C_FAILURE);
    i2c_transfer_epilogue(f.hdl[0]);
}

TEST(MemoryBus, GrantedInRequestOrder)
{
    bus_fixture f;
    ASSERT_EQ(i2c_transfer_prologue(f.hdl[0]), I2C_SUCCESS);
    std::atomic<bool> granted{false};
    std::thread other([&] {
        EXPECT_EQ(i2c_transfer_prologue(f.hdl[1]), I2C_SUCCESS);
        granted = true;
        i2c_transfer_epilogue(f.hdl[1]);
    });
    // The waiter is queued behind the holder: wait until it has taken its ticket.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(f.bus.lock);
        return f.bus.next_ticket == 2;
    }));
    EXPECT_FALSE(granted);
    i2c_transfer_epilogue(f.hdl[0]);
    other.join();
    EXPECT_TRUE(granted);
}

TEST(MemoryBus, PrologueFailsFromItsNthTake)
{
    bus_fixture f(2);
    EXPECT_EQ(i2c_transfer_prologue(f.hdl[0]), I2C_SUCCESS);
    i2c_transfer_epilogue(f.hdl[0]);
    EXPECT_EQ(i2c_transfer_prologue(f.hdl[0]), I2C_FAILURE);
    EXPECT_EQ(i2c_transfer_prologue(f.hdl[1]), I2C_FAILURE);
}

TEST(Trace, OneObjectPerEvent)
{
    bus_fixture f;
    free(plat_kernel_trace_take());
    plat_kernel_trace(1);
    hrtime_t t0 = gethrtime();
    ASSERT_EQ(i2c_transfer_prologue(f.hdl[1]), I2C_SUCCESS);
    xfer x(I2C_WR_RD, {0x02}, 1);
    i2c_transfer(f.hdl[1], &x.t);
    ddi_prop_update_int(DDI_DEV_T_NONE, &f.node[1], "device-type-identifier", 8);
    drv_usecwait(30000);
    delay(2);
    i2c_transfer_epilogue(f.hdl[1]);
    plat_kernel_trace(0);
    char *text = plat_kernel_trace_take();
    ASSERT_NE(text, nullptr);
    std::string t = text;
    free(text);
    long long us = (long long)(t0 / 1000);
    char expect[1024];
    snprintf(expect, sizeof expect,
             "{\"ev\":\"prologue\",\"t\":%lld,\"bus\":1,\"instance\":5,\"ok\":true}\n"
             "{\"ev\":\"transfer\",\"t\":%lld,\"bus\":1,\"instance\":5,\"dti\":10,\"w\":\"02\",\"r\":\"%02x\",\"ok\":true}\n"
             "{\"ev\":\"dti\",\"t\":%lld,\"instance\":5,\"dti\":8}\n"
             "{\"ev\":\"busywait\",\"t\":%lld,\"instance\":5,\"us\":30000}\n"
             "{\"ev\":\"sleep\",\"t\":%lld,\"instance\":5,\"us\":20000}\n"
             "{\"ev\":\"epilogue\",\"t\":%lld,\"bus\":1,\"instance\":5,\"ok\":true}\n",
             us, us + 100, (unsigned)x.r[0], us + 100, us + 100, us + 30100, us + 50100);
    EXPECT_EQ(t, expect);
    EXPECT_EQ(gethrtime() - t0, (hrtime_t)50100 * 1000) << "waits and the transfer advance the virtual clock";
}

TEST(Trace, TraceFileGetsEveryEventWhileSet)
{
    std::string path = root + "/var/trace-file.jsonl";
    unlink(path.c_str());
    free(plat_kernel_trace_take());
    kern::set_current_instance(-1);
    kern::trace_to_file(path);
    hrtime_t t0 = gethrtime();
    drv_usecwait(5);
    delay(1);
    kern::trace_to_file("");
    drv_usecwait(7);
    long long us = (long long)(t0 / 1000);
    char expect[256];
    snprintf(expect, sizeof expect,
             "{\"ev\":\"busywait\",\"t\":%lld,\"us\":5}\n{\"ev\":\"sleep\",\"t\":%lld,\"us\":10000}\n", us, us + 5);
    EXPECT_EQ(read_file(path), expect);
    EXPECT_EQ(plat_kernel_trace_take(), nullptr) << "the file alone does not fill the in-memory trace";
    unlink(path.c_str());
}

TEST(UserCopy, FaultsAreErrorsNotCrashes)
{
    long page = sysconf(_SC_PAGESIZE);
    auto *p = static_cast<uint8_t *>(mmap(nullptr, (size_t)page * 2, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(p, MAP_FAILED);
    memset(p, 0x5a, (size_t)page);
    ASSERT_EQ(mprotect(p + page, (size_t)page, PROT_NONE), 0);
    uint8_t buf[16] = {};
    EXPECT_EQ(ddi_copyin(p + page - 16, buf, 16, 0), 0);
    EXPECT_EQ(buf[15], 0x5a);
    EXPECT_EQ(ddi_copyin(p + page - 8, buf, 16, 0), -1) << "straddles an unmapped page";
    EXPECT_EQ(ddi_copyin(nullptr, buf, 4, 0), -1);
    EXPECT_EQ(ddi_copyout(buf, p + page, 4, 0), -1);
    ASSERT_EQ(mprotect(p, (size_t)page, PROT_READ), 0);
    EXPECT_EQ(ddi_copyout(buf, p, 4, 0), -1) << "read-only memory";
    EXPECT_EQ(ddi_copyin(p, buf, 4, FKIOCTL), 0);
    munmap(p, (size_t)page * 2);
    EXPECT_EQ(ddi_model_convert_from(DATAMODEL_ILP32), (uint_t)DDI_MODEL_ILP32);
    EXPECT_EQ(ddi_model_convert_from(DATAMODEL_LP64), (uint_t)DDI_MODEL_NONE);
}

TEST(Kmem, CountsWhatIsOutstanding)
{
    size_t n0, b0 = plat_kernel_kmem_outstanding(&n0);
    void *a = kmem_alloc(100, KM_SLEEP);
    void *z = kmem_zalloc(28, KM_SLEEP);
    size_t n1, b1 = plat_kernel_kmem_outstanding(&n1);
    EXPECT_EQ(b1 - b0, 128u);
    EXPECT_EQ(n1 - n0, 2u);
    EXPECT_EQ(static_cast<uint8_t *>(z)[27], 0);
    kmem_free(a, 100);
    kmem_free(z, 28);
    size_t n2, b2 = plat_kernel_kmem_outstanding(&n2);
    EXPECT_EQ(b2, b0);
    EXPECT_EQ(n2, n0);
    EXPECT_DEATH(kmem_free(kmem_alloc(8, KM_SLEEP), 9), "wrong size");
}

TEST(Image, XxdAndByteLines)
{
    kern::eeprom_image a = kern::parse_image("00000000: 2311 0c01 8529 0008 0060 0003 080b 8000  #....)...`......\n"
                                             "00000010: 0102                                     ..\n",
                                             "a.hex");
    EXPECT_EQ(a[0], 0x23);
    EXPECT_EQ(a[3], 0x01);
    EXPECT_EQ(a[15], 0x00);
    EXPECT_EQ(a[17], 0x02);
    EXPECT_EQ(a[18], 0xff) << "the rest reads 0xFF";
    kern::eeprom_image b = kern::parse_image("0000: 92 13 0b 01 04 19 00 09 0b 11 01 08 0a 00 fe 00\n\n0010: AB\n", "b.hex");
    EXPECT_EQ(b[0], 0x92);
    EXPECT_EQ(b[16], 0xab);

    struct bad {
        const char *text;
        const char *message;
    } bads[] = {
        {"", "b.hex: holds no bytes"},
        {"0000 11 22\n", "b.hex:1: expected"},
        {"0000: 11 22\n0004: 33\n", "b.hex:2: offset 4 does not follow byte 2"},
        {"0000: 1g\n", "b.hex:1: bad hex bytes \"1g\""},
        {"0000: 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 00 11\n", "b.hex:1: expected 1 to 16 bytes"},
    };
    for (const bad &x : bads) {
        try {
            kern::parse_image(x.text, "b.hex");
            ADD_FAILURE() << x.text;
        } catch (const plat::machine_file_error &e) {
            EXPECT_NE(std::string(e.what()).find(x.message), std::string::npos) << e.what();
        }
    }
    std::string big;
    for (int off = 0; off <= 512; off += 16) {
        char line[80];
        snprintf(line, sizeof line, "%04x: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n", off);
        big += line;
    }
    EXPECT_THROW(kern::parse_image(big, "c.hex"), plat::machine_file_error);
}

TEST(MachineFile, MalformedDescriptionsFailTheBootNamingThePlace)
{
    write_file(root + "/platform/spd/one.hex", "0000: 23 11 0c 01\n");
    struct row {
        const char *json;
        const char *message;
    } rows[] = {
        {"{\"sockets\": 3}", "platform/spd.json: top level.sockets: must be an array"},
        {"{\"sockets\": [{\"dimms\": [{\"spd\": \"spd/one.hex\", \"slot\": \"x\"}]}]}",
         "sockets[0].dimms[0].slot"},
        {"{\"sockets\": [{\"dimms\": [{\"spd\": \"spd/none.hex\"}]}]}", "sockets[0].dimms[0].spd: platform/spd/none.hex cannot be read"},
        {"{\"sockets\": [{\"dimms\": [{\"spd\": \"../etc/x\"}]}]}", "without \"..\""},
        {"{\"sockets\": [{\"dimms\": [{\"spd\": \"spd/one.hex\", \"faults\": {\"nackOffset\": 600}}]}]}",
         "nackOffset: must lie in 0..511"},
        {"{\"driverBuild\": \"fast\"}", "driverBuild: must be"},
        {"{\"colour\": 1}", "unknown member \"colour\""},
        {"{\"traceFile\": \"../trace\"}", "traceFile: must be a path inside the machine root"},
        {"{\"traceFile\": 1}", "traceFile: must be a path inside the machine root"},
        {"{\"sockets\": [{\"dimms\": [{\"spd\": \"spd/one.hex\", \"controller\": {\"family\": \"acme\"}}]}]}",
         "sockets[0].dimms[0].controller.family: must be"},
        {"{\"sockets\": [{\"dimms\": [{\"spd\": \"spd/one.hex\", \"controller\": {\"family\": \"agiga\", "
         "\"registers\": [1]}}]}]}",
         "controller.registers: must be an object"},
        {"{\"sockets\": [{\"dimms\": [{\"spd\": \"spd/one.hex\", \"controller\": {\"family\": \"smart\", "
         "\"registers\": {\"0x100\": 1}}}]}]}",
         "controller.registers.0x100: \"0x100\" lies above 0xFF"},
        {"{\"sockets\": [{\"dimms\": [{\"spd\": \"spd/one.hex\", \"controller\": {\"family\": \"agiga\", "
         "\"debugLog\": \"x\"}}]}]}",
         "controller: unknown member \"debugLog\""},
        {"{\"sockets\": [{\"dimms\": [{\"spd\": \"spd/one.hex\", \"controller\": {\"family\": \"smart\", "
         "\"faults\": {\"stuckCommands\": []}}}]}]}",
         "controller.faults: unknown member \"stuckCommands\""},
        {"{\"sockets\": [{\"dimms\": [{\"spd\": \"spd/one.hex\", \"controller\": {\"family\": \"jesd245\", "
         "\"pages\": {\"0\": {\"0x10\": 300}}}}]}]}",
         "controller.pages.0.0x10: out of range"},
        {"{\"properties\": {\"smart-debug-log-access\": [300, 76]}}",
         "platform/spd.json: properties.smart-debug-log-access[0]: out of range"},
        {"{\"properties\": {\"smart-unlock-sequence\": [85, 170, 51, 1204]}}",
         "platform/spd.json: properties.smart-unlock-sequence[3]: out of range"},
        {"{\"properties\": {\"smart-device-mode\": [78, -1]}}",
         "platform/spd.json: properties.smart-device-mode[1]: must not be negative"},
        {"{\"properties\": {\"smart-device-mode\": 256}}",
         "platform/spd.json: properties.smart-device-mode: out of range"},
        {"{\"sockets\": [", "platform/spd.json: line 1"},
    };
    for (const row &r : rows) {
        write_file(root + "/platform/spd.json", r.json);
        StderrCapture err;
        EXPECT_EQ(plat_kernel_boot(), EIO) << r.json;
        EXPECT_FALSE(plat_kernel_booted());
        std::string text = err.text();
        EXPECT_NE(text.find(r.message), std::string::npos) << text;
    }
    unlink((root + "/platform/spd.json").c_str());
}

} // namespace
