// Crypto erase, sanitize and pool state against simulated drives and the
// pools of zpools.json: healthy members of imported pools are never
// erased, nor is anything when the pools cannot be read; solid-state
// fixed-payload drives are formatted and waited for; the locked state of a
// pool's drives, from an imported pool or a packed configuration file.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "libsedvault.h"
#include "pool_walk.h"
#include "sim_machine.h"
#include "tcg_debug.h"
#include "tcg_keyfile.h"

namespace {

using sv_test::at;
using sv_test::state;
namespace fs = std::filesystem;

// The numeric WWN has to agree with the digits in the drive's name and with the string given to
// drive() in SetUp, because owned() derives the drive's pin from the number.
const char *const A = "c0t5000C500A1B2C3D4d0";
const uint64_t A_WWN = 0x5000C500A1B2C3D4ULL;
const char *const B = "c0t5000C500A1B2C3D5d0";
const uint64_t B_WWN = 0x5000C500A1B2C3D5ULL;
const char *const SAS = "c0t5000CCA2A1B2C001d0";
const char *const NOLOCK = "c0t5000CCA2A1B2C003d0";
const char *const PLAIN = "c0t5000CCA2A1B2C002d0";

// Gives a JSON fragment for the extra text of drive(). It starts with a comma because it is
// appended to fields that are already there.
std::string owned(uint8_t key_start, uint64_t wwn, bool locked = false)
{
    return ", \"owned\": {\"pin\": \"" + sv_test::hex(sv_test::pin_of(key_start, wwn)) +
           "\", \"locked\": " + (locked ? "true" : "false") + "}";
}

// Tells whether a drive was erased: the tests take this number before a call, then expect it
// unchanged for a refusal and greater after an erase. A missing value would read as 0, as
// json_integer_value gives 0 for anything that is no integer.
json_int_t generation(const char *ctd)
{
    return json_integer_value(at(state(ctd).get(), {"keyGeneration"}));
}

// One disk of a pool as zpools.json describes it. The state is the second number of vdev_stats; 7
// counts as healthy here, and a test passes 5 for a member that is not. leaf("c9t9d9") gives the
// path /dev/dsk/c9t9d9s0.
std::string leaf(const std::string &ctd, int vdev_state = 7)
{
    return "{\"type\": \"disk\", \"path\": \"/dev/dsk/" + ctd + "s0\", \"vdev_stats\": [0, " +
           std::to_string(vdev_state) + ", 0]}";
}

// Wraps the children, a comma-separated list of JSON objects, in a root vdev. With no spares the
// key is left out altogether instead of holding an empty array.
std::string pool(const std::string &name, bool imported, const std::string &children, const std::string &spares = "")
{
    return "{\"name\": \"" + name + "\", \"imported\": " + (imported ? "true" : "false") +
           ", \"config\": {\"vdev_tree\": {\"type\": \"root\", \"children\": [" + children + "]" +
           (spares.empty() ? "" : ", \"spares\": [" + spares + "]") + "}}}";
}

// Replaces the whole file, so pools of an earlier call are gone afterwards. An empty list gives a
// readable file with no pools, which is not the same as a file that cannot be read. Text in more
// must begin with its own comma.
void pools(const std::string &list, const std::string &more = "")
{
    hmon_test::write_file(sv_test::root() + "/platform/zpools.json", "{\"pools\": [" + list + "]" + more + "}\n");
}

// Global because the failure callback gets just a name and a status, with no argument through
// which a test could pass its own list.
std::vector<std::string> failures;
void record_failure(char *ctd, int status)
{
    failures.push_back(std::string(ctd) + " " + std::to_string(status));
}

// Five drives in three situations: A and PLAIN are healthy members of the imported pool tank, B
// belongs to cold, which is not imported, and SAS and NOLOCK are in no pool. Tests change the
// situation by calling pools() again.
class Sanitize : public ::testing::Test {
protected:
    void SetUp() override
    {
        sv_test::record_pauses();
        tcg_debug_stat_auth_test = B_TRUE;
        sv_test::standard_key_file();
        sv_test::clear_events();
        // The list outlives a single test, so entries of an earlier one would break the exact
        // comparison.
        failures.clear();
        // formatPolls makes SAS report a format in progress twice, which the test of the drive
        // families matches with two recorded pauses.
        sv_test::set_drives("[" + sv_test::drive(A, "opal2", "5000C500A1B2C3D4", owned(0, A_WWN)) + "," +
                            sv_test::drive(B, "opal2", "5000C500A1B2C3D5", owned(0, B_WWN)) + "," +
                            sv_test::drive(SAS, "enterprise", "5000CCA2A1B2C001",
                                           ", \"ssd\": true, \"faults\": {\"formatPolls\": 2}") +
                            "," +
                            sv_test::drive(NOLOCK, "opal2", "5000CCA2A1B2C003", ", \"lockingSupported\": false") +
                            "," + sv_test::drive(PLAIN, "none", "5000CCA2A1B2C002") + "]");
        for (const char *ctd : {A, B, SAS, NOLOCK})
            sv_test::query(ctd); // makes each drive's state
        pools(pool("tank", true, leaf(A) + "," + leaf(PLAIN)) + "," + pool("cold", false, leaf(B)));
    }
    // Returns the first secure_erase event that names the drive, from its class field to the end
    // of the line, or an empty string. The name is searched with its quotes, so a longer string
    // that merely contains it does not match.
    std::string erase_event_of(const std::string &ctd)
    {
        std::string all = sv_test::events();
        size_t at = all.find("\"class\":\"secure_erase\"");
        for (; at != std::string::npos; at = all.find("\"class\":\"secure_erase\"", at + 1)) {
            size_t end = all.find('\n', at);
            std::string line = all.substr(at, end - at);
            if (line.find("\"" + ctd + "\"") != std::string::npos)
                return line;
        }
        return "";
    }
};

TEST_F(Sanitize, AHealthyMemberOfAnImportedPoolIsNeverErased)
{
    json_int_t a = generation(A), b = generation(B);
    // B, which could be erased alone, stands before A on purpose: its unchanged generation shows
    // that the whole list is checked before the first erase.
    char *names[] = {(char *)B, (char *)A};
    EXPECT_EQ(libsedvault_sanitize_disks(names, 2, record_failure), 1);
    EXPECT_EQ(generation(A), a);
    EXPECT_EQ(generation(B), b);
    EXPECT_EQ(sv_test::count_events("secure_erase"), 0u);
    // A member that is not healthy may be erased; so may a member of a pool not imported.
    pools(pool("tank", true, leaf(A, 5)));
    EXPECT_EQ(libsedvault_sanitize_disks(names, 2, record_failure), 0);
    EXPECT_GT(generation(A), a);
    EXPECT_GT(generation(B), b);
    std::string ev = erase_event_of(B);
    EXPECT_NE(ev.find("{\"name\":\"authorization-supported\",\"type\":\"boolean_value\",\"value\":true},"
                      "{\"name\":\"is-ssd\",\"type\":\"boolean_value\",\"value\":false},"
                      "{\"name\":\"secure-erase-failed\",\"type\":\"boolean_value\",\"value\":false}"),
              std::string::npos)
        << ev;
}

TEST_F(Sanitize, PoolsThatCannotBeReadEraseNothing)
{
    json_int_t b = generation(B), sas = generation(SAS);
    char *names[] = {(char *)B};
    // Marked unavailable, cut off in the middle, a pool without a name, and a config with a bare
    // boolean: each must fail all three calls. Their failure values differ: -1 for named disks, 1
    // for all disks, and PES_UNKNOWN for the state.
    for (const std::string &file : {std::string("{\"unavailable\": true, \"pools\": []}"), std::string("{\"pools\": ["),
                                    std::string("{\"pools\": [{\"imported\": true, \"config\": {}}]}"),
                                    std::string("{\"pools\": [{\"name\": \"x\", \"config\": {\"a\": true}}]}")}) {
        hmon_test::write_file(sv_test::root() + "/platform/zpools.json", file);
        EXPECT_EQ(libsedvault_sanitize_disks(names, 1, record_failure), -1) << file;
        EXPECT_EQ(libsedvault_sanitize_disks_all(), 1) << file;
        EXPECT_EQ(libsedvault_get_pool_encryption_state("tank", nullptr), PES_UNKNOWN) << file;
    }
    // A missing file also counts as unreadable, not as a machine without pools.
    fs::remove(sv_test::root() + "/platform/zpools.json");
    EXPECT_EQ(libsedvault_sanitize_disks_all(), 1);
    EXPECT_EQ(generation(B), b);
    EXPECT_EQ(generation(SAS), sas);
    EXPECT_EQ(sv_test::count_events("secure_erase"), 0u);
}

TEST_F(Sanitize, EachFamilyAndADriveWithoutLockingSupport)
{
    json_int_t sas = generation(SAS), nolock = generation(NOLOCK);
    char *names[] = {(char *)SAS, (char *)NOLOCK, (char *)PLAIN};
    sv_test::record_pauses();
    EXPECT_EQ(libsedvault_sanitize_disks(names, 3, record_failure), 1); // PLAIN is a member of tank
    pools("");
    EXPECT_EQ(libsedvault_sanitize_disks(names, 3, record_failure), -1); // PLAIN cannot be opened
    // The list covers both calls, so the refused one reported no drive. NOLOCK is absent too:
    // having no locking support is no failure, though its key generation stays the same.
    EXPECT_EQ(failures, std::vector<std::string>{std::string(PLAIN) + " -1"});
    EXPECT_GT(generation(SAS), sas);
    EXPECT_EQ(generation(NOLOCK), nolock);
    // The solid-state fixed-payload drive was formatted and waited for: two polls "in progress".
    EXPECT_EQ(json_integer_value(at(state(SAS).get(), {"formats"})), 1);
    EXPECT_EQ(sv_test::pauses(), (std::vector<uint32_t>{3000, 3000}));
    EXPECT_NE(erase_event_of(SAS).find("{\"name\":\"is-ssd\",\"type\":\"boolean_value\",\"value\":true},"
                                       "{\"name\":\"scsi-format-unit-result\",\"type\":\"int32\",\"value\":0}"),
              std::string::npos)
        << erase_event_of(SAS);
    std::string ev = erase_event_of(NOLOCK);
    EXPECT_NE(ev.find("\"authorization-supported\",\"type\":\"boolean_value\",\"value\":false}"), std::string::npos);
    EXPECT_EQ(ev.find("is-ssd"), std::string::npos) << ev;
    EXPECT_NE(ev.find("\"secure-erase-failed\",\"type\":\"boolean_value\",\"value\":false}"), std::string::npos);
}

TEST_F(Sanitize, AllDrivesOnlyWithoutAnActiveMember)
{
    json_int_t b = generation(B);
    EXPECT_EQ(libsedvault_sanitize_disks_all(), 1); // A is in tank
    EXPECT_EQ(generation(B), b);
    // The result is 1 again, as for the refusal above, so the return value cannot tell the two
    // apart; B's generation does.
    pools(pool("tank", true, leaf(PLAIN))); // a member that is no self-encrypting drive does not count
    // The plain disk cannot be opened for its erase: that counts as a failed erase.
    EXPECT_EQ(libsedvault_sanitize_disks_all(), 1);
    EXPECT_GT(generation(B), b);
    // One event fewer than the five drives, in line with the plain disk that cannot be opened.
    EXPECT_EQ(sv_test::count_events("\"class\":\"secure_erase\""), 4u);
    // With B as the machine's one drive nothing is left to fail, so the call can return 0.
    sv_test::set_drives("[" + sv_test::drive(B, "opal2", "5000C500A1B2C3D5", owned(0, B_WWN)) + "]");
    // Counts key file backups by their name prefix. The error_code form makes a missing folder
    // count as 0 instead of throwing.
    auto backups = [] {
        size_t n = 0;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(sv_test::root() + "/etc/diskencryption", ec))
            n += e.path().filename().string().rfind(".key.", 0) == 0 ? 1 : 0;
        return n;
    };
    size_t before = backups();
    EXPECT_EQ(libsedvault_sanitize_disks_all(), 0);
    EXPECT_EQ(backups(), before + 1); // the key file was rewritten, with status FALSE
    // Starts as true so that the false below must have come from the call.
    boolean_t status = B_TRUE;
    EXPECT_TRUE(tcg_get_passcode_status(&status));
    EXPECT_FALSE(status);
}

TEST_F(Sanitize, PoolStates)
{
    std::string packed = sv_test::root() + "/cold.cfg";
    // Packed while zpools.json still has the list from SetUp; the loop below overwrites that list.
    ASSERT_EQ(hmon_test::run({hmon_test::build_path("bin/simctl"), "zpool", "pack", packed},
                             {{"PLATFORM_ROOT", sv_test::root()}})
                  .first,
              0);
    // Each row is the pool list, the name asked for, the configuration file (empty means a null
    // argument) and the expected state. PLAIN counts as unlocked, while a drive that does not
    // exist makes the state unknown. With a file given, the name is looked up there: "cold" is
    // found in the packed file although the list then holds just "p".
    const struct {
        std::string pools;
        const char *name;
        std::string file;
        pool_encryption_state_t state;
    } rows[] = {
        {pool("p", true, leaf(A) + "," + leaf(B)), "p", "", PES_UNLOCKED},
        {pool("p", true, leaf(PLAIN)), "p", "", PES_UNLOCKED},
        {pool("p", true, leaf(A) + "," + leaf(PLAIN)), "p", "", PES_UNLOCKED},
        {pool("p", true, leaf(SAS)), "p", "", PES_UNLOCKED},
        {pool("p", true, "{\"type\": \"mirror\", \"children\": [" + leaf(A) + "]}"), "p", "", PES_UNLOCKED},
        {pool("p", true, "{\"path\": \"/dev/dsk/" + std::string(A) + "s0\", \"is_nvl\": 1}"), "p", "", PES_UNKNOWN},
        {pool("p", true, leaf("c9t9d9")), "p", "", PES_UNKNOWN},
        {pool("p", true, leaf(A)), "q", "", PES_UNKNOWN},
        {pool("p", true, leaf(A)), "cold", packed, PES_UNLOCKED},
        {pool("p", true, leaf(A)), "cold", "/nonexistent", PES_UNKNOWN},
        {pool("p", true, leaf(A)), "other", packed, PES_UNKNOWN},
    };
    for (const auto &r : rows) {
        pools(r.pools);
        EXPECT_EQ(libsedvault_get_pool_encryption_state(r.name, r.file.empty() ? nullptr : r.file.c_str()), r.state)
            << r.pools << " " << r.name;
    }
    EXPECT_EQ(libsedvault_get_pool_encryption_state(nullptr, nullptr), PES_UNKNOWN);
    // A stays locked from here on, so this has to follow the rows, which expect it unlocked.
    ASSERT_EQ(libsedvault_lock_disk(A, nullptr), 0);
    pools(pool("p", true, leaf(A)));
    EXPECT_EQ(libsedvault_get_pool_encryption_state("p", nullptr), PES_LOCKED);
    pools(pool("p", true, leaf(A) + "," + leaf(B)));
    EXPECT_EQ(libsedvault_get_pool_encryption_state("p", nullptr), PES_PARTIALLY_LOCKED);
    // B is the data disk and A the spare: a locked spare is enough to make the pool partially
    // locked.
    pools(pool("p", true, leaf(B), leaf(A)));
    EXPECT_EQ(libsedvault_get_pool_encryption_state("p", nullptr), PES_PARTIALLY_LOCKED); // spares first
    // Configuration files that do not serve.
    for (const std::string &bytes : {std::string(), std::string("garbage"), hmon_test::read_file(packed).substr(0, 20)}) {
        hmon_test::write_file(sv_test::root() + "/bad.cfg", bytes);
        EXPECT_EQ(libsedvault_get_pool_encryption_state("cold", (sv_test::root() + "/bad.cfg").c_str()), PES_UNKNOWN);
    }
    // A FIFO in the file's place is never waited on.
    std::string fifo = sv_test::root() + "/fifo.cfg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(libsedvault_get_pool_encryption_state("cold", fifo.c_str()), PES_UNKNOWN);
    // nvlist_add_nvlist stores a copy, so the name added to c afterwards reaches "second" but not
    // "first", which stays nameless.
    std::vector<uint8_t> nameless = sv_test::packed([](nvlist_t *l) {
        nvlist_t *c = nullptr;
        nvlist_alloc(&c, NV_UNIQUE_NAME, 0);
        nvlist_add_string(c, "comment", "no name");
        nvlist_add_nvlist(l, "first", c);
        nvlist_add_string(c, "name", "cold");
        nvlist_add_nvlist(l, "second", c);
        nvlist_free(c);
    });
    hmon_test::write_file(sv_test::root() + "/bad.cfg", std::string(nameless.begin(), nameless.end()));
    EXPECT_EQ(libsedvault_get_pool_encryption_state("cold", (sv_test::root() + "/bad.cfg").c_str()), PES_UNKNOWN);
}

// The root has no path and is recorded as "-". Were it tested again for its absent spares, a
// second "-" would show up.
TEST(PoolWalk, ARootWithoutSparesIsTestedOnceAndLeavesInOrder)
{
    std::vector<std::string> seen;
    // Captures nothing so that it converts to a plain function pointer; the vector comes in
    // through arg instead.
    auto test = [](nvlist_t *leaf, void *arg) -> boolean_t {
        char *path = nullptr;
        static_cast<std::vector<std::string> *>(arg)->push_back(nvlist_lookup_string(leaf, "path", &path) == 0 ? path
                                                                                                             : "-");
        return B_FALSE;
    };
    nvlist_t *config = nullptr, *tree = nullptr, *l1 = nullptr, *l2 = nullptr;
    nvlist_alloc(&config, NV_UNIQUE_NAME, 0);
    nvlist_alloc(&tree, NV_UNIQUE_NAME, 0);
    nvlist_alloc(&l1, NV_UNIQUE_NAME, 0);
    nvlist_alloc(&l2, NV_UNIQUE_NAME, 0);
    nvlist_add_string(l1, "path", "one");
    nvlist_add_string(l2, "path", "two");
    nvlist_t *children[] = {l1, l2};
    // Adding copies the lists, so the children must be in tree before tree goes into config. For
    // the same reason all four lists still belong to the test and are freed one by one at the end.
    nvlist_add_nvlist_array(tree, "children", children, 2);
    nvlist_add_nvlist(config, "vdev_tree", tree);
    EXPECT_FALSE(zpool_config_iter(config, test, &seen));
    EXPECT_EQ(seen, (std::vector<std::string>{"-", "one", "two"}));
    for (nvlist_t *l : {config, tree, l1, l2})
        nvlist_free(l);
}

} // namespace
