// The key file and the PINs: derivation vectors (cross-checked with the
// openssl tool when it is installed), both forms of the file, backups,
// a write interrupted at each of its steps, the event, and the decoder's
// refusals.

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libnvpair.h>

#include "hmon_test.h"
#include "libsedvault.h"
#include "sim_machine.h"
#include "tcg_change.h"
#include "tcg_keyfile.h"

namespace {

using bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Bytes that go up by one from start, wrapping past 0xff. counting(0) is 00..1f and counting(32)
// is 20..3f, so counting(0, 64) is those two keys end to end, which is the raw 64-byte form with P
// first and S second.
bytes counting(uint8_t start, size_t n = 32)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(start + i);
    return b;
}

std::string hex(const uint8_t *p, size_t n)
{
    return sv_test::hex(bytes(p, p + n));
}

std::string key_path()
{
    return sv_test::root() + "/root/.key";
}

// Paths of the backups made so far, in no particular order, so a caller that uses the first one
// checks the count beforehand.
std::vector<std::string> backups()
{
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code passed, a directory that does not exist gives an empty loop instead of
    // an exception. SetUp removes it, so this is the usual state at the start of a test.
    for (const auto &e : fs::directory_iterator(sv_test::root() + "/etc/diskencryption", ec))
        if (e.path().filename().string().rfind(".key.", 0) == 0)
            out.push_back(e.path().string());
    return out;
}

// Counts occurrences of the text in the event log, not lines or parsed events. A caller can
// therefore pass a bare class name or a whole JSON fragment, and a log that was never written
// counts as 0.
size_t events(const char *cls)
{
    std::string path = sv_test::root() + "/var/log/sysmon/events.jsonl";
    if (!hmon_test::file_exists(path))
        return 0;
    std::string text = hmon_test::read_file(path);
    size_t n = 0;
    for (size_t at = text.find(cls); at != std::string::npos; at = text.find(cls, at + 1))
        n++;
    return n;
}

// Each test starts without key file, backups or event log, and holds the change lock until
// TearDown unless it drops the lock itself. The checks that count backups or events rely on that
// empty start.
class KeyFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::remove_all(sv_test::root() + "/root");
        fs::remove_all(sv_test::root() + "/etc/diskencryption");
        fs::remove_all(sv_test::root() + "/var/log/sysmon");
        // This file can tell the simulated event service to fail. One left over from another test
        // would make the event counts wrong.
        fs::remove_all(sv_test::root() + "/platform/sysmon.json");
        // The hook is global, so one left set would make writes fail in tests that expect them to
        // succeed.
        tcg_keyfile_step_hook = nullptr;
        change_ = std::make_unique<tcg_change>(tcg_change::keys_only); // as the library's calls write it
        // Writes are refused without the lock. Stopping here keeps a lock problem from showing up
        // as a series of unrelated key file failures.
        ASSERT_TRUE(change_->held());
    }
    // Resetting an empty pointer does nothing, so a test may release the lock early, as the
    // missing-file test does.
    void TearDown() override { change_.reset(); }
    // Writes the file directly, without the library, so that malformed content can be put in place
    // and neither a backup nor an event comes from the setup itself. SetUp removed the directory,
    // so it is made again here.
    void put_key_file(const bytes &content)
    {
        fs::create_directories(sv_test::root() + "/root");
        hmon_test::write_file(key_path(), std::string(content.begin(), content.end()), 0600);
    }
    bytes key_file() { std::string s = hmon_test::read_file(key_path()); return bytes(s.begin(), s.end()); }
    std::unique_ptr<tcg_change> change_;
};

// Fixed results for the derivations: a change here means that drives already owned would no longer
// accept their PINs. Rows one and three differ only in the last byte of the WWN, rows one and four
// only in the key, so both inputs are seen to matter.
TEST(Pin, Vectors)
{
    const struct {
        bytes key;
        uint64_t wwn;
        const char *pin;
    } rows[] = {
        {counting(0), 0x5000C500A1B2C3D4ULL, "c92a738f85abd9c9e4d759c411adb159019b8a45364aa167705a2e297863f168"},
        {counting(0), 0x0102030405060708ULL, "45b398e8960afacff7b34ae469aceebbe9b1eed8687fec4e772d4a50fbab7954"},
        {counting(0), 0x5000C500A1B2C3D5ULL, "564d0726f3de2a6e1ab50fe7b19cd5dc41be059d499d06fb32aa7d027f547ccb"},
        {counting(32), 0x5000C500A1B2C3D4ULL, "82cfb3eb8fbb4819633149b6e8758fe740f9a9f10cfa1535e1c4eed44a6d7af2"},
        {bytes(32, 0xff), 0x5000CCA2A1B2C001ULL, "43e40d83dab0d6ab29480e1ffd535392fc5eb8313ce7a8123f8464acd3b503c5"},
    };
    for (const auto &r : rows) {
        uint8_t pin[32];
        tcg_get_key(r.key.data(), r.wwn, pin);
        EXPECT_EQ(hex(pin, 32), r.pin);
    }
    uint8_t pk[32];
    const char *pc = "correct horse";
    // The length comes from strlen, 13 for this passcode, so the terminating zero is not part of
    // what is derived.
    tcg_get_passcode_key(counting(0).data(), (const uint8_t *)pc, (int32_t)strlen(pc), pk);
    EXPECT_EQ(hex(pk, 32), "fea3ef749ede834a6dc9fd953d1ce5736c2d88b424ee571637a30a52703b554a");
}

// Recomputes the second row of the vectors with an independent SHA-256. The input is 40 bytes: the
// 32 scrambled ones, then the WWN with its lowest byte first.
TEST(Pin, WwnEntersTheHashLittleEndian)
{
    // The hash of the scrambled key followed by 08 07 .. 01, as the openssl tool computes it.
    uint8_t scrambled[32], pin[32];
    tcg_simple_obfuscation(counting(0).data(), scrambled);
    tcg_get_key(counting(0).data(), 0x0102030405060708ULL, pin);
    std::string input(reinterpret_cast<char *>(scrambled), 32);
    input += std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
    std::string file = sv_test::root() + "/pin-input";
    hmon_test::write_file(file, input);
    // With -r the tool prints the digest first and the file name after it, which is why the first
    // 64 characters are compared below. Going through env finds the tool on the PATH, and a
    // missing one gives a non-zero status that skips the test.
    auto [rc, out] = hmon_test::run({"/usr/bin/env", "openssl", "dgst", "-sha256", "-r", file});
    if (rc != 0)
        GTEST_SKIP() << "the openssl tool is not installed";
    EXPECT_EQ(out.substr(0, 64), hex(pin, 32));
}

TEST_F(KeyFile, CreatedOnceWithEqualKeysAndAnEvent)
{
    EXPECT_EQ(libsedvault_create_keyfile(), 0);
    // The second call finds a key file and answers 1, and the checks after it see the file as the
    // first call left it.
    EXPECT_EQ(libsedvault_create_keyfile(), 1);
    struct stat st;
    ASSERT_EQ(stat(key_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    bytes img = key_file();
    boolean_t status = B_TRUE;
    uint8_t p[32], s[32];
    ASSERT_EQ(tcg_decipher_keyfile(img.data(), img.size(), &status, p, s, nullptr, 0), 0);
    EXPECT_FALSE(status);
    // A new file has no former key, so P and S start out equal. They differ only after a change of
    // keys.
    EXPECT_EQ(0, memcmp(p, s, 32));
    EXPECT_NE(hex(p, 32), std::string(64, '0'));
    // The members, in order.
    nvlist_t *nvl = nullptr;
    ASSERT_EQ(nvlist_unpack((char *)img.data(), img.size(), &nvl, 0), 0);
    std::vector<std::string> names;
    for (nvpair_t *e = nvlist_next_nvpair(nvl, nullptr); e; e = nvlist_next_nvpair(nvl, e))
        names.push_back(nvpair_name(e));
    // The looked-up string belongs to the list, so it is compared before nvlist_free. The member
    // names were copied into std::string and can be compared afterwards.
    char *header = nullptr;
    nvlist_lookup_string(nvl, "tcg-keyfile-header", &header);
    EXPECT_STREQ(header, "ENCRYPTION_KEYFILE_V2");
    nvlist_free(nvl);
    EXPECT_EQ(names, (std::vector<std::string>{"tcg-keyfile-header", "tcg-keyfile-passcode-status",
                                               "tcg-keyfile-primary-key", "tcg-keyfile-secondary-key"}));
    EXPECT_EQ(events("\"class\":\"encrypt.keyfile.changed\""), 1u);
    // The event names the path as the system knows it, without the root directory of the simulated
    // machine.
    EXPECT_EQ(events("{\"name\":\"keyfile-name\",\"type\":\"string\",\"value\":\"/root/.key\"}"), 1u);
    // There was no earlier file, so there was nothing to back up.
    EXPECT_TRUE(backups().empty());
    struct stat dir;
    ASSERT_EQ(stat((sv_test::root() + "/root").c_str(), &dir), 0);
}

// A plain read is enough to convert the raw form: the call that returns P also rewrites the file
// as a list and keeps the 64 old bytes in a backup. Both keys must come through unchanged, since
// the drives depend on them.
TEST_F(KeyFile, LegacyFileIsReadAndRewrittenKeepingABackup)
{
    bytes legacy = counting(0, 64);
    put_key_file(legacy);
    uint8_t p[32], s[32];
    ASSERT_EQ(tcg_get_master_key(p, nullptr, 0), 0);
    EXPECT_EQ(hex(p, 32), hex(legacy.data(), 32));
    bytes img = key_file();
    // A size other than 64 shows that the raw form is gone; the decoding below then shows that the
    // new content is whole.
    EXPECT_NE(img.size(), 64u);
    ASSERT_EQ(tcg_decipher_keyfile(img.data(), img.size(), nullptr, p, s, nullptr, 0), 0);
    EXPECT_EQ(hex(p, 32), hex(legacy.data(), 32));
    EXPECT_EQ(hex(s, 32), hex(legacy.data() + 32, 32));
    auto b = backups();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(hmon_test::read_file(b[0]), std::string(legacy.begin(), legacy.end()));
    struct stat st;
    ASSERT_EQ(stat(b[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    struct stat dir;
    ASSERT_EQ(stat((sv_test::root() + "/etc/diskencryption").c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    ASSERT_EQ(tcg_get_secondary_master_key(s), 0);
    EXPECT_EQ(hex(s, 32), hex(legacy.data() + 32, 32));
    EXPECT_EQ(backups().size(), 1u); // the current form is read as it stands
}

// Only exactly 64 bytes can be the raw form, so 63 and 65 test one byte to either side, and the
// two large sizes test content far beyond it. A refused file must not be rewritten or backed up,
// because it may be all that is left of the keys.
TEST_F(KeyFile, SizesThatFailLeaveTheFileAsItWas)
{
    const struct {
        size_t size;
        int ret;
    } rows[] = {{4097, -1}, {4096, -1}, {63, -1}, {65, -1}};
    for (const auto &r : rows) {
        bytes content(r.size, 0x5A);
        put_key_file(content);
        uint8_t k[32];
        EXPECT_EQ(tcg_get_master_key(k, nullptr, 0), r.ret) << r.size;
        EXPECT_EQ(key_file(), content) << r.size;
    }
    EXPECT_TRUE(backups().empty());
    boolean_t status;
    // The call fails, so status is never read and needs no starting value.
    EXPECT_FALSE(tcg_get_passcode_status(&status));
}

// Follows one key file through its life: empty, made for an ownership, changed, lost, made on
// request, and last left alone because the lock is gone. Each stage relies on the files the one
// before it left, so the order matters.
TEST_F(KeyFile, MissingFileIsMadeOnRequestOrForAnOwnershipOnly)
{
    uint8_t p[32], s[32];
    put_key_file({}); // empty counts as missing
    // No read makes a key: the drives may use one from elsewhere.
    EXPECT_NE(tcg_get_master_key(p, nullptr, 0), 0);
    EXPECT_NE(tcg_get_secondary_master_key(s), 0);
    EXPECT_TRUE(key_file().empty());
    EXPECT_EQ(events("encrypt.keyfile.changed"), 0u);
    // A call that takes drives into ownership makes one.
    ASSERT_EQ(tcg_get_or_make_master_key(p), 0);
    ASSERT_EQ(tcg_get_secondary_master_key(s), 0);
    EXPECT_EQ(0, memcmp(p, s, 32));
    boolean_t status = B_TRUE;
    EXPECT_TRUE(tcg_get_passcode_status(&status));
    EXPECT_FALSE(status);
    EXPECT_EQ(events("encrypt.keyfile.changed"), 1u);
    // A backup shows that drives may use an older key: no new one is made.
    ASSERT_EQ(tcg_update_key_file(B_FALSE, counting(1).data(), counting(2).data(), nullptr, 0), 0);
    ASSERT_EQ(backups().size(), 1u);
    fs::remove(key_path());
    EXPECT_NE(tcg_get_or_make_master_key(p), 0);
    EXPECT_FALSE(hmon_test::file_exists(key_path()));
    EXPECT_EQ(libsedvault_create_keyfile(), 0); // on request it is made all the same
    EXPECT_TRUE(hmon_test::file_exists(key_path()));
    // Without the change lock nothing is written.
    std::string before = hmon_test::read_file(key_path());
    // Giving up the lock here turns the next update into a refusal with 1, and the file must keep
    // its bytes.
    change_.reset();
    EXPECT_EQ(tcg_update_key_file(B_FALSE, counting(7).data(), counting(8).data(), nullptr, 0), 1);
    EXPECT_EQ(hmon_test::read_file(key_path()), before);
}

// With a passcode in force, the file holds S, a verifier and an iteration count, but not P. P is
// derived from S and the passcode on each read, so a read without the right passcode fails, while
// S can still be read without one.
TEST_F(KeyFile, PasscodeFormHoldsNoPrimaryKey)
{
    const std::string pc = "correct horse";
    bytes s = counting(32);
    uint8_t p[32];
    tcg_get_passcode_key(s.data(), (const uint8_t *)pc.data(), (int32_t)pc.size(), p);
    ASSERT_EQ(tcg_update_key_file(B_TRUE, p, s.data(), (const uint8_t *)pc.data(), (int32_t)pc.size()), 0);
    bytes img = key_file();
    nvlist_t *nvl = nullptr;
    ASSERT_EQ(nvlist_unpack((char *)img.data(), img.size(), &nvl, 0), 0);
    EXPECT_FALSE(nvlist_exists(nvl, "tcg-keyfile-primary-key"));
    uchar_t *verifier = nullptr;
    uint_t n = 0;
    uint32_t iterations = 0;
    ASSERT_EQ(nvlist_lookup_byte_array(nvl, "tcg-keyfile-passcode-verifier", &verifier, &n), 0);
    ASSERT_EQ(nvlist_lookup_uint32(nvl, "tcg-keyfile-passcode-iterations", &iterations), 0);
    // The verifier is fixed by S and the passcode, so it can be compared with a constant. Using n
    // in the conversion checks its length too: 64 hex digits are 32 bytes. It points into the list
    // and must be read before nvlist_free.
    EXPECT_EQ(hex(verifier, n), "f6f368666fddffe0ff1e10968cd21a0eb6f6e99b074a5d1e7104da3e4b5d5ad5");
    EXPECT_GE(iterations, 100000u);
    nvlist_free(nvl);
    std::string text(img.begin(), img.end());
    // Searches the raw bytes of the whole image, so P would be found under any member name, not
    // just the one ruled out above.
    EXPECT_EQ(text.find(std::string(reinterpret_cast<char *>(p), 32)), std::string::npos);
    uint8_t out[32];
    ASSERT_EQ(tcg_get_master_key(out, (const uint8_t *)pc.data(), (int32_t)pc.size()), 0);
    EXPECT_EQ(0, memcmp(out, p, 32));
    EXPECT_NE(tcg_get_master_key(out, nullptr, 0), 0);
    EXPECT_NE(tcg_get_master_key(out, (const uint8_t *)"wrong", 5), 0);
    ASSERT_EQ(tcg_get_secondary_master_key(out), 0);
    EXPECT_EQ(0, memcmp(out, s.data(), 32));
    boolean_t status = B_FALSE;
    EXPECT_TRUE(tcg_get_passcode_status(&status));
    EXPECT_TRUE(status);
}

// Lists that unpack but lack a member, or have one of the wrong value, length or type, must be
// refused just like bytes that are no list at all.
TEST_F(KeyFile, DecoderRefusals)
{
    bytes k = counting(0), k31 = counting(0, 31);
    const struct {
        const char *what;
        bytes img;
    } rows[] = {
        {"not a list", bytes(100, 0x33)},
        {"no header", sv_test::packed([&](nvlist_t *l) {
             nvlist_add_boolean_value(l, "tcg-keyfile-passcode-status", B_FALSE);
             nvlist_add_byte_array(l, "tcg-keyfile-primary-key", k.data(), 32);
             nvlist_add_byte_array(l, "tcg-keyfile-secondary-key", k.data(), 32);
         })},
        {"wrong header", sv_test::packed([&](nvlist_t *l) {
             nvlist_add_string(l, "tcg-keyfile-header", "ENCRYPTION_KEYFILE_V1");
             nvlist_add_boolean_value(l, "tcg-keyfile-passcode-status", B_FALSE);
             nvlist_add_byte_array(l, "tcg-keyfile-primary-key", k.data(), 32);
             nvlist_add_byte_array(l, "tcg-keyfile-secondary-key", k.data(), 32);
         })},
        {"short key", sv_test::packed([&](nvlist_t *l) {
             nvlist_add_string(l, "tcg-keyfile-header", "ENCRYPTION_KEYFILE_V2");
             nvlist_add_boolean_value(l, "tcg-keyfile-passcode-status", B_FALSE);
             nvlist_add_byte_array(l, "tcg-keyfile-primary-key", k31.data(), 31);
             nvlist_add_byte_array(l, "tcg-keyfile-secondary-key", k.data(), 32);
         })},
        {"status of another type", sv_test::packed([&](nvlist_t *l) {
             nvlist_add_string(l, "tcg-keyfile-header", "ENCRYPTION_KEYFILE_V2");
             nvlist_add_string(l, "tcg-keyfile-passcode-status", "no");
             nvlist_add_byte_array(l, "tcg-keyfile-primary-key", k.data(), 32);
             nvlist_add_byte_array(l, "tcg-keyfile-secondary-key", k.data(), 32);
         })},
        {"key of another type", sv_test::packed([&](nvlist_t *l) {
             nvlist_add_string(l, "tcg-keyfile-header", "ENCRYPTION_KEYFILE_V2");
             nvlist_add_boolean_value(l, "tcg-keyfile-passcode-status", B_FALSE);
             // The 32 bytes are the same as in a good file, but libnvpair treats a uint8 array and
             // a byte array as different types, so a lookup for the byte array does not match this
             // member.
             nvlist_add_uint8_array(l, "tcg-keyfile-primary-key", k.data(), 32);
             nvlist_add_byte_array(l, "tcg-keyfile-secondary-key", k.data(), 32);
         })},
        {"too few iterations", sv_test::packed([&](nvlist_t *l) {
             nvlist_add_string(l, "tcg-keyfile-header", "ENCRYPTION_KEYFILE_V2");
             nvlist_add_boolean_value(l, "tcg-keyfile-passcode-status", B_TRUE);
             nvlist_add_byte_array(l, "tcg-keyfile-passcode-verifier", k.data(), 32);
             nvlist_add_uint32(l, "tcg-keyfile-passcode-iterations", 1000);
             nvlist_add_byte_array(l, "tcg-keyfile-secondary-key", k.data(), 32);
         })},
    };
    for (const auto &r : rows) {
        boolean_t st;
        uint8_t p[32], s[32];
        EXPECT_EQ(tcg_decipher_keyfile(r.img.data(), r.img.size(), &st, p, s, (const uint8_t *)"x", 1), -1) << r.what;
    }
    bytes whole = sv_test::packed([&](nvlist_t *l) {
        nvlist_add_string(l, "tcg-keyfile-header", "ENCRYPTION_KEYFILE_V2");
        nvlist_add_boolean_value(l, "tcg-keyfile-passcode-status", B_FALSE);
        nvlist_add_byte_array(l, "tcg-keyfile-primary-key", k.data(), 32);
        nvlist_add_byte_array(l, "tcg-keyfile-secondary-key", k.data(), 32);
    });
    // Cuts a well-formed image at nothing, at 4 bytes, in the middle and one byte before the end.
    // The last cut is the closest to a whole file and still has to be refused.
    for (size_t cut : {size_t(0), size_t(4), whole.size() / 2, whole.size() - 1}) {
        uint8_t p[32];
        EXPECT_EQ(tcg_decipher_keyfile(whole.data(), cut, nullptr, p, nullptr, nullptr, 0), -1) << cut;
    }
}

// A write failing at each of its steps leaves the old file, or (after the rename) the new one.
int failing_step_hits = 0;
// Set by the test before each write and read by fail_at, which is given nothing but the name of
// the step.
std::string failing_step;
// Called by the writer with the name of each step. Returning 0 lets the step go on, and EIO makes
// it fail as a disk error would.
int fail_at(const char *step)
{
    if (failing_step == step) {
        failing_step_hits++;
        return EIO;
    }
    return 0;
}

// The loop needs a key file to be there already: without one there is nothing to back up, and the
// backup steps would not be reached. The file starts with keys 1 and 2 and each write tries 7 and
// 8, so P alone tells the old file from the new one.
TEST_F(KeyFile, WriteInterruptedAtEachStep)
{
    ASSERT_EQ(tcg_update_key_file(B_FALSE, counting(1).data(), counting(2).data(), nullptr, 0), 0);
    for (const char *s : {"temp-create", "temp-write", "temp-sync", "backup-create", "backup-write", "backup-sync",
                          "rename", "dir-sync"}) {
        bytes before = key_file();
        size_t backups_before = backups().size();
        failing_step = s;
        failing_step_hits = 0;
        tcg_keyfile_step_hook = fail_at;
        EXPECT_EQ(tcg_update_key_file(B_FALSE, counting(7).data(), counting(8).data(), nullptr, 0), 1) << s;
        tcg_keyfile_step_hook = nullptr;
        // Exactly one hit shows that the step was reached and that the writer did not try it
        // again. With no hit, the checks below would say nothing about this step.
        EXPECT_EQ(failing_step_hits, 1) << s;
        uint8_t p[32];
        bytes after = key_file();
        // Whatever the step, the file must still decode: a reader finds either the old keys or the
        // new ones, never a mixture.
        ASSERT_EQ(tcg_decipher_keyfile(after.data(), after.size(), nullptr, p, nullptr, nullptr, 0), 0) << s;
        if (std::string(s) == "dir-sync") {
            EXPECT_EQ(hex(p, 32), sv_test::hex(counting(7))) << s; // in place, only not known to be durable
        } else {
            EXPECT_EQ(after, before) << s;
        }
        // No temporary file is left behind, and a failed backup leaves none half-written.
        for (const auto &e : fs::directory_iterator(sv_test::root() + "/root")) {
            EXPECT_EQ(e.path().filename().string(), ".key") << s;
        }
        // The rename and dir-sync steps are left out because the backup is already complete by
        // then and may stay.
        if (std::string(s).rfind("backup", 0) == 0 || std::string(s).rfind("temp", 0) == 0) {
            EXPECT_EQ(backups().size(), backups_before) << s;
        }
        // The failed dir-sync left keys 7 and 8 in place. Writing 1 and 2 again lets a step added
        // after it start from a file that differs from the one being written.
        if (std::string(s) == "dir-sync") {
            ASSERT_EQ(tcg_update_key_file(B_FALSE, counting(1).data(), counting(2).data(), nullptr, 0), 0);
        }
    }
}

// The event only reports the change. The new keys are already in the file, so a failure to report
// must not turn the result into an error.
TEST_F(KeyFile, WriteSucceedsWhenTheEventCannotBeMade)
{
    fs::create_directories(sv_test::root() + "/platform");
    hmon_test::write_file(sv_test::root() + "/platform/sysmon.json", "{\"failCreate\": true}");
    EXPECT_EQ(tcg_update_key_file(B_FALSE, counting(1).data(), counting(2).data(), nullptr, 0), 0);
    EXPECT_TRUE(hmon_test::file_exists(key_path()));
    // No event in the log confirms that the simulated failure took effect, so the success above
    // was not an ordinary write.
    EXPECT_EQ(events("encrypt.keyfile.changed"), 0u);
    // Tests outside this fixture do not run its SetUp, so the setting is removed here as well.
    fs::remove(sv_test::root() + "/platform/sysmon.json");
}

} // namespace
