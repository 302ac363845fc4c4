// Key rotation, passcodes and key transfer against simulated drives: the
// drives follow every change (a drive absent during one is brought back by
// the next baseline), the passcode exists only in the calls given it, and
// key images move between machines after their check against the drives.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include "drive_model.h"
#include "hmon_test.h"
#include "libsedvault.h"
#include "sim_machine.h"
#include "tcg_debug.h"
#include "tcg_keyfile.h"

namespace {

using sv_test::hex_member;
using sv_test::state;
namespace fs = std::filesystem;

const char *const A = "c0t5000C500A1B2C3D4d0";
const uint64_t A_WWN = 0x5000C500A1B2C3D4ULL;
const char *const B = "c0t5000C500A1B2C3D5d0";
const uint64_t B_WWN = 0x5000C500A1B2C3D5ULL;
const char *const SAS = "c0t5000CCA2A1B2C001d0";
const uint64_t SAS_WWN = 0x5000CCA2A1B2C001ULL;

using key = std::vector<uint8_t>;

std::string pin_hex(const key &k, uint64_t wwn)
{
    std::vector<uint8_t> pin(TCG_KEY_LEN);
    tcg_get_key(k.data(), wwn, pin.data());
    return sv_test::hex(pin);
}

std::string owned(uint8_t key_start, uint64_t wwn, bool locked = false)
{
    return ", \"owned\": {\"pin\": \"" + sv_test::hex(sv_test::pin_of(key_start, wwn)) +
           "\", \"locked\": " + (locked ? "true" : "false") + "}";
}

key passcode_key(const key &s, const std::string &passcode)
{
    key out(TCG_KEY_LEN);
    tcg_get_passcode_key(s.data(), (const uint8_t *)passcode.data(), (int32_t)passcode.size(), out.data());
    return out;
}

const uint8_t *pc(const std::string &s)
{
    return (const uint8_t *)s.data();
}

std::string key_file()
{
    return hmon_test::read_file(sv_test::root() + "/root/.key");
}

bool holds(const std::string &file, const key &k)
{
    return file.find(std::string(k.begin(), k.end())) != std::string::npos;
}

// The keys of the key file (P with the passcode when one is in force).
key primary(const std::string &passcode = "")
{
    key k(TCG_KEY_LEN);
    EXPECT_EQ(tcg_get_master_key(k.data(), passcode.empty() ? nullptr : pc(passcode), (int32_t)passcode.size()), 0);
    return k;
}

key secondary()
{
    key k(TCG_KEY_LEN);
    EXPECT_EQ(tcg_get_secondary_master_key(k.data()), 0);
    return k;
}

std::string sid(const char *ctd)
{
    return hex_member(state(ctd).get(), {"cpin", "SID"});
}

class KeyRotation : public ::testing::Test {
protected:
    void SetUp() override
    {
        sv_test::record_pauses();
        tcg_debug_stat_auth_test = B_TRUE;
        sv_test::standard_key_file(); // P = 00..1f, S = 20..3f
        sv_test::clear_events();
        P0 = sv_test::counting_pin(0);
    }
    // more: further drives (",{...}").
    void machine(const std::string &a = owned(0, A_WWN), const std::string &b = owned(0, B_WWN),
                 const std::string &sas = owned(0, SAS_WWN), const std::string &more = "")
    {
        sv_test::set_drives("[" + sv_test::drive(A, "opal2", "5000C500A1B2C3D4", a) + "," +
                            sv_test::drive(B, "opal2", "5000C500A1B2C3D5", b) + "," +
                            sv_test::drive(SAS, "enterprise", "5000CCA2A1B2C001", sas) + more + "]");
    }
    // A drive that the disk manager lists without its TCG support: passed over.
    const std::string plain = "," + sv_test::drive("c0t5000CCA2A1B2C0FFd0", "none", "5000CCA2A1B2C0FF");
    // The ways drive B, owned with the PIN of key base b_key, is not
    // reached, each with what brings it back.
    struct unreached {
        const char *how;
        std::function<void()> away, back;
    };
    std::vector<unreached> ways_b_is_not_reached(int b_key)
    {
        const std::string b_node = sv_test::root() + "/dev/rdsk/" + B + "p0";
        const std::string b_state = sv_test::root() + "/var/sim/drives/" + B + ".json";
        return {
            {"its node missing", [=] { fs::rename(b_node, b_node + ".away"); },
             [=] { fs::rename(b_node + ".away", b_node); }},
            {"its discovery malformed",
             [=, this] {
                 machine(owned(0, A_WWN), owned(b_key, B_WWN) + ", \"faults\": {\"discoveryLength\": 0}",
                         owned(0, SAS_WWN), plain);
             },
             [=, this] { machine(owned(0, A_WWN), owned(b_key, B_WWN), owned(0, SAS_WWN), plain); }},
            {"its state unreadable (I/O errors)", [=] { hmon_test::write_file(b_state, "{\"cpin\": "); },
             [=] { fs::remove(b_state); }},
        };
    }
    // One owned drive: enough for the checks of the key file alone.
    void one_drive() { sv_test::set_drives("[" + sv_test::drive(A, "opal2", "5000C500A1B2C3D4", owned(0, A_WWN)) + "]"); }
    key P0;
};

// A listed drive that is not reached may hold a key: while one is not
// reached every change fails and the key file stays as it is (S, its key,
// is never dropped); once it is back, after a power cycle, it unlocks, and
// the next change moves every drive. A drive whose discovery shows no TCG
// support at all is passed over.
TEST_F(KeyRotation, ChangeMovesEveryDriveAndTheBaselineBringsBackOneThatWasAbsent)
{
    const std::vector<unreached> rows = ways_b_is_not_reached(0);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.how);
        sv_test::standard_key_file();
        sv_test::clear_events();
        machine(owned(0, A_WWN), owned(0, B_WWN), owned(0, SAS_WWN), plain);
        r.away();
        std::string before = key_file();
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(libsedvault_change_authorization_keys(), 1) << "rotation " << i;
        EXPECT_EQ(key_file(), before);
        EXPECT_EQ(sid(A), pin_hex(P0, A_WWN));
        EXPECT_EQ(sv_test::count_events("authorization.change.key"), 0u);
        r.back();
        std::string why;
        ASSERT_TRUE(drive_sim::power_cycle_drives("all", why)) << why;
        for (const char *ctd : {A, B}) {
            EXPECT_EQ(libsedvault_unlock_disk(ctd, nullptr, 0), 0) << ctd;
            EXPECT_EQ(json_is_true(sv_test::at(state(ctd).get(), {"range", "readLocked"})), false) << ctd;
        }
        EXPECT_EQ(sv_test::query(B).ret, 0);
        ASSERT_EQ(libsedvault_change_authorization_keys(), 0);
        key p1 = primary();
        EXPECT_EQ(secondary(), P0);
        EXPECT_NE(p1, P0);
        for (const char *ctd : {A, B})
            EXPECT_EQ(sid(ctd), pin_hex(p1, ctd == A ? A_WWN : B_WWN)) << ctd;
        EXPECT_EQ(hex_member(state(SAS).get(), {"cpin", "BandMaster0"}), pin_hex(p1, SAS_WWN));
        EXPECT_EQ(sv_test::count_events("authorization.change.key"), 3u);
    }
}

TEST_F(KeyRotation, ADriveThatAcceptsNeitherKeyFailsTheBaselineAndNothingChanges)
{
    machine(owned(0, A_WWN), owned(64, B_WWN));
    std::string before = key_file();
    EXPECT_EQ(libsedvault_change_authorization_keys(), 1);
    EXPECT_EQ(key_file(), before);
    EXPECT_EQ(sid(A), pin_hex(P0, A_WWN));
}

class Passcode : public KeyRotation {
protected:
    void SetUp() override
    {
        KeyRotation::SetUp();
        machine(owned(0, A_WWN, true), owned(0, B_WWN));
        EXPECT_FALSE(libsedvault_get_passcode_status());
        EXPECT_EQ(libsedvault_enable_passcode(nullptr, 0), 1);
        ASSERT_EQ(libsedvault_enable_passcode(pc(good), (int32_t)good.size()), 0);
        EXPECT_TRUE(libsedvault_get_passcode_status());
    }
    const std::string good = "correct horse", bad = "battery staple";
};

TEST_F(Passcode, EnableRekeysTheDrivesAndKeepsNoPrimaryKeyInTheFile)
{
    key p = passcode_key(P0, good);
    std::string file = key_file();
    EXPECT_FALSE(holds(file, p)); // no P in the file
    EXPECT_TRUE(holds(file, P0));  // S = the former P
    EXPECT_EQ(sid(A), pin_hex(p, A_WWN));
    EXPECT_EQ(sid(B), pin_hex(p, B_WWN));
    EXPECT_EQ(hex_member(state(SAS).get(), {"cpin", "BandMaster0"}), pin_hex(p, SAS_WWN));
    EXPECT_EQ(sv_test::count_events("authorization.change.key"), 3u);
}

TEST_F(Passcode, WithoutItNothingChangesAndNoDriveIsTouched)
{
    std::string file = key_file();
    EXPECT_EQ(sv_test::query(A).ret, TCGSTATUS_KEYFILE_READ_FAILED);
    EXPECT_EQ(libsedvault_unlock_disk(A, nullptr, 0), TCGSTATUS_FAIL);
    EXPECT_EQ(libsedvault_lock_disk(B, nullptr), TCGSTATUS_FAIL);
    size_t commands = sv_test::transcript(A).size();
    EXPECT_EQ(libsedvault_unlock_disk(A, pc(bad), (int32_t)bad.size()), TCGSTATUS_FAIL);
    EXPECT_EQ(libsedvault_unlock_disks_all(pc(bad), (int32_t)bad.size()), TCGSTATUS_FAIL);
    EXPECT_EQ(libsedvault_lock_disk(B, pc(bad.c_str())), TCGSTATUS_FAIL);
    EXPECT_NE(libsedvault_change_authorization_keys(), 0);
    EXPECT_NE(libsedvault_disable_passcode(nullptr, 0, B_TRUE), 0);
    EXPECT_EQ(libsedvault_disable_passcode(pc(bad), (int32_t)bad.size(), B_FALSE), TCGSTATUS_FAIL);
    EXPECT_EQ(libsedvault_disable_passcode(nullptr, 0, B_FALSE), 1);
    EXPECT_EQ(libsedvault_enable_passcode(pc(bad), (int32_t)bad.size()), 0); // already in force
    char *names[] = {(char *)A};
    EXPECT_EQ(libsedvault_enable_authorization(names, 1, nullptr), TCGSTATUS_KEYFILE_READ_FAILED);
    EXPECT_EQ(key_file(), file);
    EXPECT_EQ(sv_test::transcript(A).size(), commands);
}

TEST_F(Passcode, WithItTheDrivesServeAndDisablingBringsBackTheFormerKey)
{
    EXPECT_EQ(libsedvault_unlock_disk(A, pc(good), (int32_t)good.size()), 0);
    EXPECT_EQ(libsedvault_lock_disk(A, pc(good.c_str())), 0);
    EXPECT_EQ(libsedvault_unlock_disks_all(pc(good), (int32_t)good.size()), 0);
    const std::string other = "tr0ub4dor";
    ASSERT_EQ(libsedvault_change_passcode(pc(good), (int32_t)good.size(), pc(other), (int32_t)other.size()), 0);
    EXPECT_EQ(sid(A), pin_hex(passcode_key(P0, other), A_WWN));
    ASSERT_EQ(libsedvault_disable_passcode(pc(other), (int32_t)other.size(), B_FALSE), 0);
    EXPECT_FALSE(libsedvault_get_passcode_status());
    EXPECT_EQ(primary(), P0);
    EXPECT_EQ(sid(A), pin_hex(P0, A_WWN));
    EXPECT_EQ(sv_test::query(A).ret, 0);
    // Forgetting without a passcode in force: nothing to do.
    EXPECT_EQ(libsedvault_disable_passcode(nullptr, 0, B_TRUE), 0);
}

TEST_F(KeyRotation, PasscodeValidation)
{
    one_drive();
    const std::string good = "pass";
    EXPECT_FALSE(tcg_passcode_validate(pc(good), 4)); // no passcode in force: SHA-256(S || pass) is not P
    ASSERT_EQ(libsedvault_enable_passcode(pc(good), 4), 0);
    const struct {
        std::string passcode;
        boolean_t valid;
    } rows[] = {{"pass", B_TRUE}, {"pas", B_FALSE}, {"passs", B_FALSE}, {std::string("pa\0s", 4), B_FALSE}, {"", B_FALSE}};
    for (const auto &r : rows)
        EXPECT_EQ(tcg_passcode_validate(pc(r.passcode), (int32_t)r.passcode.size()), r.valid) << r.passcode;
    fs::remove(sv_test::root() + "/root/.key");
    EXPECT_FALSE(tcg_passcode_validate(pc(good), 4));
}

TEST_F(KeyRotation, ExportAndImportOnAnotherMachine)
{
    machine();
    uint8_t *image = nullptr;
    int32_t len = 0;
    ASSERT_EQ(libsedvault_get_master_key(nullptr, 0, &image, &len), 0);
    std::vector<uint8_t> img(image, image + len);
    free(image);
    EXPECT_EQ(std::string(img.begin(), img.end()), key_file());
    EXPECT_TRUE(libsedvault_is_master_key_valid_all(img.data(), len, nullptr, 0, B_FALSE));
    char *names[] = {(char *)A, (char *)"not-a-drive"};
    EXPECT_TRUE(libsedvault_is_master_key_valid(names, 2, img.data(), len, nullptr, 0, B_FALSE));
    EXPECT_TRUE(libsedvault_is_master_key_valid(names, 0, nullptr, 0, nullptr, 0, B_FALSE));
    // The other controller: the same drives, no key file.
    fs::remove(sv_test::root() + "/root/.key");
    fs::remove_all(sv_test::root() + "/etc/diskencryption");
    EXPECT_TRUE(libsedvault_is_key_import_required());
    EXPECT_EQ(libsedvault_update_master_key(img.data(), len, nullptr, 0, B_FALSE), 0);
    EXPECT_FALSE(libsedvault_is_key_import_required());
    EXPECT_EQ(primary(), P0);
    EXPECT_EQ(sv_test::query(A).ret, 0);
    // The raw form: P then S.
    std::vector<uint8_t> raw = sv_test::counting_pin(0), s = sv_test::counting_pin(32);
    raw.insert(raw.end(), s.begin(), s.end());
    EXPECT_TRUE(libsedvault_is_master_key_valid_all(raw.data(), 64, nullptr, 0, B_FALSE));
}

TEST_F(KeyRotation, ImagesThatCannotServe)
{
    machine();
    uint8_t *image = nullptr;
    int32_t len = 0;
    ASSERT_EQ(libsedvault_get_master_key(nullptr, 0, &image, &len), 0);
    std::vector<uint8_t> good(image, image + len);
    free(image);
    std::vector<uint8_t> wrong_keys = sv_test::counting_pin(64), s2 = sv_test::counting_pin(96);
    wrong_keys.insert(wrong_keys.end(), s2.begin(), s2.end());
    std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
    std::vector<uint8_t> garbage(100, 0x5a), big(4097, 0), empty;
    std::string before = key_file();
    for (const auto *img : {&wrong_keys, &truncated, &garbage, &big, &empty}) {
        EXPECT_FALSE(libsedvault_is_master_key_valid_all(img->data(), (int32_t)img->size(), nullptr, 0, B_TRUE))
            << img->size();
        EXPECT_EQ(libsedvault_update_master_key(img->data(), (int32_t)img->size(), nullptr, 0, B_TRUE), -1);
    }
    EXPECT_EQ(key_file(), before);
    EXPECT_EQ(libsedvault_get_master_key(nullptr, 0, nullptr, &len), -1);
    // An image whose P opens no drive but whose S does: valid with the accept flag only.
    std::vector<uint8_t> swapped = sv_test::counting_pin(64), s0 = sv_test::counting_pin(0);
    swapped.insert(swapped.end(), s0.begin(), s0.end());
    EXPECT_FALSE(libsedvault_is_master_key_valid_all(swapped.data(), 64, nullptr, 0, B_FALSE));
    EXPECT_TRUE(libsedvault_is_master_key_valid_all(swapped.data(), 64, nullptr, 0, B_TRUE));
}

// Taking an image replaces both keys of the key file: while a listed drive
// is not reached, it may be owned with a key the image lacks, so no image is
// valid and the key file stays as it is. Here the drive missed a rotation
// (it is on S) and the image holds P and another S.
TEST_F(KeyRotation, NoImageIsTakenWhileAListedDriveIsNotReached)
{
    const std::vector<unreached> rows = ways_b_is_not_reached(32);
    std::vector<uint8_t> image = sv_test::counting_pin(0), other_s = sv_test::counting_pin(96);
    image.insert(image.end(), other_s.begin(), other_s.end());
    for (const auto &r : rows) {
        SCOPED_TRACE(r.how);
        sv_test::standard_key_file();
        machine(owned(0, A_WWN), owned(32, B_WWN), owned(0, SAS_WWN), plain);
        r.away();
        std::string before = key_file();
        char *names[] = {(char *)A, (char *)B};
        EXPECT_FALSE(libsedvault_is_master_key_valid_all(image.data(), 64, nullptr, 0, B_TRUE));
        EXPECT_FALSE(libsedvault_is_master_key_valid(names, 2, image.data(), 64, nullptr, 0, B_TRUE));
        EXPECT_EQ(libsedvault_update_master_key(image.data(), 64, nullptr, 0, B_TRUE), -1);
        EXPECT_EQ(key_file(), before);
        // Back, the drive itself refuses the image; the key file's own keys serve.
        r.back();
        EXPECT_FALSE(libsedvault_is_master_key_valid_all(image.data(), 64, nullptr, 0, B_TRUE));
        std::vector<uint8_t> own = sv_test::counting_pin(0), own_s = sv_test::counting_pin(32);
        own.insert(own.end(), own_s.begin(), own_s.end());
        EXPECT_TRUE(libsedvault_is_master_key_valid_all(own.data(), 64, nullptr, 0, B_FALSE));
        std::string why;
        ASSERT_TRUE(drive_sim::power_cycle_drives("all", why)) << why;
        EXPECT_EQ(libsedvault_unlock_disk(B, nullptr, 0), 0);
    }
}

TEST_F(KeyRotation, APasscodeImageNeedsItsPasscode)
{
    one_drive();
    const std::string good = "pass";
    ASSERT_EQ(libsedvault_enable_passcode(pc(good), 4), 0);
    uint8_t *image = nullptr;
    int32_t len = 0;
    EXPECT_EQ(libsedvault_get_master_key(nullptr, 0, &image, &len), -1);
    EXPECT_NE(libsedvault_get_master_key(pc("nope"), 4, &image, &len), 0);
    EXPECT_EQ(image, nullptr);
    ASSERT_EQ(libsedvault_get_master_key(pc(good), 4, &image, &len), 0);
    std::vector<uint8_t> img(image, image + len);
    free(image);
    EXPECT_FALSE(holds(std::string(img.begin(), img.end()), passcode_key(P0, good)));
    EXPECT_FALSE(libsedvault_is_master_key_valid_all(img.data(), len, nullptr, 0, B_TRUE));
    EXPECT_FALSE(libsedvault_is_master_key_valid_all(img.data(), len, pc("nope"), 4, B_FALSE));
    EXPECT_TRUE(libsedvault_is_master_key_valid_all(img.data(), len, pc(good), 4, B_FALSE));
    fs::remove(sv_test::root() + "/root/.key");
    fs::remove_all(sv_test::root() + "/etc/diskencryption");
    EXPECT_EQ(libsedvault_update_master_key(img.data(), len, nullptr, 0, B_TRUE), -1);
    EXPECT_FALSE(hmon_test::file_exists(sv_test::root() + "/root/.key"));
    EXPECT_EQ(libsedvault_update_master_key(img.data(), len, pc(good), 4, B_FALSE), 0);
    EXPECT_TRUE(libsedvault_get_passcode_status());
    EXPECT_EQ(primary(good), passcode_key(P0, good));
}

} // namespace
