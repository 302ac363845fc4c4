// Tests of the configuration file: merging defaults, creating, repairing and
// setting aside the file, atomic writes, accessors and setters, concurrent
// use, and interface addresses (in a network namespace of the test's own).

#include "hmon_test.h"
#include "hmond.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A json_ptr owns one reference. A borrowed pointer, such as one from json_object_get(), needs a
// json_incref() before it goes into one.
struct json_deleter {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

json_ptr parse(const std::string &text)
{
    json_error_t error;
    // JSON_DECODE_ANY accepts a bare string or number at the top level, which the merge table
    // needs for a target that is neither object nor array.
    json_t *j = json_loads(text.c_str(), JSON_DECODE_ANY, &error);
    EXPECT_NE(j, nullptr) << text << ": " << error.text;
    return json_ptr(j);
}

// An absent member gives "none" instead of a crash, so a comparison with the expected text fails
// readably. JSON_ENCODE_ANY allows single values such as a string, and the text from json_dumps()
// has to be freed here.
std::string dump(const json_t *j, size_t flags = JSON_COMPACT)
{
    if (j == nullptr)
        return "none";
    char *s = json_dumps(j, flags | JSON_ENCODE_ANY);
    std::string out(s);
    free(s);
    return out;
}

// A file that cannot be opened reads as an empty string, so a caller can't tell it from an empty
// file.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content, mode_t mode = 0600)
{
    // The temporary stream is closed at the end of this statement, so the content is written
    // before the mode changes. The chmod() sets the exact mode whatever the umask is.
    std::ofstream(path) << content;
    chmod(path.c_str(), mode);
}

// Checks the form 8-4-4-4-12: 36 characters with dashes at 8, 13, 18 and 23 and hexadecimal digits
// of either case elsewhere. Version and variant digits are not looked at.
bool uuid_shaped(const json_t *j)
{
    if (!json_is_string(j))
        return false;
    std::string s = json_string_value(j);
    if (s.size() != 36)
        return false;
    for (size_t i = 0; i < s.size(); i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    }
    return true;
}

// Keeps the order of iteration, so the tests that compare the result check the order of the
// members as well as their names.
std::vector<std::string> keys(json_t *obj)
{
    std::vector<std::string> out;
    const char *k;
    json_t *v;
    json_object_foreach(obj, k, v) out.push_back(k);
    return out;
}

// A daemon state whose configuration lives in a temporary folder of the
// test's own, with the main log captured in the same folder.
class ConfigTest : public ::testing::Test {
protected:
    // The log is redirected before anything is loaded, so that messages about the configuration
    // land in log_, where log_text() finds them.
    void SetUp() override
    {
        dir_ = hmon_test::make_temp_dir("config_test.");
        path_ = dir_ + "/hmond_config.json";
        log_ = dir_ + "/log";
        ASSERT_EQ(set_log_file(log_.c_str()), 0);
        static int captures = 0; // a line of its own defeats repeat suppression across tests
        print_info(INFO_ERROR, "capture %d\n", ++captures);
        // Allocated with strdup() because TearDown() releases it with free(); a test that changes
        // the path must replace it in the same way.
        state_.config_filename = strdup(path_.c_str());
    }

    void TearDown() override
    {
        json_decref(state_.config_js);
        free(state_.config_filename);
        // The overload with an error code does not throw, so a failed removal does not disturb the
        // test's result.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Borrowed: the state keeps the reference, so callers must not release it.
    json_t *config() { return state_.config_js; }
    std::string log_text() const { return read_file(log_); }
    struct stat stat_of(const std::string &p) const
    {
        struct stat st;
        // If stat() fails the test goes on, and the zeroed fields keep the later comparisons from
        // reading indeterminate values.
        memset(&st, 0, sizeof(st));
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        return st;
    }
    // The names in the folder other than the log.
    std::vector<std::string> folder() const
    {
        // Sorted, since a directory is iterated in no particular order. Comparing the whole list
        // also reveals temporary files that a save left behind.
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(dir_))
            if (e.path().filename() != "log")
                out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The default bindAddrs of this machine.
    json_ptr default_bind_addrs()
    {
        // The array belongs to the default object, which is released on return, so it needs a
        // reference of its own to outlive it.
        json_ptr d(hmond_default_config(&state_));
        return json_ptr(json_incref(json_object_get(d.get(), "bindAddrs")));
    }

    hmond_state_t state_{};
    std::string dir_, path_, log_;
};

struct merge_case {
    const char *target; // nullptr: none
    const char *defaults;
    hmond_merge_result_t result;
    const char *expected; // the target afterwards
};

// The table shows the merge rules. A value of the default's type stays, with true and false
// counting as one type but integer and real as two; another type is replaced by the default.
// Nested objects merge member by member, and arrays gain the default elements they lack. A target
// that is no object fails and stays as it was.
TEST(ConfigMerge, ObjectsTable)
{
    const std::vector<merge_case> cases = {
        {"{}", R"({"a":1,"b":[1]})", MERGE_CHANGED, R"({"a":1,"b":[1]})"},
        {R"({"a":2})", R"({"a":1})", MERGE_NOCHANGE, R"({"a":2})"},
        {R"({"a":"x"})", R"({"a":1})", MERGE_CHANGED, R"({"a":1})"},
        {R"({"a":1.5})", R"({"a":1})", MERGE_CHANGED, R"({"a":1})"},
        {R"({"a":false})", R"({"a":true})", MERGE_NOCHANGE, R"({"a":false})"},
        {R"({"a":null})", R"({"a":[]})", MERGE_CHANGED, R"({"a":[]})"},
        {R"({"o":{"x":1}})", R"({"o":{"x":2,"y":3}})", MERGE_CHANGED, R"({"o":{"x":1,"y":3}})"},
        {R"({"o":{"x":1,"y":3}})", R"({"o":{"x":2,"y":3}})", MERGE_NOCHANGE, R"({"o":{"x":1,"y":3}})"},
        {R"({"l":[3,1]})", R"({"l":[1,2]})", MERGE_CHANGED, R"({"l":[3,1,2]})"},
        {R"({"l":[2,1,9]})", R"({"l":[1,2]})", MERGE_NOCHANGE, R"({"l":[2,1,9]})"},
        {R"({"l":[{"k":1}]})", R"({"l":[{"k":1},{"k":2}]})", MERGE_CHANGED, R"({"l":[{"k":1},{"k":2}]})"},
        {R"({"extra":1})", R"({"a":1})", MERGE_CHANGED, R"({"extra":1,"a":1})"},
        {"[1]", R"({"a":1})", MERGE_FAILED, "[1]"},
        {"\"text\"", R"({"a":1})", MERGE_FAILED, "\"text\""},
    };
    for (const auto &c : cases) {
        json_ptr defaults = parse(c.defaults);
        // The merge takes the address of the pointer and may change it, so the reference is held
        // by a plain pointer and released by hand after the checks.
        json_t *target = parse(c.target).release();
        EXPECT_EQ(hmond_merge_objects(&target, defaults.get()), c.result) << c.target;
        EXPECT_EQ(dump(target), c.expected) << c.target;
        json_decref(target);
    }

    // No target: it becomes the defaults. No defaults: failure.
    json_ptr defaults = parse(R"({"a":1})");
    json_t *target = nullptr;
    EXPECT_EQ(hmond_merge_objects(&target, defaults.get()), MERGE_CHANGED);
    // The target is the defaults object itself, not a copy. Both the json_decref() below and the
    // json_ptr release a reference, so the merge has to have added one.
    EXPECT_EQ(target, defaults.get());
    json_decref(target);
    json_ptr obj = parse("{}");
    target = obj.get();
    EXPECT_EQ(hmond_merge_objects(&target, nullptr), MERGE_FAILED);

    // Arrays directly: never removed, appended at the end.
    json_ptr arr = parse("[1]");
    target = arr.get();
    // Merged into [1], the first 1 is already there, the object is appended, and the last 1 is
    // found again, which leaves two elements. A second merge then has nothing to add.
    json_ptr more = parse(R"([1,{"a":1},1])");
    EXPECT_EQ(hmond_merge_arrays(&target, more.get()), MERGE_CHANGED);
    EXPECT_EQ(dump(arr.get()), R"([1,{"a":1}])");
    EXPECT_EQ(hmond_merge_arrays(&target, more.get()), MERGE_NOCHANGE);
    json_ptr notarray = parse("{}");
    target = notarray.get();
    EXPECT_EQ(hmond_merge_arrays(&target, more.get()), MERGE_FAILED);
}

// The check gets the loaded configuration and the default bindAddrs of this machine, both
// borrowed, since the addresses can't be written into the table.
struct load_case {
    const char *what;
    const char *content; // nullptr: no file
    std::function<void(json_t *config, json_t *bind_addrs)> check;
};

TEST_F(ConfigTest, LoadMergesDefaultsIntoTheFile)
{
    const std::vector<load_case> cases = {
        {"no file", nullptr,
         [](json_t *c, json_t *bind) {
             EXPECT_EQ(keys(c), (std::vector<std::string>{"hmondUUID", "authority", "bindAddrs", "peerAddrs"}));
             EXPECT_TRUE(uuid_shaped(json_object_get(c, "hmondUUID")));
             EXPECT_TRUE(uuid_shaped(json_object_get(c, "authority")));
             // The two generated identifiers must come from separate draws, not one value used
             // twice.
             EXPECT_FALSE(json_equal(json_object_get(c, "hmondUUID"), json_object_get(c, "authority")));
             EXPECT_TRUE(json_equal(json_object_get(c, "bindAddrs"), bind));
             EXPECT_EQ(dump(json_object_get(c, "peerAddrs")), "[]");
         }},
        {"missing members and extra ones", R"({"hmondUUID": "keep-me", "debugMask": "All"})",
         [](json_t *c, json_t *) {
             // Members of the file keep their places, with debugMask ahead of the added ones, and
             // the missing defaults follow in their own order.
             EXPECT_EQ(keys(c), (std::vector<std::string>{"hmondUUID", "debugMask", "authority", "bindAddrs",
                                                          "peerAddrs"}));
             EXPECT_EQ(dump(json_object_get(c, "hmondUUID")), "\"keep-me\"");
             EXPECT_EQ(dump(json_object_get(c, "debugMask")), "\"All\"");
             EXPECT_TRUE(uuid_shaped(json_object_get(c, "authority")));
         }},
        {"wrong types", R"({"hmondUUID": 5, "authority": null, "bindAddrs": "10.0.0.1", "peerAddrs": {}})",
         [](json_t *c, json_t *bind) {
             EXPECT_TRUE(uuid_shaped(json_object_get(c, "hmondUUID")));
             EXPECT_TRUE(uuid_shaped(json_object_get(c, "authority")));
             EXPECT_TRUE(json_equal(json_object_get(c, "bindAddrs"), bind));
             EXPECT_EQ(dump(json_object_get(c, "peerAddrs")), "[]");
         }},
        {"arrays keep their elements first", R"({"bindAddrs": ["10.1.1.1"], "peerAddrs": ["10.2.2.2"]})",
         [](json_t *c, json_t *bind) {
             json_t *b = json_object_get(c, "bindAddrs");
             ASSERT_EQ(json_array_size(b), 1 + json_array_size(bind));
             EXPECT_EQ(dump(json_array_get(b, 0)), "\"10.1.1.1\"");
             for (size_t i = 0; i < json_array_size(bind); i++)
                 EXPECT_TRUE(json_equal(json_array_get(b, i + 1), json_array_get(bind, i)));
             EXPECT_EQ(dump(json_object_get(c, "peerAddrs")), R"(["10.2.2.2"])");
         }},
    };
    json_ptr bind = default_bind_addrs();
    ASSERT_EQ(dump(json_array_get(bind.get(), 0)), "\"127.0.0.1\"");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a file but with the same state_, so from the second case on the
        // load also has to replace the configuration of the case before.
        unlink(path_.c_str());
        if (c.content != nullptr)
            write_file(path_, c.content);
        ASSERT_EQ(hmond_load_config(&state_), 0);
        c.check(config(), bind.get());
        // What is in memory is what was written: indented by 4, no final newline.
        EXPECT_EQ(read_file(path_), dump(config(), JSON_INDENT(4)));
        EXPECT_NE(read_file(path_).back(), '\n');
    }
}

// Valid JSON of the wrong kind is treated differently from text that does not parse: the load
// fails, and the file is neither set aside nor overwritten.
TEST_F(ConfigTest, FileThatIsNotAnObjectFailsTheLoad)
{
    write_file(path_, "[1, 2]");
    EXPECT_EQ(hmond_load_config(&state_), -1);
    EXPECT_EQ(read_file(path_), "[1, 2]");
    EXPECT_EQ(config(), nullptr);
}

TEST_F(ConfigTest, NewFileHasMode0600AndTheRealOwner)
{
    // With no bits masked, the mode 0600 has to come from the code that creates the file and not
    // from the umask of the process.
    umask(0);
    ASSERT_EQ(hmond_load_config(&state_), 0);
    umask(022);
    struct stat st = stat_of(path_);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_gid, getgid());
    // The folder holds the configuration alone, so creating it left no temporary file.
    EXPECT_EQ(folder(), (std::vector<std::string>{"hmond_config.json"}));
}

TEST_F(ConfigTest, OwnershipAndModeAreRepaired)
{
    // Giving a file to another owner and then taking it back needs root, and the expected 0:0 in
    // the log assumes the root group too.
    ASSERT_EQ(getuid(), 0u) << "the test runs as root";
    write_file(path_, "{}", 0644);
    // User and group differ from each other, so a message or repair that swaps the two is noticed.
    ASSERT_EQ(chown(path_.c_str(), 4321, 4322), 0);
    ASSERT_EQ(check_config_file(&state_, getuid(), getgid(), 0600), 0);
    std::string log = log_text();
    EXPECT_NE(log.find("Fixing ownership of " + path_ + " (should be 0:0, currently 4321:4322)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Fixing permissions on " + path_ + " (should be 600, currently 644)\n"),
              std::string::npos)
        << log;
    struct stat st = stat_of(path_);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same repair happens on load, before the file is used.
    ASSERT_EQ(chown(path_.c_str(), 4321, 4322), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    ASSERT_EQ(hmond_load_config(&state_), 0);
    st = stat_of(path_);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The files set aside beside the configuration, oldest name first.
std::vector<std::string> set_aside_files(const std::string &path)
{
    std::vector<std::string> out;
    // The prefix is the file's own name and ".bad."; what follows it is left open, so the tests do
    // not depend on how the rest of the name is formed.
    std::string prefix = std::filesystem::path(path).filename().string() + ".bad.";
    for (const auto &e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            out.push_back(e.path().string());
    // Shorter names come first, so that names differing in a final number sort by its value: one
    // ending in 9 stands before one ending in 10, which a plain comparison would reverse.
    std::sort(out.begin(), out.end(), [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return out;
}

TEST_F(ConfigTest, UnparsableFileIsSetAside)
{
    const std::string old = "{\"hmondUUID\": \"old-uuid\",\n \"authority\" \"secret-token-123\"}";
    write_file(path_, old);
    ASSERT_EQ(hmond_load_config(&state_), 0);

    std::string log = log_text();
    EXPECT_NE(log.find("Failed to parse config file " + path_ + ": "), std::string::npos) << log;
    EXPECT_NE(log.find("(line 2)\n"), std::string::npos) << log;
    EXPECT_NE(log.find(path_ + " as " + path_ + ".bad."), std::string::npos) << log;
    // The log must tell where parsing failed without repeating the value of the authority.
    EXPECT_EQ(log.find("secret-token-123"), std::string::npos) << log;

    std::vector<std::string> aside = set_aside_files(path_);
    ASSERT_EQ(aside.size(), 1u);
    // Setting aside keeps the bytes as they were, so the old identifiers can still be recovered by
    // hand; the mode stays closed to other users.
    EXPECT_EQ(read_file(aside[0]), old);
    EXPECT_EQ(stat_of(aside[0]).st_mode & 0777, 0600u);
    json_ptr now = parse(read_file(path_));
    EXPECT_TRUE(uuid_shaped(json_object_get(now.get(), "hmondUUID")));
    EXPECT_TRUE(uuid_shaped(json_object_get(now.get(), "authority")));
    EXPECT_TRUE(json_equal(now.get(), config()));
}

TEST_F(ConfigTest, TwoBadFilesInARowLeaveTwoSetAsideFiles)
{
    // Within one second both get the same time in their names; neither replaces the other.
    write_file(path_, "first {");
    ASSERT_EQ(hmond_load_config(&state_), 0);
    // This overwrites the good configuration the first load has just made, so the second load has
    // a bad file to set aside again.
    write_file(path_, "second {");
    ASSERT_EQ(hmond_load_config(&state_), 0);
    std::vector<std::string> aside = set_aside_files(path_);
    ASSERT_EQ(aside.size(), 2u);
    // Compared as a set, because the test makes no claim about which of the two names belongs to
    // which content.
    std::set<std::string> contents = {read_file(aside[0]), read_file(aside[1])};
    EXPECT_EQ(contents, (std::set<std::string>{"first {", "second {"}));
}

TEST_F(ConfigTest, SecondLoadKeepsIdentityAndWritesNothing)
{
    ASSERT_EQ(hmond_load_config(&state_), 0);
    // A deep copy, because the second load may release or change the tree that config() points to.
    json_ptr first(json_deep_copy(config()));
    struct stat before = stat_of(path_);

    ASSERT_EQ(hmond_load_config(&state_), 0);
    EXPECT_TRUE(json_equal(json_object_get(config(), "hmondUUID"), json_object_get(first.get(), "hmondUUID")));
    EXPECT_TRUE(json_equal(json_object_get(config(), "authority"), json_object_get(first.get(), "authority")));
    struct stat after = stat_of(path_);
    // A save replaces the file and so changes its inode, as the next test expects. The same inode
    // and the same modification time to the nanosecond therefore show that nothing was written.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(ConfigTest, SavesReplaceTheFileAtomically)
{
    ASSERT_EQ(hmond_load_config(&state_), 0);
    ino_t inode = stat_of(path_).st_ino;
    ASSERT_EQ(hmond_conf_set_int(&state_, "Disk", "updateInterval", 30), 0);
    ASSERT_EQ(hmond_save_config(&state_), 0);
    // The new file exists beside the old one until it takes its name, so the two have different
    // inodes. Writing into the old file in place would keep the number.
    EXPECT_NE(stat_of(path_).st_ino, inode);
    json_ptr saved = parse(read_file(path_));
    EXPECT_EQ(dump(json_object_get(saved.get(), "Disk")), R"({"updateInterval":30})");
    EXPECT_EQ(stat_of(path_).st_mode & 0777, 0600u);
    EXPECT_EQ(folder(), (std::vector<std::string>{"hmond_config.json"}));

    // A reader never sees a partial file while saves go on.
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reads{0};
    std::thread reader([&] {
        while (!stop) {
            json_error_t error;
            json_t *j = json_load_file(path_.c_str(), 0, &error);
            // A file caught half written gives no object at all, and an empty or cut one lacks the
            // authority; both count as bad. A null j passes through json_is_object() and
            // json_decref() without harm.
            if (!json_is_object(j) || json_object_get(j, "authority") == nullptr)
                bad++;
            json_decref(j);
            reads++;
        }
    });
    // At least 300 saves are made, and more until the reader has finished 50 loads, so a reader
    // that starts late still overlaps with the writing.
    for (int i = 0; i < 300 || reads < 50; i++) {
        hmond_conf_set_int(&state_, "Disk", "updateInterval", i);
        ASSERT_EQ(hmond_save_config(&state_), 0);
    }
    // The reader is joined before bad is checked, so its last load is counted too.
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(folder(), (std::vector<std::string>{"hmond_config.json"}));
}

TEST_F(ConfigTest, WriteFailuresAreReported)
{
    free(state_.config_filename);
    // The missing folder makes the opening fail for root as well, which a folder without write
    // permission would not do.
    std::string nowhere = dir_ + "/missing/hmond_config.json";
    state_.config_filename = strdup(nowhere.c_str());
    json_ptr obj = parse("{}");
    EXPECT_EQ(hmond_write_config(&state_, obj.get()), -1);
    EXPECT_NE(log_text().find("Failed to open configuration file " + nowhere + " for writing\n"),
              std::string::npos);
    // Here the load finds no file and tries to create one, so the failed write must come back as a
    // failed load.
    EXPECT_EQ(hmond_load_config(&state_), -1);
    EXPECT_NE(log_text().find("Failed to create configuration " + nowhere + "\n"), std::string::npos);
}

TEST_F(ConfigTest, AccessorsGiveDefaultsForMissingOrMistypedValues)
{
    state_.config_js = parse(R"({"i": 5, "r": 5.0, "s": "text", "b": true, "f": false, "o": {"k": 1},
                                 "a": [1], "n": null, "notobj": 3})").release();
    json_t *def_obj = json_object();
    json_t *def_arr = json_array();
    EXPECT_EQ(hmond_conf_get_int(&state_, nullptr, "i", 7), 5);
    // The value 5.0 is a real and is not converted, although it is a whole number, so the default
    // 7 comes back.
    EXPECT_EQ(hmond_conf_get_int(&state_, nullptr, "r", 7), 7);
    EXPECT_EQ(hmond_conf_get_int(&state_, nullptr, "s", 7), 7);
    EXPECT_EQ(hmond_conf_get_int(&state_, nullptr, "missing", 7), 7);
    EXPECT_EQ(hmond_conf_get_int(&state_, "o", "k", 7), 1);
    // A parent that is not an object, like one that does not exist, leads to the default instead
    // of an error.
    EXPECT_EQ(hmond_conf_get_int(&state_, "notobj", "k", 7), 7);
    EXPECT_EQ(hmond_conf_get_int(&state_, "nosuch", "k", 7), 7);
    EXPECT_EQ(hmond_conf_get_bool(&state_, nullptr, "b", B_FALSE), B_TRUE);
    EXPECT_EQ(hmond_conf_get_bool(&state_, nullptr, "f", B_TRUE), B_FALSE);
    // The integer 5 does not count as true; the result is B_TRUE because that is the default
    // given.
    EXPECT_EQ(hmond_conf_get_bool(&state_, nullptr, "i", B_TRUE), B_TRUE);
    EXPECT_STREQ(hmond_conf_get_string(&state_, nullptr, "s", "def"), "text");
    EXPECT_STREQ(hmond_conf_get_string(&state_, nullptr, "n", "def"), "def");
    // Comparing pointers shows that the getter gives the member itself and not a copy, and in the
    // next check the caller's own default.
    EXPECT_EQ(hmond_conf_get_object(&state_, nullptr, "o", def_obj), json_object_get(config(), "o"));
    EXPECT_EQ(hmond_conf_get_object(&state_, nullptr, "a", def_obj), def_obj);
    EXPECT_EQ(hmond_conf_get_array(&state_, nullptr, "a", def_arr), json_object_get(config(), "a"));
    EXPECT_EQ(hmond_conf_get_array(&state_, nullptr, "o", def_arr), def_arr);
    EXPECT_EQ(config_object_for_parent(&state_, nullptr), config());
    // The parent's type is not checked here: the integer itself is returned, so a caller must test
    // for an object before using it as one.
    EXPECT_EQ(config_object_for_parent(&state_, "notobj"), json_object_get(config(), "notobj"));
    EXPECT_EQ(config_object_for_parent(&state_, "nosuch"), nullptr);
    json_decref(def_obj);
    json_decref(def_arr);

    // Before any load every getter gives its default.
    json_decref(state_.config_js);
    // Cleared after the release, so that TearDown() does not release the same tree a second time.
    state_.config_js = nullptr;
    EXPECT_EQ(hmond_conf_get_int(&state_, nullptr, "i", 9), 9);
    EXPECT_EQ(hmond_conf_set_int(&state_, nullptr, "i", 9), -1);
}

TEST_F(ConfigTest, SettersCreateMissingParentsAndKeepReferencesRight)
{
    state_.config_js = parse(R"({"notobj": 3})").release();
    json_t *value = json_integer(60);
    ASSERT_EQ(hmond_conf_set(&state_, "Disk", "updateInterval", value), 0);
    // One reference is the test's from json_integer() and the other belongs to the new "Disk"
    // object.
    EXPECT_EQ(value->refcount, 2u); // the caller kept its reference
    EXPECT_EQ(dump(json_object_get(config(), "Disk")), R"({"updateInterval":60})");

    // The extra reference raises the count to 3 and is the one the next call consumes, even on
    // failure, which brings it back to 2. The test then gives up its own, and the tree's reference
    // remains for TearDown().
    json_incref(value);
    EXPECT_EQ(hmond_conf_set_new(&state_, "notobj", "k", value), -1);
    EXPECT_EQ(value->refcount, 2u); // taken over although the set failed
    json_decref(value);

    EXPECT_EQ(hmond_conf_set_bool(&state_, nullptr, "flag", B_TRUE), 0);
    EXPECT_EQ(hmond_conf_set_string(&state_, "Disk", "name", "disks"), 0);
    // A null string is refused, and the full dump below shows that no member "bad" was left
    // behind.
    EXPECT_EQ(hmond_conf_set_string(&state_, "Disk", "bad", nullptr), -1);
    // The integer under "notobj" is still 3: a failed set does not turn a parent of another type
    // into an object.
    EXPECT_EQ(dump(config()), R"({"notobj":3,"Disk":{"updateInterval":60,"name":"disks"},"flag":true})");
}

TEST_F(ConfigTest, ConcurrentChangesAndReads)
{
    ASSERT_EQ(hmond_load_config(&state_), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // Each thread has a parent object of its own, and all four add a member to "shared", so
        // both separate and common parents are changed at once.
        threads.emplace_back([this, t] {
            std::string parent = "mgr" + std::to_string(t);
            for (int i = 0; i < 500; i++) {
                hmond_conf_set_int(&state_, parent.c_str(), "updateInterval", i);
                // No other thread writes this parent, so the value read back must be exactly the
                // one just set. EXPECT is used because a fatal check would end the thread's
                // function early.
                EXPECT_EQ(hmond_conf_get_int(&state_, parent.c_str(), "updateInterval", -1), i);
                hmond_conf_set_int(&state_, "shared", parent.c_str(), i);
                // The result is ignored, since thread 0 may be changing the value; the call is
                // there to read while others write.
                hmond_conf_get_int(&state_, "shared", "mgr0", -1);
                // Saves happen at 0, 100, 200, 300 and 400, so the four threads make 20 of them in
                // the midst of the changes.
                if (i % 100 == 0) {
                    EXPECT_EQ(hmond_save_config(&state_), 0);
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    // Saved once more after the join, because the last save in a thread was made at 400 while the
    // loop ends at 499.
    ASSERT_EQ(hmond_save_config(&state_), 0);
    json_ptr saved = parse(read_file(path_));
    json_t *shared = json_object_get(saved.get(), "shared");
    // Four members mean that no thread's creation of "shared" replaced an object that another had
    // already filled.
    EXPECT_EQ(json_object_size(shared), 4u);
    for (int t = 0; t < 4; t++) {
        std::string name = "mgr" + std::to_string(t);
        EXPECT_EQ(dump(json_object_get(shared, name.c_str())), "499") << name;
        EXPECT_EQ(dump(json_object_get(saved.get(), name.c_str())), R"({"updateInterval":499})") << name;
    }
}

TEST(AppendAddrForIf, LoopbackAndFailures)
{
    json_ptr arr(json_array());
    // The result is the number of addresses added: 1 here and, in the test below, 0 for an
    // interface without one. A failure gives -1 and leaves the array as it was.
    EXPECT_EQ(append_addr_for_if(arr.get(), "lo", AF_INET), 1);
    EXPECT_EQ(dump(arr.get()), R"(["127.0.0.1"])");
    EXPECT_EQ(append_addr_for_if(arr.get(), "nosuchif0", AF_INET), -1);
    EXPECT_EQ(append_addr_for_if(arr.get(), "lo", AF_INET6), -1);
    // The name has 26 characters, while an interface name has to fit in IFNAMSIZ, 16 bytes with
    // its final zero.
    EXPECT_EQ(append_addr_for_if(arr.get(), "an-interface-name-too-long", AF_INET), -1);
    EXPECT_EQ(json_array_size(arr.get()), 1u);
}

// Creates a tun interface with an IPv4 address; the fd keeps it alive.
int make_interface(const char *name, const char *addr)
{
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // One byte less than the field is copied, and the memset() above keeps that last byte zero, so
    // the name stays terminated.
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0)
        return -1;
    // Addresses are set through an ordinary IPv4 socket, as the tun descriptor does not take that
    // request. The name already in ifr selects the interface.
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sin.sin_addr);
    // The address shares a union with the flags set earlier, which are no longer needed once
    // TUNSETIFF has succeeded.
    memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
    int rc = ioctl(sock, SIOCSIFADDR, &ifr);
    close(sock);
    return rc == 0 ? fd : -1;
}

// Runs check in a child process in a fresh network namespace; its exit
// status: 0 passed, 77 no namespace could be made, anything else failed.
int in_network_namespace(const std::function<int()> &check)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Done in the child, so the test process itself stays in its original network and the new
        // namespace goes away with the child.
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        // _exit() skips the exit handlers and buffered output that the child inherited from the
        // test process, which would otherwise run or appear twice.
        _exit(check());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives 128 plus its number, as in a shell: signal 11 becomes 139,
    // which can't be mistaken for 0 or 77.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(AppendAddrForIf, HaprivnetAddressesFollowLoopbackInDefaults)
{
    // Checks made in the child would not reach the parent's test results, so each step that fails
    // returns a number of its own, from 1 to 5.
    int rc = in_network_namespace([] {
        json_t *arr = json_array();
        // The namespace's loopback is down and has no address.
        if (append_addr_for_if(arr, "lo", AF_INET) != 0)
            return 1;
        if (make_interface("haprivnet253", "10.25.3.1") < 0)
            return 2;
        json_t *d = hmond_default_config(nullptr);
        if (dump(json_object_get(d, "bindAddrs")) != R"(["127.0.0.1","10.25.3.1"])")
            return 3;
        json_decref(d);
        // Created second but expected before haprivnet253, so the order of the defaults does not
        // follow the order of creation.
        if (make_interface("haprivnet252", "10.25.2.1") < 0)
            return 4;
        d = hmond_default_config(nullptr);
        if (dump(json_object_get(d, "bindAddrs")) != R"(["127.0.0.1","10.25.2.1","10.25.3.1"])")
            return 5;
        json_decref(d);
        json_decref(arr);
        return 0;
    });
    // A machine that does not permit a new namespace skips the test instead of failing it.
    if (rc == 77)
        GTEST_SKIP() << "no network namespace available";
    EXPECT_EQ(rc, 0);
}

} // namespace
