// The simulated drives through the device-node layer: the drives file's
// checks, the nodes simctl makes, INQUIRY, the refusals of the pass-through
// (sense data, strict transfer lengths), power cycles, the transcript and
// the journal that completes a state write a killed process left half-way.

#include <plat/dkio.h>
#include <plat/uscsi.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "drive_desc.h"
#include "drive_model.h"
#include "hmon_test.h"
#include "plat_dev.h"
#include "tcg_stream.h"

namespace {

using bytes = std::vector<uint8_t>;
// Runs the simulated drives under a machine root shared by the whole process. Tests start from
// write_drives, which replaces the drives file and wipes the drives' state; those that send
// commands then call make_nodes, since command opens a raw node to send its USCSICMD. The checks
// compare data, residuals and sense bytes, and the files under /var/sim/drives. For the Enterprise
// drive, payload frames the tokens and exchange sends them and fetches the reply.
const std::string &root = hmon_test::process_machine_root();

// The digits after c0t are the WWN the tests give this drive. The name also forms the paths of its
// node, state, lock and log files.
const char *const SAS = "c0t5000CCA2A1B2C001d0";

// Removes the state, lock and log files of earlier tests, so a drive starts from what the new file
// describes. The text is written unchecked, so a test can pass a broken file.
void write_drives(const std::string &text)
{
    std::filesystem::remove_all(root + "/var/sim/drives");
    std::filesystem::create_directories(root + "/platform");
    hmon_test::write_file(root + "/platform/drives.json", text);
}

struct result {
    int ret, err;
    short status;
    size_t resid;
    bytes sense;
};

// Sends one CDB to the drive's raw node, with buf as the data in either direction. The size of buf
// becomes the transfer length, so the caller must size it first.
result command(const char *ctd, bytes cdb, bytes &buf, int flags = USCSI_RQENABLE)
{
    int fd = plat_open(("/dev/rdsk/" + std::string(ctd) + "p0").c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    uint8_t sense[252] = {0};
    uscsi_cmd c = {};
    c.uscsi_cdb = (caddr_t)cdb.data();
    c.uscsi_cdblen = (uint8_t)cdb.size();
    c.uscsi_bufaddr = (caddr_t)buf.data();
    c.uscsi_buflen = buf.size();
    c.uscsi_rqbuf = (caddr_t)sense;
    c.uscsi_rqlen = sizeof(sense);
    c.uscsi_flags = flags;
    result r{};
    r.ret = plat_ioctl(fd, USCSICMD, (intptr_t)&c);
    // Taken before plat_close, which may change errno.
    r.err = r.ret < 0 ? errno : 0;
    r.status = c.uscsi_status;
    r.resid = c.uscsi_resid;
    // uscsi_rqresid counts the sense bytes not filled in: 234 left of 252 means 18 received.
    r.sense.assign(sense, sense + (sizeof(sense) - c.uscsi_rqresid));
    plat_close(fd);
    return r;
}

TEST(DrivesFile, RefusesWhatItDoesNotKnow)
{
    // Each row must fail on the member its second string names. The short WWN has 14 digits
    // instead of 16, the MSID has 33 characters where the default has 32, and the PIN has 2 hex
    // digits where other tests give 64.
    const struct {
        const char *file;
        const char *where;
    } rows[] = {
        {"[]", "must be an object"},
        {"{\"drives\": 5}", "drives: must be an array"},
        {"{\"drives\": [{\"ctd\": \"c1d0\", \"family\": \"opal2\", \"wwn\": \"5000CCA2A1B2C0\"}]}", "drives[0].wwn"},
        {"{\"drives\": [{\"ctd\": \"c1d0\", \"family\": \"opal3\", \"wwn\": \"5000CCA2A1B2C001\"}]}", "drives[0].family"},
        {"{\"drives\": [{\"ctd\": \"c1/d0\", \"family\": \"none\", \"wwn\": \"5000CCA2A1B2C001\"}]}", "drives[0].ctd"},
        {"{\"drives\": [{\"ctd\": \"c1d0\", \"family\": \"none\", \"wwn\": \"5000CCA2A1B2C001\", \"colour\": 1}]}",
         "unknown member \"colour\""},
        {"{\"drives\": [{\"ctd\": \"c1d0\", \"family\": \"none\", \"wwn\": \"5000CCA2A1B2C001\"},"
         " {\"ctd\": \"c1d0\", \"family\": \"none\", \"wwn\": \"5000CCA2A1B2C002\"}]}",
         "drives[1].ctd: names a drive twice"},
        {"{\"drives\": [{\"ctd\": \"c1d0\", \"family\": \"opal2\", \"wwn\": \"5000CCA2A1B2C001\", \"msid\": "
         "\"123456789012345678901234567890123\"}]}",
         "drives[0].msid"},
        {"{\"drives\": [{\"ctd\": \"c1d0\", \"family\": \"opal2\", \"wwn\": \"5000CCA2A1B2C001\", \"owned\": "
         "{\"pin\": \"00\"}}]}",
         "drives[0].owned.pin"},
        {"{\"drives\": [{\"ctd\": \"c1d0\", \"family\": \"opal2\", \"wwn\": \"5000CCA2A1B2C001\", \"comIds\": "
         "{\"count\": 3}}]}",
         "drives[0].comIds.count"},
        {"{\"drives\": [{\"ctd\": \"c1d0\", \"family\": \"opal2\", \"wwn\": \"5000CCA2A1B2C001\", \"faults\": "
         "{\"ecomm\": -1}}]}",
         "drives[0].faults.ecomm"},
        {"{\"hostid\": \"xyz\", \"drives\": []}", "hostid"},
    };
    for (const auto &r : rows) {
        write_drives(r.file);
        std::vector<drive_sim::drive_desc> d;
        std::string why;
        EXPECT_FALSE(drive_sim::load_drives(d, why)) << r.file;
        EXPECT_NE(why.find(root + "/platform/drives.json"), std::string::npos) << why;
        EXPECT_NE(why.find(r.where), std::string::npos) << why;
    }
    // Only the required members and a host ID are set, so the checks below cover defaults, such as
    // ComIDs 0x07FE and 0x07FF. The WWN is in lower case here and must read the same.
    write_drives("{\"hostid\": \"0x8a3f1c02\", \"drives\": [{\"ctd\": \"c1d0\", \"family\": \"enterprise\", "
                 "\"wwn\": \"5000cca2a1b2c001\"}]}");
    drive_sim::drives_file f;
    std::string why;
    ASSERT_TRUE(drive_sim::load_drives_file(f, why)) << why;
    EXPECT_EQ(*f.hostid, 0x8a3f1c02u);
    ASSERT_EQ(f.drives.size(), 1u);
    EXPECT_EQ(f.drives[0].wwn, 0x5000CCA2A1B2C001ULL);
    EXPECT_EQ(f.drives[0].comid_base, 0x07FE);
    EXPECT_EQ(f.drives[0].comid_count, 2);
    EXPECT_EQ(f.drives[0].msid.size(), 32u);
    EXPECT_TRUE(f.drives[0].fixed);
}

// The SAS drive gets a node directly under /dev/rdsk, while the NVMe drive gets its nodes under
// /devices and a link to the raw one. The test checks the paths made, the link, and what the disk
// ioctls answer through each.
TEST(Nodes, ScsiNodesAndNvmeLinksBesideTheirControllers)
{
    write_drives("{\"drives\": [{\"ctd\": \"" + std::string(SAS) +
                 "\", \"family\": \"enterprise\", \"wwn\": \"5000CCA2A1B2C001\"},"
                 "{\"ctd\": \"c4t1d0\", \"transport\": \"nvme\", \"family\": \"opal2\", \"wwn\": "
                 "\"0025385A71B2C3D4\", \"ssd\": true}]}");
    std::vector<std::string> made;
    std::string why;
    ASSERT_TRUE(drive_sim::make_nodes(&made, why)) << why;
    EXPECT_EQ(made, (std::vector<std::string>{"/dev/rdsk/" + std::string(SAS) + "p0",
                                              "/devices/pci@0,0/pci8086,2030@1/nvme@0:devctl",
                                              "/devices/pci@0,0/pci8086,2030@1/nvme@0:0025385A71B2C3D4",
                                              "/devices/pci@0,0/pci8086,2030@1/nvme@0/blkdev@w0025385A71B2C3D4,0:q,raw",
                                              "/dev/rdsk/c4t1d0p0"}));
    char target[256] = {0};
    ASSERT_GT(readlink((root + "/dev/rdsk/c4t1d0p0").c_str(), target, sizeof(target) - 1), 0);
    // The target is relative: two steps up from /dev/rdsk is the machine root, so the link stays
    // inside it.
    EXPECT_STREQ(target, "../../devices/pci@0,0/pci8086,2030@1/nvme@0/blkdev@w0025385A71B2C3D4,0:q,raw");
    struct stat st;
    ASSERT_EQ(plat_stat("/dev/rdsk/c4t1d0p0", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(major(st.st_rdev), 203u);
    ASSERT_TRUE(drive_sim::make_nodes(nullptr, why)) << why; // again: nothing changes
    // The controllers: "sd" and "nvme", and the medium.
    for (const auto &[ctd, cname, ssd] : {std::tuple{SAS, "sd", 0u}, std::tuple{"c4t1d0", "nvme", 1u}}) {
        int fd = plat_open(("/dev/rdsk/" + std::string(ctd) + "p0").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        dk_cinfo ci;
        dk_minfo_ext mi;
        ASSERT_EQ(plat_ioctl(fd, DKIOCINFO, (intptr_t)&ci), 0);
        ASSERT_EQ(plat_ioctl(fd, DKIOCGMEDIAINFOEXT, (intptr_t)&mi), 0);
        EXPECT_STREQ(ci.dki_cname, cname);
        EXPECT_EQ(mi.dki_solid_state, ssd);
        plat_close(fd);
    }
    int fd = plat_open("/devices/pci@0,0/pci8086,2030@1/nvme@0:devctl", O_RDWR);
    ASSERT_GE(fd, 0);
    dk_cinfo ci;
    EXPECT_EQ(plat_ioctl(fd, DKIOCINFO, (intptr_t)&ci), -1); // the controller node has the NVMe ioctls only
    EXPECT_EQ(errno, ENOTTY);
    plat_close(fd);
}

// Gives each test three drives: an owned Opal drive, c1d0 without TCG support, and c2d0 with
// strict transfer lengths and an empty INQUIRY answer. SetUp wipes their state each time, so a
// test may damage files or lock a drive without affecting the next.
class Commands : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_drives("{\"drives\": [{\"ctd\": \"" + std::string(SAS) +
                     "\", \"family\": \"opal2\", \"wwn\": \"5000CCA2A1B2C001\", \"owned\": {\"pin\": \"" +
                     std::string(64, 'a') + "\"}},"
                     "{\"ctd\": \"c1d0\", \"family\": \"none\", \"wwn\": \"5000CCA2A1B2C002\"},"
                     "{\"ctd\": \"c2d0\", \"family\": \"opal2\", \"wwn\": \"5000CCA2A1B2C003\", \"faults\": "
                     "{\"strictCdbLength\": true, \"inquiryNoData\": true}}]}");
        std::string why;
        ASSERT_TRUE(drive_sim::make_nodes(nullptr, why)) << why;
    }
};

TEST_F(Commands, InquiryDeviceIdentification)
{
    bytes page(512, 0xEE);
    result r = command(SAS, {0x12, 0x01, 0x83, 0x00, 0xfc, 0x00}, page, USCSI_RQENABLE | USCSI_READ);
    EXPECT_EQ(r.ret, 0);
    // The page is a 4-byte header and 0x0C bytes more, so 16 bytes arrive although the CDB allows
    // 0xFC; the residual is the rest of the buffer.
    EXPECT_EQ(r.resid, 512u - 16u);
    EXPECT_EQ(bytes(page.begin(), page.begin() + 16),
              (bytes{0x00, 0x83, 0x00, 0x0C, 0x01, 0x03, 0x00, 0x08, 0x50, 0x00, 0xCC, 0xA2, 0xA1, 0xB2, 0xC0, 0x01}));
    // With inquiryNoData the command succeeds but moves nothing, so the residual is the whole
    // buffer.
    result none = command("c2d0", {0x12, 0x01, 0x83, 0x00, 0xfc, 0x00}, page);
    EXPECT_EQ(none.ret, 0);
    EXPECT_EQ(none.resid, 512u);
    // The standard INQUIRY data is not modelled: INVALID FIELD IN CDB.
    result std_inq = command(SAS, {0x12, 0x00, 0x00, 0x00, 0x60, 0x00}, page);
    EXPECT_EQ(std_inq.err, EIO);
    EXPECT_EQ(std_inq.status, STATUS_CHECK);
    // The size is checked before bytes are read by index. Byte 2 of fixed-format sense data is the
    // sense key, 0x05 for ILLEGAL REQUEST, and byte 12 the additional sense code.
    ASSERT_GE(std_inq.sense.size(), 14u);
    EXPECT_EQ(std_inq.sense[2], 0x05);
    EXPECT_EQ(std_inq.sense[12], 0x24);
}

TEST_F(Commands, RefusalsCarrySenseData)
{
    bytes buf(512);
    // In the 0xA2 and 0xB5 CDBs byte 1 is the protocol, bytes 2 and 3 the ComID, and bytes 6 to 9
    // the length. With 0x80 in byte 4 the length counts 512-byte blocks, so 1 matches the buffer
    // and 2 asks for 1024 bytes.
    const struct {
        const char *ctd;
        bytes cdb;
        uint8_t asc;
    } rows[] = {
        {"c1d0", {0xa2, 0x01, 0x00, 0x01, 0x80, 0, 0, 0, 0, 0x01, 0, 0}, 0x20},  // no TCG support
        {SAS, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0x20},                            // READ(10): not modelled
        {"c2d0", {0xa2, 0x01, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0, 0}, 0x24},  // length 0 with 512 bytes
        {"c2d0", {0xa2, 0x01, 0x00, 0x01, 0x80, 0, 0, 0, 0, 0x02, 0, 0}, 0x24},  // two blocks
        {SAS, {0xa2, 0x05, 0x00, 0x01, 0x80, 0, 0, 0, 0, 0x01, 0, 0}, 0x24},     // protocol 5
        {SAS, {0xb5, 0x01, 0x20, 0x00, 0x80, 0, 0, 0, 0, 0x01, 0, 0}, 0x24},     // not one of its ComIDs
    };
    for (const auto &r : rows) {
        result x = command(r.ctd, r.cdb, buf);
        EXPECT_EQ(x.err, EIO) << r.ctd;
        EXPECT_EQ(x.status, STATUS_CHECK);
        ASSERT_EQ(x.sense.size(), 18u);
        EXPECT_EQ(x.sense[0], 0x70);
        EXPECT_EQ(x.sense[2], 0x05);
        EXPECT_EQ(x.sense[12], r.asc) << r.ctd;
    }
    // Lenient by default: a length of 0 moves the buffer.
    result ok = command(SAS, {0xa2, 0x01, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0, 0}, buf);
    EXPECT_EQ(ok.ret, 0);
    EXPECT_EQ(ok.resid, 0u);
}

// Reads the Locking feature of Level 0 discovery before and after a power cycle, so the change of
// one flag shows that the cycle locked the drive. An unknown drive name must be refused, while
// "all" is accepted.
TEST_F(Commands, PowerCycleAppliesLockOnReset)
{
    bytes buf(512);
    command(SAS, {0xb5, 0x01, 0x00, 0x01, 0x80, 0, 0, 0, 0, 0x01, 0, 0}, buf);
    result d = command(SAS, {0xa2, 0x01, 0x00, 0x01, 0x80, 0, 0, 0, 0, 0x01, 0, 0}, buf);
    ASSERT_EQ(d.ret, 0);
    // The discovery header takes 48 bytes, the first feature descriptor 16 and the Locking
    // descriptor's own header 4, so its flags are at byte 68.
    EXPECT_EQ(buf[48 + 16 + 4], 0x0B); // Locking: supported, enabled, media encryption; not locked
    std::string why;
    ASSERT_TRUE(drive_sim::power_cycle_drives(SAS, why)) << why;
    command(SAS, {0xa2, 0x01, 0x00, 0x01, 0x80, 0, 0, 0, 0, 0x01, 0, 0}, buf);
    EXPECT_EQ(buf[48 + 16 + 4], 0x0F); // locked
    EXPECT_FALSE(drive_sim::power_cycle_drives("c9d9", why));
    EXPECT_NE(why.find("no drive \"c9d9\""), std::string::npos);
    ASSERT_TRUE(drive_sim::power_cycle_drives("all", why)) << why;
    std::string log = hmon_test::read_file(root + "/var/sim/drives/" + std::string(SAS) + ".log");
    EXPECT_NE(log.find("{\"event\":\"power cycle\"}"), std::string::npos);
    // The CDB is logged as hex, and the members after it come from its bytes: protocol from 01 and
    // comId from 0001.
    EXPECT_NE(log.find("{\"cdb\":\"a20100018000000000010000\",\"protocol\":1,\"comId\":1,\"request\":\"Level 0 Discovery\",\"scsi\":\"good\"}"),
              std::string::npos);
}

// Replaces the state with valid JSON of the wrong shape. The command must fail with EIO and a
// message, rather than start over from the drives file.
TEST_F(Commands, BrokenStateIsReportedNotGuessed)
{
    bytes buf(512);
    command(SAS, {0xa2, 0x01, 0x00, 0x01, 0x80, 0, 0, 0, 0, 0x01, 0, 0}, buf);
    hmon_test::write_file(root + "/var/sim/drives/" + std::string(SAS) + ".json", "{\"cpin\": 3}");
    hmon_test::StderrCapture err;
    result r = command(SAS, {0xa2, 0x01, 0x00, 0x01, 0x80, 0, 0, 0, 0, 0x01, 0, 0}, buf);
    EXPECT_EQ(r.err, EIO);
    EXPECT_NE(err.text().find(".json: not a drive state"), std::string::npos);
}

// A drive's lock file that another user's process holds (it could read
// the file once) fails a command once its bound has passed, with EIO and
// the reason on standard error; the next command after the holder goes
// narrows the file to 0600.
TEST_F(Commands, ALockHeldByAnotherUserFailsTheCommand)
{
    bytes buf(512);
    const bytes discovery = {0xa2, 0x01, 0x00, 0x01, 0x80, 0, 0, 0, 0, 0x01, 0, 0};
    ASSERT_EQ(command(SAS, discovery, buf).ret, 0);
    const std::string lock = root + "/var/sim/drives/" + std::string(SAS) + ".lock";
    hmon_test::LockHeldByAnotherUser holder(lock);
    if (!holder.held())
        GTEST_SKIP() << "this machine cannot run a process as uid 65534";
    // Widened so that the 0600 check at the end shows a later command narrowing the mode.
    ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
    hmon_test::StderrCapture err;
    EXPECT_EQ(holder.while_held([&] { return command(SAS, discovery, buf).err; }), std::optional<int>(EIO))
        << "the command waited for the lock without a bound";
    EXPECT_NE(err.text().find("drive: " + lock + ": " + strerror(EWOULDBLOCK)), std::string::npos);
    holder.release();
    EXPECT_EQ(command(SAS, discovery, buf).ret, 0);
    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The journal a state write leaves at the start of the lock file: "SIMJ
// <length> <FNV-1a 64>" and the image.
std::string journal(const std::string &image, bool intact)
{
    // FNV-1a XORs each byte in before the multiplication, whose overflow wraps at 64 bits as the
    // hash needs.
    uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : image)
        h = (h ^ c) * 1099511628211ULL;
    char head[64];
    // The length takes 8 hex digits and the hash 16. Adding 1 to the hash spoils the check value
    // alone, while the length and the image stay right.
    snprintf(head, sizeof(head), "SIMJ %08zx %016llx\n", image.size(), (unsigned long long)(intact ? h : h + 1));
    return head + image;
}

// Plays two points at which a state write can be cut off, by writing the lock and state files by
// hand and then sending a command. keyGeneration is the marker: 0 in the old image, 7 in the new
// one.
TEST_F(Commands, AWriteLeftHalfWayIsCompletedByTheNextCommand)
{
    bytes buf(512);
    const bytes discovery = {0xa2, 0x01, 0x00, 0x01, 0x80, 0, 0, 0, 0, 0x01, 0, 0};
    ASSERT_EQ(command(SAS, discovery, buf).ret, 0);
    std::string state = root + "/var/sim/drives/" + std::string(SAS) + ".json";
    std::string lock = root + "/var/sim/drives/" + std::string(SAS) + ".lock";
    std::string old_image = hmon_test::read_file(state);
    const std::string from = "\"keyGeneration\": 0", to = "\"keyGeneration\": 7";
    size_t at = old_image.find(from);
    ASSERT_NE(at, std::string::npos) << old_image;
    std::string new_image = std::string(old_image).replace(at, from.size(), to);
    // Killed while the state file was being rewritten: the journal is whole, the state file is not.
    hmon_test::write_file(lock, journal(new_image, true), 0600);
    // Half an image does not parse as a state, so the command can succeed with the new value only
    // by restoring it from the journal.
    hmon_test::write_file(state, new_image.substr(0, new_image.size() / 2), 0600);
    ASSERT_EQ(command(SAS, discovery, buf).ret, 0);
    EXPECT_NE(hmon_test::read_file(state).find(to), std::string::npos) << hmon_test::read_file(state);
    // Killed while the journal was being written: the state file is still the old one and serves.
    hmon_test::write_file(lock, journal(old_image, false), 0600);
    ASSERT_EQ(command(SAS, discovery, buf).ret, 0);
    EXPECT_NE(hmon_test::read_file(state).find(to), std::string::npos) << hmon_test::read_file(state);
}

} // namespace

namespace {

// An Enterprise drive driven with raw payloads (ComID 0x07FF): its replies
// hold the values where a fixed-payload host reads them.
struct enterprise_session {
    uint32_t tsn = 0, hsn = 0;

    // Frames tokens in one 512-byte block: a ComPacket header of 20 bytes, a packet header of 24
    // and a subpacket header of 12, which puts the tokens at byte 56. They may take at most 456
    // bytes. A tsn and hsn of 0 address the session manager.
    static bytes payload(const std::vector<uint8_t> &tokens, uint32_t tsn, uint32_t hsn)
    {
        bytes p(512, 0);
        auto put = [&p](size_t at, uint32_t v) {
            for (int i = 0; i < 4; i++)
                p[at + i] = (uint8_t)(v >> (24 - 8 * i));
        };
        // The data is padded to a multiple of 4 and the two outer lengths count the padding: 63
        // token bytes give a packet length of 12 + 64 = 76 and a ComPacket length of 100. The
        // subpacket length at byte 52 stays 63.
        uint32_t n = (uint32_t)tokens.size(), packet = 12 + (n + 3) / 4 * 4;
        p[4] = 0x07;
        p[5] = 0xff;
        put(16, 24 + packet);
        put(20, tsn);
        put(24, hsn);
        put(40, packet);
        put(52, n);
        std::copy(tokens.begin(), tokens.end(), p.begin() + 56);
        return p;
    }
    // A method call takes two commands in this order: 0xB5 sends the payload, then 0xA2 on the
    // same ComID fetches the reply. out is copied because command takes a buffer it may change.
    static bytes exchange(const char *ctd, const bytes &out)
    {
        bytes buf = out, reply(512);
        EXPECT_EQ(command(ctd, {0xb5, 0x01, 0x07, 0xff, 0x80, 0, 0, 0, 0, 0x01, 0, 0}, buf).ret, 0);
        EXPECT_EQ(command(ctd, {0xa2, 0x01, 0x07, 0xff, 0x80, 0, 0, 0, 0, 0x01, 0, 0}, reply, USCSI_RQENABLE | USCSI_READ).ret, 0);
        return reply;
    }
};

drive_sim::uid U(std::initializer_list<uint8_t> b)
{
    drive_sim::uid u{};
    std::copy(b.begin(), b.end(), u.begin());
    return u;
}

// Checks that replies put their values at fixed byte positions, which holds only while the drive
// writes fixed-width integers, since a shorter atom would move everything after it. Two sessions
// run in turn, on the Admin SP and on the Enterprise Locking SP.
TEST(EnterpriseDrive, ReplyOffsets)
{
    const std::string ctd = "c0t5000CCA2A1B2C005d0";
    const std::string msid = "MSIDmsidMSIDmsidMSIDmsidMSIDmsid";
    write_drives("{\"drives\": [{\"ctd\": \"" + ctd + "\", \"family\": \"enterprise\", \"wwn\": \"5000CCA2A1B2C005\", "
                 "\"msid\": \"" + msid + "\", \"owned\": {\"pin\": \"" + std::string(64, 'b') + "\"}}]}");
    std::string why;
    ASSERT_TRUE(drive_sim::make_nodes(nullptr, why)) << why;
    using drive_sim::token_writer;
    const drive_sim::uid sm = U({0, 0, 0, 0, 0, 0, 0, 0xFF}), start = U({0, 0, 0, 0, 0, 0, 0xFF, 0x02});
    // Opens a write session and returns the TSN from the reply. The call token at 56 and two
    // 9-byte UID atoms put the list start at 75; the HSN takes 76 to 80, and the TSN's header at
    // 81 leaves its value at 82 to 85.
    auto open = [&](const drive_sim::uid &sp, uint32_t hsn) {
        token_writer w(false);
        w.control(0xF8).uid8(sm).uid8(start).control(0xF0).uint(hsn, 4).uid8(sp).uint(1).control(0xF1).status_list(0);
        bytes r = enterprise_session::exchange(ctd.c_str(), enterprise_session::payload(w.out(), 0, 0));
        EXPECT_EQ(r[76], 0x84);
        return (uint32_t)r[82] << 24 | (uint32_t)r[83] << 16 | (uint32_t)r[84] << 8 | r[85];
    };
    // An open session holds its ComID, so it must end before the next open. The drive answers the
    // end-of-session token with the same token.
    auto end = [&](uint32_t tsn, uint32_t hsn) {
        bytes r = enterprise_session::exchange(ctd.c_str(), enterprise_session::payload({0xFA}, tsn, hsn));
        EXPECT_EQ(r[56], 0xFA);
    };
    // Admin SP: C_PIN_MSID's PIN from byte 66.
    uint32_t tsn = open(U({0, 0, 0x02, 0x05, 0, 0, 0, 0x01}), 0x11223344);
    {
        token_writer w(false);
        w.control(0xF8).uid8(U({0, 0, 0, 0x0B, 0, 0, 0x84, 0x02})).uid8(U({0, 0, 0, 0x06, 0, 0, 0, 0x06}));
        w.control(0xF0).control(0xF0).control(0xF2).text("startColumn").text("PIN").control(0xF3);
        w.control(0xF2).text("endColumn").text("PIN").control(0xF3).control(0xF1).control(0xF1).status_list(0);
        ASSERT_EQ(w.out().size(), 63u);
        bytes r = enterprise_session::exchange(ctd.c_str(), enterprise_session::payload(w.out(), tsn, 0x11223344));
        EXPECT_EQ(std::string(r.begin() + 66, r.begin() + 98), msid);
    }
    end(tsn, 0x11223344);
    // Enterprise Locking SP: Authenticate's result at 57, Band0's values at 127, 142, 161, 182.
    tsn = open(U({0, 0, 0x02, 0x05, 0, 0x01, 0, 0x01}), 0x55667788);
    // The owned PIN of 64 hex digits b is 32 bytes of 0xBB. The wrong PIN goes first: Authenticate
    // answers it with result 0 while the method status is still success. The right one, sent last,
    // leaves the session authenticated for the read of Band0.
    for (const auto &[pin, result] : {std::pair{std::string(32, '\xAB'), 0}, std::pair{std::string(32, '\xBB'), 1}}) {
        token_writer w(false);
        w.control(0xF8).uid8(U({0, 0, 0, 0, 0, 0, 0, 0x01})).uid8(U({0, 0, 0, 0x06, 0, 0, 0, 0x0C})).control(0xF0);
        w.uid8(U({0, 0, 0, 0x09, 0, 0, 0x80, 0x01})).control(0xF2).text("Challenge");
        w.bytes(reinterpret_cast<const uint8_t *>(pin.data()), 32).control(0xF3).control(0xF1).status_list(0);
        ASSERT_EQ(w.out().size(), 82u);
        bytes r = enterprise_session::exchange(ctd.c_str(), enterprise_session::payload(w.out(), tsn, 0x55667788));
        EXPECT_EQ(r[57], result);
        // Bytes 54 and 55 are the low half of the subpacket length. The stream ends at 56 + l, and
        // the status lies four bytes before that, at 52 + l: a 9-byte reply has it at 61.
        uint32_t l = (uint32_t)r[54] << 8 | r[55];
        EXPECT_EQ(r[52 + l], 0); // the method status
    }
    {
        token_writer w(false);
        w.control(0xF8).uid8(U({0, 0, 0x08, 0x02, 0, 0, 0, 0x01})).uid8(U({0, 0, 0, 0x06, 0, 0, 0, 0x06}));
        // The inner list is empty and names no column range, so the reply carries the row's values
        // together.
        w.control(0xF0).control(0xF0).control(0xF1).control(0xF1).status_list(0);
        ASSERT_EQ(w.out().size(), 29u);
        bytes r = enterprise_session::exchange(ctd.c_str(), enterprise_session::payload(w.out(), tsn, 0x55667788));
        EXPECT_EQ(r[127], 0x00);                               // RangeStart 0, a tiny atom
        EXPECT_EQ(std::string(r.begin() + 131, r.begin() + 142), "RangeLength");
        EXPECT_EQ(r[142], 0x00);                               // RangeLength 0
        EXPECT_EQ(std::string(r.begin() + 146, r.begin() + 161), "ReadLockEnabled");
        EXPECT_EQ(r[161], 0x01);
        // This name starts 5 bytes after the previous value, the two before it only 4: with 16
        // characters it no longer fits a short atom, so its header takes two bytes, D0 10.
        EXPECT_EQ(std::string(r.begin() + 166, r.begin() + 182), "WriteLockEnabled");
        EXPECT_EQ(r[182], 0x01);
        uint32_t l = (uint32_t)r[54] << 8 | r[55];
        EXPECT_EQ(r[52 + l], 0);
    }
    end(tsn, 0x55667788);
}

} // namespace
