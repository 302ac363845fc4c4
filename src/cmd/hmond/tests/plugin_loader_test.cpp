// Loading the real test plug-ins in process: which files the scan keeps,
// the order and messages of loading, empty slots, what the plug-ins export,
// their debug categories, and a start and shutdown with unloading.

#include "snapshot_test_support.h"

#include <dlfcn.h>

#include <plat_root.h>

using namespace snapshot_test;

namespace {

namespace fs = std::filesystem;

// Points the loader's global folder setting at an empty folder per test. A test copies built
// plug-ins in with add(), runs hmond_init_snapshot_managers on the shared hmond state, and judges
// the outcome by the slots, the log and the lookups.
class Loader : public SnapshotTest {
protected:
    void SetUp() override
    {
        SnapshotTest::SetUp();
        free(hmond.hmond_snapshot_mgrs);  // the loader allocates its own array
        hmond.hmond_snapshot_mgrs = nullptr;
        plugins_ = dir_ + "/plugins";
        fs::create_directories(plugins_);
        fs::create_directories(plat_path("/platform"));
        // The start test looks up serial 1 in TestObject's snapshot, so this object and that
        // lookup must stay in step.
        write_file(plat_path("/platform/testobject.json"), R"({"objects": [{"serial": 1, "location": "a"}]})");
        saved_dir_ = hmond_plugin_dir;
        // The global borrows the buffer of plugins_, so plugins_ must not be changed or destroyed
        // until TearDown has put the old pointer back.
        hmond_plugin_dir = plugins_.c_str();
    }
    void TearDown() override
    {
        hmond_plugin_dir = saved_dir_;
        SnapshotTest::TearDown();
    }
    // Copies a module from the build tree under its own file name unless "as" gives another:
    // "plugins/testobject.so" lands as testobject.so. Copying onto an existing name throws, so a
    // test may add each name once.
    void add(const std::string &built, const std::string &as = "")
    {
        fs::path from = std::string(HMON_BUILD_DIR) + "/tests/" + built;
        fs::copy_file(from, plugins_ + "/" + (as.empty() ? from.filename().string() : as));
    }
    size_t sysevent_sockets()
    {
        size_t n = 0;
        std::error_code ec;
        // With the error code overload a missing directory gives an empty range, so the count is 0
        // instead of an exception. rfind from position 0 is a prefix test for "sub.".
        for (const auto &e : fs::directory_iterator(plat_path("/var/run/sysevent"), ec))
            n += e.path().filename().string().rfind("sub.", 0) == 0;
        return n;
    }
    std::string plugins_;
    const char *saved_dir_ = nullptr;
};

TEST_F(Loader, TheScanKeepsOnlyRealPluginsInNameOrder)
{
    add("plugins/testobject.so");
    add("plugins/testdependent.so");
    for (const char *v : {"noops", "badprobe", "failinit", "unresolved", "leakyinit"})
        add(std::string("plugin-variants/") + v + ".so");
    // The link leads to a loadable plug-in and sorts first by name, so a scan that followed links
    // would load testobject.so twice and shift the slots.
    fs::create_symlink(plugins_ + "/testobject.so", plugins_ + "/alink.so");
    write_file(plugins_ + "/README", "not a plug-in");
    fs::create_directories(plugins_ + "/subdir");

    // The count includes plug-ins whose init failed: failinit, leakyinit, testdependent and
    // testobject take slots 0 to 3. The files refused earlier take no slot.
    ASSERT_EQ(hmond_init_snapshot_managers(&hmond), 4);
    ASSERT_EQ(hmond.n_snapshot_mgrs, 4u);
    std::string log = log_text();
    const char *order[] = {"Loading snapshot manager failinit.so\n", "Failed to init snapshot_manager in failinit.so\n",
                           "Loading snapshot manager leakyinit.so\n", "Failed to init snapshot_manager in leakyinit.so\n",
                           "Loading snapshot manager testdependent.so\n",
                           "Initialised snapshot manager TestDependent in testdependent.so (",
                           "Loading snapshot manager testobject.so\n",
                           "Initialised snapshot manager TestObject in testobject.so ("};
    size_t at = 0;
    for (const char *line : order) {
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        // Each search starts where the last one matched, so the lines must appear in this order,
        // though other lines may stand between them.
        at = found;
    }
    for (const char *skipped : {"alink", "noops", "badprobe", "unresolved", "README"})
        EXPECT_EQ(log.find(std::string("Loading snapshot manager ") + skipped), std::string::npos) << skipped;

    // Failed slots are counted but empty, and lookups never see them.
    EXPECT_EQ(snapshot_manager_at(&hmond, 0)->plugin_handle, nullptr);
    // Slot 1 is leakyinit: asking an empty slot for its commands gives null.
    EXPECT_EQ(snapshot_manager_cmds(snapshot_manager_at(&hmond, 1)), nullptr);
    EXPECT_EQ(snapshot_manager_with_name(&hmond, "Broken"), nullptr);
    hmond_snapshot_manager_t *obj = snapshot_manager_with_name(&hmond, "TestObject");
    ASSERT_EQ(obj, snapshot_manager_at(&hmond, 3));
    // Manager names are matched with regard to case.
    EXPECT_EQ(snapshot_manager_with_name(&hmond, "testobject"), nullptr);
    EXPECT_STREQ(snapshot_manager_name(obj), "TestObject");
    // The plug-in's rows belong to its manager.
    const hmond_cmd_t *row = processor_for_cmd(&hmond, "testHoldTestObject");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->hmsm, obj);
    EXPECT_EQ(processor_for_cmd(&hmond, "testHoldTestDependent")->hmsm, snapshot_manager_at(&hmond, 2));
    // The init that failed without undoing itself left no subscription behind.
    EXPECT_EQ(sysevent_sockets(), 0u);

    // Each plug-in exports its operations and nothing of its own.
    for (hmond_snapshot_manager_t *m : {obj, snapshot_manager_at(&hmond, 2)}) {
        // The manager must use the very table the module exports, not a copy, so the addresses are
        // compared.
        EXPECT_EQ(dlsym(m->plugin_handle, "snapshot_manager_ops"), m->snapshot_ops);
        EXPECT_EQ(dlsym(m->plugin_handle, "plugin"), nullptr);
    }
    // The debug category is named after the manager.
    EXPECT_EQ(set_debug_masks_from_string("TestObjectSnapshots", B_FALSE), 0);
    // A category named without a value turns on all 32 bits, and the write reaches the manager's
    // own mask.
    EXPECT_EQ(obj->debug_mask, 0xffffffffu);
}

TEST_F(Loader, StartRunsEveryManagerAndShutdownUnloads)
{
    add("plugins/testobject.so");
    add("plugins/testdependent.so");
    ASSERT_EQ(hmond_init_snapshot_managers(&hmond), 2);
    EXPECT_EQ(hmond_start_snapshot_managers(&hmond), 2);
    EXPECT_EQ(hmond.n_snapshot_mgrs_running, 2u);
    hmond_snapshot_manager_t *obj = snapshot_manager_with_name(&hmond, "TestObject");
    hmond_snapshot_manager_t *dep = snapshot_manager_with_name(&hmond, "TestDependent");
    // Snapshots are made on the managers' own threads after the start call returns, so the test
    // has to wait for both stores to fill.
    ASSERT_TRUE(wait_until([&] { return stored(dep) > 0 && stored(obj) > 0; }));
    EXPECT_EQ(snapshot_manager_for_thread(&hmond, obj->thread), obj);
    EXPECT_EQ(snapshot_manager_for_thread(&hmond, pthread_self()), nullptr);
    // The dependent's objects summarise the TestObject objects it read.
    json_ptr source = latest(obj);
    json_t *serial1 = json_object_get(snapshot_index_for_key(json_object_get(source.get(), "snapshot"), "serial"), "1");
    ASSERT_NE(serial1, nullptr);
    json_ptr r = latest(dep);
    json_t *by_source = snapshot_index_for_key(json_object_get(r.get(), "snapshot"), "source");
    // The dependent's "source" index is keyed by the UUID of the TestObject object it read, so the
    // UUID found under serial 1 must be a key here.
    EXPECT_NE(json_object_get(by_source, json_string_value(json_object_get(serial1, "UUID"))), nullptr)
        << dump(r.get());

    hmond_signal_snapshot_managers(&hmond);
    EXPECT_TRUE(log_has("Signalling snapshot manager for TestObject\n"));
    hmond_shutdown_snapshot_managers(&hmond, B_TRUE);
    EXPECT_EQ(hmond.n_snapshot_mgrs_running, 0u);
    // The manager slots can still be read after shutdown; a null handle marks them as unloaded,
    // and the lookup by name below then passes over them.
    EXPECT_EQ(obj->plugin_handle, nullptr);
    EXPECT_EQ(dep->plugin_handle, nullptr);
    EXPECT_EQ(snapshot_manager_with_name(&hmond, "TestObject"), nullptr);
    // Only TestObject leaves a snapshot file behind; the dependent's snapshots are not kept on
    // disk.
    EXPECT_TRUE(fs::exists(dir_ + "/snapshots/TestObject.json"));
    EXPECT_FALSE(fs::exists(dir_ + "/snapshots/TestDependent.json"));
}

TEST_F(Loader, EmptyAndMissingFolders)
{
    // An empty folder is a success with 0 managers, while a folder that can't be scanned gives -1
    // and a log line.
    EXPECT_EQ(hmond_init_snapshot_managers(&hmond), 0);
    EXPECT_EQ(hmond.n_snapshot_mgrs, 0u);
    // fs::remove deletes a directory only when it is empty, which holds because this test adds
    // nothing.
    fs::remove(plugins_);
    EXPECT_EQ(hmond_init_snapshot_managers(&hmond), -1);
    EXPECT_TRUE(log_has("Failed to scan for snapshot plugins in " + plugins_ + ": "));
}

TEST_F(Loader, ProbeAcceptsOnlyOnePointZero)
{
    // The arguments are major and minor, and both must match: 1.1 is refused although its major
    // number is the same.
    EXPECT_EQ(generic_snapshot_probe(1, 0), 0);
    EXPECT_EQ(generic_snapshot_probe(1, 1), -1);
    EXPECT_TRUE(log_has("Version mismatch between daemon (1.1) and plugin (1.0)"));
    EXPECT_EQ(generic_snapshot_probe(2, 0), -1);
    // The category is the name with its first letter raised plus "Snapshots", the form the scan
    // test uses for TestObject.
    EXPECT_EQ(snapshot_internal::debug_mask_name("network"), "NetworkSnapshots");
}

} // namespace
