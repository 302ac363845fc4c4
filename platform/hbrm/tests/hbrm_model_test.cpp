// The simulated hbrm driver through the device-node layer, with records
// built by hand: the checks of its input, the errors and driver codes it
// answers with, what it records of each command, its table on disk and the
// fault switches. (The library's own tests cover the well-formed requests.)

#include <hbrm_io.h>
#include <plat_dev.h>
#include <plat_root.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"

namespace {

// Sends hand-built requests through plat_open and plat_ioctl and compares the answers with what
// the driver leaves on disk. The fixture gives each test a device node, no table, no command log
// and an open descriptor; op builds a register-style record and run wraps it in the ioctl
// argument. The table and the log under the machine root are the state that lasts between calls,
// so tests also write the table themselves to set up faults.
const std::string &root = hmon_test::process_machine_root();

std::string machine(const std::string &rel)
{
    return std::string(plat_root()) + "/" + rel;
}

class HbrmDriver : public ::testing::Test {
protected:
    int fd = -1;

    void SetUp() override
    {
        ASSERT_EQ(plat_dev_mknod(HBRM_ADMIN_DEVICE, "hbrm", 287, 0, nullptr, 0644), 0);
        // Removed before the open, because an open consults the table: a fault switch left by an
        // earlier test would make it fail. A file that is not there is no error here.
        for (const char *f : {"platform/hbrm.commands", "platform/hbrm.json"})
            std::remove(machine(f).c_str());
        fd = plat_open(HBRM_ADMIN_DEVICE, O_RDONLY);
        ASSERT_GE(fd, 0) << strerror(errno);
    }
    void TearDown() override
    {
        // Runs even when SetUp failed, and a test may have closed the descriptor itself and set it
        // to -1.
        if (fd >= 0)
            plat_close(fd);
    }

    // One command: the ioctl's errno (0 on success) and the argument as the driver left it.
    int run(uint32_t cmd, std::vector<uint8_t> in, std::vector<uint8_t> &out, hbrm_iocdata_t &io,
            uint32_t version = HBRM_IOC_VERSION)
    {
        io = hbrm_iocdata_t{};
        io.hbrm_version = version;
        // A value that no test expects, so a check for code 0 passes only if the driver really
        // wrote the field.
        io.hbrm_error = 0xdead;
        io.hbrm_ibuf_size = (uint32_t)in.size();
        // An empty vector is passed as address 0 with size 0, which is how a test says that there
        // is no buffer.
        io.hbrm_ibuf = in.empty() ? 0 : (uintptr_t)in.data();
        io.hbrm_obuf_size = (uint32_t)out.size();
        io.hbrm_obuf = out.empty() ? 0 : (uintptr_t)out.data();
        return plat_ioctl(fd, (int)cmd, (intptr_t)&io) < 0 ? errno : 0;
    }
};

// Builds a record of exactly the size its counts call for, plus extra bytes when a test wants the
// two to disagree. The buffer starts zeroed, so a text shorter than its slot is ended by a NUL.
// Nothing is checked here: the id and the addresses must fit their slots.
std::vector<uint8_t> op(const std::string &id, std::vector<std::string> local, std::vector<std::string> remote,
                        uint32_t extra = 0)
{
    std::vector<uint8_t> b(HBRM_SRG_HB_OP_SIZE(local.size() + remote.size()) + extra, 0);
    auto *rec = reinterpret_cast<hbrm_srg_hb_op_t *>(b.data());
    std::memcpy(rec->srg_id, id.data(), id.size());
    rec->trans_type = 1;
    rec->local_ip_count = (uint32_t)local.size();
    rec->remote_ip_count = (uint32_t)remote.size();
    size_t i = 0;
    // Local addresses come first and remote ones follow in the same array; only the counts tell
    // them apart. Two local and one remote fill slots 0 and 1, then slot 2.
    for (auto *list : {&local, &remote})
        for (const std::string &a : *list)
            std::memcpy(rec->ip_slots[i++], a.data(), a.size());
    return b;
}

TEST_F(HbrmDriver, RefusesMalformedInput)
{
    struct Case {
        const char *what;
        uint32_t cmd;
        std::vector<uint8_t> in;
        size_t out;
        uint32_t version;
        int error;
        uint32_t code;
    };
    std::vector<uint8_t> unterminated = op("", {}, {});
    // Fills the whole id slot, leaving no NUL to end it.
    std::memset(unterminated.data(), 'x', HBRM_SRG_ID_LEN);
    std::vector<uint8_t> lying = op("g", {"10.1.1.1"}, {});
    // Claims five remote addresses in a buffer that was sized for one address in all.
    reinterpret_cast<hbrm_srg_hb_op_t *>(lying.data())->remote_ip_count = 5;
    std::vector<uint8_t> open_slot = op("g", {"10.1.1.1"}, {});
    // Overwrites the address from byte 140 with 40 digits, so no NUL ends it.
    std::memset(open_slot.data() + 140, '1', 40);
    // Each row states the errno and the driver code together, since EINVAL alone does not tell
    // which check refused. Some rows also fix the order of checks: status without output names an
    // unknown group too, yet must answer with the buffer error. The unknown group row offers 4
    // bytes of output so that the lookup is reached.
    const Case cases[] = {
        {"another version", HBRM_CMD_REGISTER, op("g", {"10.1.1.1"}, {}), 0, 2, EINVAL, HBRM_ERR_VERSION},
        {"no input", HBRM_CMD_REGISTER, {}, 0, 1, EINVAL, HBRM_ERR_BUFFER},
        {"short input", HBRM_CMD_REGISTER, std::vector<uint8_t>(143, 0), 0, 1, EINVAL, HBRM_ERR_BUFFER},
        {"size and counts disagree", HBRM_CMD_REGISTER, op("g", {"10.1.1.1"}, {}, 4), 0, 1, EINVAL, HBRM_ERR_BUFFER},
        {"counts larger than the buffer", HBRM_CMD_REGISTER, lying, 0, 1, EINVAL, HBRM_ERR_BUFFER},
        {"empty id", HBRM_CMD_REGISTER, op("", {"10.1.1.1"}, {}), 0, 1, EINVAL, HBRM_ERR_ID},
        {"unterminated id", HBRM_CMD_REGISTER, unterminated, 0, 1, EINVAL, HBRM_ERR_ID},
        {"no address", HBRM_CMD_REGISTER, op("g", {"10.1.1.300"}, {}), 0, 1, EINVAL, HBRM_ERR_ADDRESS},
        {"unterminated slot", HBRM_CMD_REGISTER, open_slot, 0, 1, EINVAL, HBRM_ERR_ADDRESS},
        {"status without output", HBRM_CMD_STATUS, op("g", {}, {}), 0, 1, EINVAL, HBRM_ERR_BUFFER},
        {"unknown group", HBRM_CMD_STATUS, op("g", {}, {}), 4, 1, ENOENT, HBRM_ERR_NOENT},
        {"unknown command", 0x52000099, {}, 0, 1, ENOTTY, HBRM_ERR_CMD},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> out(c.out, 0);
        hbrm_iocdata_t io;
        EXPECT_EQ(run(c.cmd, c.in, out, io, c.version), c.error) << c.what;
        EXPECT_EQ(io.hbrm_error, c.code) << c.what;
    }
    EXPECT_FALSE(hmon_test::file_exists(machine("platform/hbrm.json")));  // nothing registered
    // Every command was recorded, failing ones too.
    std::string log = hmon_test::read_file(machine("platform/hbrm.commands"));
    // SetUp removed the log, so the number of lines must equal the number of cases exactly.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), (long)std::size(cases));
    // 1375731713 is 0x52000001, the register command of the first case. Its 184 bytes hold one
    // address, and the input is logged in hexadecimal, starting with 67 for the "g" of the id.
    EXPECT_NE(log.find(R"({"cmd":1375731713,"version":2,"ibufSize":184,"obufSize":0,"input":"67)"), std::string::npos) << log;
    // 1375731865 is 0x52000099, the unknown command, logged with an empty input.
    EXPECT_NE(log.find(R"({"cmd":1375731865,"version":1,"ibufSize":0,"obufSize":0,"input":""})"), std::string::npos) << log;
}

TEST_F(HbrmDriver, TableOnDiskAndTheAnswersOfACommand)
{
    std::vector<uint8_t> none;
    hbrm_iocdata_t io;
    ASSERT_EQ(run(HBRM_CMD_REGISTER, op("g1", {"10.1.1.1", "fe80::1"}, {"10.2.2.1"}), none, io), 0);
    EXPECT_EQ(io.hbrm_error, 0u);
    // A group without any address is accepted.
    ASSERT_EQ(run(HBRM_CMD_REGISTER, op("g2", {}, {}), none, io), 0);
    EXPECT_EQ(run(HBRM_CMD_REGISTER, op("g1", {}, {}), none, io), EEXIST);
    EXPECT_EQ(io.hbrm_error, (uint32_t)HBRM_ERR_EXISTS);
    std::string table = hmon_test::read_file(machine("platform/hbrm.json"));
    EXPECT_NE(table.find(R"({"id": "g1", "transType": 1, "localIps": ["10.1.1.1", "fe80::1"], "remoteIps": ["10.2.2.1"], "active": false})"),
              std::string::npos) << table;

    // A list with room for one id: one written, two in all.
    std::vector<uint8_t> one(HBRM_SRG_ID_LEN + 10, 0xff);
    ASSERT_EQ(run(HBRM_CMD_LIST, {}, one, io), 0);
    EXPECT_EQ(io.hbrm_obuf_nentries, 1u);
    EXPECT_EQ(io.hbrm_obuf_max_nentries, 2u);
    EXPECT_STREQ(reinterpret_cast<char *>(one.data()), "g1");
    EXPECT_EQ(one[HBRM_SRG_ID_LEN - 1], 0);    // the id's slot is zero-filled
    EXPECT_EQ(one[HBRM_SRG_ID_LEN], 0xff);     // nothing written past the entries

    // This command takes a bare id slot as input, not the record that op builds.
    std::vector<uint8_t> id(HBRM_SRG_ID_LEN, 0);
    std::memcpy(id.data(), "g1", 2);
    // Room for three records while two are expected: g1 pairs two local addresses with one remote,
    // and the second record holds fe80::1 with 10.2.2.1.
    std::vector<uint8_t> links(3 * sizeof(hbrm_srg_hb_info_t), 0);
    ASSERT_EQ(run(HBRM_CMD_INFO, id, links, io), 0);
    EXPECT_EQ(io.hbrm_obuf_nentries, 2u);
    auto *rec = reinterpret_cast<hbrm_srg_hb_info_t *>(links.data());
    EXPECT_STREQ(rec[1].local_ip, "fe80::1");
    EXPECT_STREQ(rec[1].remote_ip, "10.2.2.1");
    EXPECT_EQ(rec[1].is_active, B_FALSE);
}

TEST_F(HbrmDriver, FaultSwitchesAndABrokenTable)
{
    // SetUp's open came before the switches were written; closing it leaves the opens below as the
    // ones that count down from 2, so the third succeeds.
    plat_close(fd);
    fd = -1;
    hmon_test::write_file(machine("platform/hbrm.json"), R"({"faults": {"busyOpens": 2, "failCommand": {"errno": 5}}})");
    EXPECT_EQ(plat_open(HBRM_ADMIN_DEVICE, O_RDONLY), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(plat_open(HBRM_ADMIN_DEVICE, O_RDONLY), -1);
    fd = plat_open(HBRM_ADMIN_DEVICE, O_RDONLY);
    ASSERT_GE(fd, 0);
    // The countdown is kept in the file; the failing switch stays.
    std::string table = hmon_test::read_file(machine("platform/hbrm.json"));
    EXPECT_EQ(table.find("busyOpens"), std::string::npos) << table;
    std::vector<uint8_t> out(128, 0);
    hbrm_iocdata_t io;
    // Errno 5 is EIO. The switch gives no "hbrmError", so the code is 0, which tells this failure
    // from the broken table's EIO further down.
    EXPECT_EQ(run(HBRM_CMD_LIST, {}, out, io), EIO);  // without "cmd" every command fails
    EXPECT_EQ(io.hbrm_error, 0u);

    // The descriptor stays open: the next command must read the changed file afresh. The address
    // has three parts where IPv4 needs four.
    hmon_test::write_file(machine("platform/hbrm.json"), R"({"groups": [{"id": "g", "localIps": ["10.1.1"]}]})");
    // Has to exist before the command runs, since the message goes to stderr during it.
    hmon_test::StderrCapture cap;
    EXPECT_EQ(run(HBRM_CMD_LIST, {}, out, io), EIO);
    EXPECT_EQ(io.hbrm_error, (uint32_t)HBRM_ERR_STATE);
    EXPECT_NE(cap.text().find(machine("platform/hbrm.json") + ": groups[0].localIps[0]: \"10.1.1\" is no IPv4 or IPv6 address"),
              std::string::npos);
}

// A lock file that another user's process holds (it could read the file
// once) fails an open and a command once their bound has passed, as a
// table that cannot be read fails them (EIO, HBRM_ERR_STATE), the table
// unchanged; when the holder goes, the command is made.
TEST_F(HbrmDriver, ALockHeldByAnotherUserFailsOpensAndCommands)
{
    std::vector<uint8_t> none;
    hbrm_iocdata_t io;
    // Made before the lock is taken, so there is a table on disk to compare with afterwards.
    ASSERT_EQ(run(HBRM_CMD_REGISTER, op("g1", {"10.1.1.1"}, {}), none, io), 0);
    const std::string before = hmon_test::read_file(machine("platform/hbrm.json"));
    hmon_test::LockHeldByAnotherUser holder(machine("platform/hbrm.lock"));
    if (!holder.held())
        GTEST_SKIP() << "this machine cannot run a process as uid 65534";
    int open_errno = 0;
    auto both = [&] {
        // The two waits side by side, so the test waits for one bound.
        auto opened = std::async(std::launch::async, [&] {
            int other = plat_open(HBRM_ADMIN_DEVICE, O_RDONLY);
            // Saved in the thread that made the open, because errno belongs to each thread, and
            // before the close can change it.
            open_errno = errno;
            if (other >= 0)
                plat_close(other);
            return other;
        });
        int err = run(HBRM_CMD_REGISTER, op("g2", {"10.1.1.2"}, {}), none, io);
        // Waits for the other thread, which also makes open_errno ready to read. The command's
        // errno is passed on only if the open failed too; an open that succeeded gives -1, so EIO
        // proves both failures.
        return opened.get() < 0 ? err : -1;
    };
    EXPECT_EQ(holder.while_held(both), std::optional<int>(EIO))
        << "an open or a command waited for the lock without a bound";
    EXPECT_EQ(open_errno, EIO);
    EXPECT_EQ(io.hbrm_error, (uint32_t)HBRM_ERR_STATE);
    EXPECT_EQ(hmon_test::read_file(machine("platform/hbrm.json")), before);
    holder.release();
    // The same request as before now succeeds, so the earlier refusal left neither a group g2 nor
    // a lasting error behind.
    EXPECT_EQ(run(HBRM_CMD_REGISTER, op("g2", {"10.1.1.2"}, {}), none, io), 0);
    EXPECT_NE(hmon_test::read_file(machine("platform/hbrm.json")).find("\"g2\""), std::string::npos);
}

} // namespace
