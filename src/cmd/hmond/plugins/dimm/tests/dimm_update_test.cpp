// The DIMM manager's update in process, over an inventory the test sets:
// a module whose object cannot be built is left out with its own error,
// and every module after it is still described.

#include "snapshot_test_support.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "dimm_plugin.h"

// The plug-in's operations, linked in with its objects.
extern "C" hmond_snapshot_ops_t snapshot_manager_ops;

namespace {

using namespace snapshot_test;

// The largest JSON allocation that succeeds here: a process short of
// memory refuses the large ones first.
constexpr size_t kLargest = 1u << 20;

void *limited_malloc(size_t size)
{
    return size > kLargest ? nullptr : malloc(size);
}

std::vector<std::string> error_texts(const hmond_error_stack_t &stack)
{
    std::vector<std::string> out;
    for (hmond_error_t *e = stack.errors; e != nullptr; e = e->next)
        out.insert(out.begin(), e->error_string);
    return out;
}

class DimmUpdate : public SnapshotTest {
protected:
    void SetUp() override
    {
        SnapshotTest::SetUp();
        ASSERT_EQ(init_error_stack(&dimm_error_stack), 0);
        ASSERT_EQ(init_error_stack(&stack), 0);
    }
    void TearDown() override
    {
        json_set_alloc_funcs(malloc, free);
        dimms = nullptr; // the test's own modules, never the plug-in's to free
        n_dimms = 0;
        plugin = nullptr;
        destroy_error_stack(&stack);
        destroy_error_stack(&dimm_error_stack);
        SnapshotTest::TearDown();
    }

    hmond_error_stack_t stack;
};

TEST_F(DimmUpdate, AModuleThatCannotBeBuiltIsLeftOutAndTheOthersStay)
{
    const char *indices[] = {"UUID", "*location"};
    plugin = add_manager("DIMM", indices, 2);
    ASSERT_NE(plugin, nullptr);
    // The first module's manufacturer text is more than an allocation may hold.
    std::string huge(2 * kLargest, 'M');
    char serial[] = "4A310000", maker[] = "Halvard Memory";
    char locations[3][13] = {"CPU0_DIMM_A1", "CPU0_DIMM_B1", "CPU0_DIMM_C1"};
    std::vector<dimm_t> modules(3);
    for (size_t i = 0; i < modules.size(); i++) {
        modules[i].smbi_serial = serial;
        modules[i].smbi_manufacturer = i == 0 ? huge.data() : maker;
        modules[i].smbi_location = locations[i];
        modules[i].fd = -1;
        modules[i].spd_protocol = "Generic";
    }
    dimms = modules.data();
    n_dimms = modules.size();

    json_t *data = nullptr;
    json_set_alloc_funcs(limited_malloc, free);
    json_t *uuid = snapshot_manager_ops.snapshot_update_fn(plugin, &data, &stack);
    json_set_alloc_funcs(malloc, free);
    ASSERT_NE(uuid, nullptr) << "the update failed as a whole";
    json_ptr held_uuid(uuid), held_data(data);
    std::vector<std::string> described;
    const char *key;
    json_t *value;
    json_object_foreach(snapshot_index_for_key(data, "location"), key, value) described.push_back(key);
    EXPECT_EQ(described, (std::vector<std::string>{"CPU0_DIMM_B1", "CPU0_DIMM_C1"}));
    std::vector<std::string> errors = error_texts(stack);
    EXPECT_EQ(errors, (std::vector<std::string>{"Failed to create DIMM properties for CPU0_DIMM_A1",
                                                "Failed to create DIMM for CPU0_DIMM_A1"}));
}

} // namespace
