// A snapshot manager for tests. A build names its manager (TEST_MANAGER_NAME,
// "TestObject" by default), its machine file (TEST_MACHINE_FILE) and its
// index list (TEST_INDICES, the names joined by ","), so the same source
// also stands in for the managers that other managers read. Every update
// reads the objects from the machine file <root>/platform/<file>.json, so a
// test changes what the next update sees by rewriting that file:
//
//   {"objects": [ {...}, ... ],        files each object under its index
//                                      keys (an object may bring its own
//                                      "UUID"); "tags": [texts] fills the
//                                      tag index, when the list has one
//    "rawIndex": {"<index>": {"<key>": value}},
//                                      entries set verbatim into an index
//                                      after the objects (what no plug-in
//                                      files, such as two objects under
//                                      one summary key)
//    "failUpdate": true,               the update returns no UUID
//    "badData": true,                  the update returns an array as data
//    "errors": ["text", ...],          pushed as snapshot errors
//    "holdUpdate": true,               the update waits until
//                                      <root>/platform/<file>.release exists
//    "duplicateKey": true,             the first object is added a second time
//    "sysevDelay": 2}                  read at init: subscribe to EC_test
//                                      events with this delay (seconds)
//
// The default indices: "UUID", summary "serial" and "location", plain
// "slot", and "tag", which the plug-in fills itself (tag -> array of
// objects). Each update logs "<Name> update: <reason>" so tests can count
// updates by cause.

#include <hmond.h>
#include <plat_fileio.h>
#include <plat_root.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "test_cmds.h"

#ifndef TEST_MANAGER_NAME
#define TEST_MANAGER_NAME "TestObject"
#endif
#ifndef TEST_MACHINE_FILE
#define TEST_MACHINE_FILE "testobject"
#endif
#ifndef TEST_INDICES
#define TEST_INDICES "UUID,*serial,*location,slot,tag"
#endif

namespace {

hmond_snapshot_manager_t *plugin;

// The index list, split from TEST_INDICES once; it outlives the manager.
struct index_list {
    std::vector<std::string> names;
    std::vector<const char *> list;
    index_list()
    {
        std::string all = TEST_INDICES;
        for (size_t start = 0; start <= all.size();) {
            size_t comma = all.find(',', start);
            if (comma == std::string::npos)
                comma = all.size();
            names.push_back(all.substr(start, comma - start));
            start = comma + 1;
        }
        for (const std::string &n : names)
            list.push_back(n.c_str());
    }
    const char **data() { return list.data(); }
    int size() const { return (int)list.size(); }
};

index_list indices;

hmond_cmd_t cmds[] = {
    {"testHold" TEST_MANAGER_NAME, "Hold a " TEST_MANAGER_NAME " snapshot", test_hold_req_args,
     test_hold_opt_args, B_TRUE, B_FALSE, test_cmd_hold, nullptr},
    {"testRelease" TEST_MANAGER_NAME, "Release a " TEST_MANAGER_NAME " snapshot", test_release_req_args,
     test_release_opt_args, B_TRUE, B_FALSE, test_cmd_release, nullptr},
    {nullptr, nullptr, nullptr, nullptr, B_FALSE, B_FALSE, nullptr, nullptr},
};

const char *test_subclasses[] = {"register_all_subclasses"};

std::string machine_file(const char *suffix)
{
    return plat_path(std::string("/platform/") + TEST_MACHINE_FILE + suffix);
}

json_t *read_machine()
{
    json_t *machine = nullptr;
    std::string why;
    plat::load_json(machine_file(".json"), &machine, why, 0);
    return machine;
}

bool flag(json_t *machine, const char *name)
{
    return json_is_true(json_object_get(machine, name));
}

// Waits until the release file exists or the manager is told to stop.
void hold_update()
{
    std::string release = machine_file(".release");
    struct stat st;
    while (__atomic_load_n(&plugin->run, __ATOMIC_ACQUIRE) && plat::file_status(release, st) != 0) {
        struct timespec ten_ms = {0, 10000000L};
        nanosleep(&ten_ms, nullptr);
    }
}

// Files every tagged object under each of its tags (tag -> array of objects).
void fill_tag_index(json_t *data)
{
    json_t *tag_index = snapshot_index_for_key(data, "tag");
    if (tag_index == nullptr)
        return;
    const char *key;
    json_t *object;
    json_object_foreach(snapshot_index_for_key(data, "UUID"), key, object) {
        size_t i;
        json_t *tag;
        json_array_foreach(json_object_get(object, "tags"), i, tag) {
            if (json_is_string(tag))
                json_object_add_as_array(tag_index, json_string_value(tag), object);
        }
    }
}

void push_error(hmond_error_stack_t *stack, int code, const char *text)
{
    snapshot_plugin_error(plugin, INFO_WARN, stack, code, "%s", text);
}

void add_objects(json_t *machine, json_t *data, hmond_error_stack_t *stack)
{
    json_t *objects = json_object_get(machine, "objects");
    size_t i;
    json_t *object;
    json_array_foreach(objects, i, object) {
        // The machine file was parsed for this update alone: its objects are ours.
        if (snapshot_add_object_new(plugin, data, json_incref(object)) != 0) {
            std::string text = "Failed to add object " + std::to_string(i);
            push_error(stack, EINVAL, text.c_str());
        }
    }
    if (flag(machine, "duplicateKey") && json_array_size(objects) > 0) {
        if (snapshot_add_object_new(plugin, data, json_deep_copy(json_array_get(objects, 0))) != 0)
            push_error(stack, EEXIST, "Duplicate object refused");
    }
    const char *index;
    json_t *entries;
    json_object_foreach(json_object_get(machine, "rawIndex"), index, entries) {
        json_t *index_js = snapshot_index_for_key(data, index);
        if (index_js == nullptr || json_object_update(index_js, entries) != 0)
            push_error(stack, EINVAL, ("Failed to set entries of " + std::string(index)).c_str());
    }
    json_array_foreach(json_object_get(machine, "errors"), i, object) {
        if (json_is_string(object))
            push_error(stack, EIO, json_string_value(object));
    }
}

int test_init(hmond_snapshot_manager_t *hmsm)
{
    // The standard snapshot commands first, then the test rows.
    hmond_cmd_t *rows = snapshot_cmd_rows(TEST_MANAGER_NAME, indices.data(), indices.size(), nullptr, cmds);
    if (rows == nullptr ||
        snapshot_manager_init(hmsm, rows, indices.data(), indices.size(), TEST_MANAGER_NAME, 1) != 0)
        return -1;
    plugin = hmsm;
    json_t *machine = read_machine();
    json_t *delay = json_object_get(machine, "sysevDelay");
    int rc = 0;
    if (json_is_integer(delay)) {
        hmond_sys_event_sub_t subs[] = {{"EC_test", test_subclasses, 1}};
        rc = snapshot_subscribe_sysevents(hmsm, [](sysevent_t *ev) { snapshot_handle_sysevent(plugin, ev); },
                                          subs, 1, (int)json_integer_value(delay));
    }
    json_decref(machine);
    if (rc != 0) {
        snapshot_manager_destroy(hmsm, B_TRUE);
        return -1;
    }
    return 0;
}

json_t *test_update(hmond_snapshot_manager_t *hmsm, json_t **data, hmond_error_stack_t *stack)
{
    const hmond_snapshot_update_request_t *req = hmsm->active_update_request;
    INFO_MSG(INFO_INFO, "%s update: %s\n", hmsm->manager_name,
             update_reason_str(req != nullptr ? req->reason : SNAPSHOT_UPDATE_REQUEST_NONE));
    json_t *machine = read_machine();
    if (flag(machine, "holdUpdate"))
        hold_update();
    if (flag(machine, "failUpdate")) {
        json_decref(machine);
        *data = new_snapshot(hmsm);  // the daemon takes the data over on failure too
        return nullptr;
    }
    if (flag(machine, "badData")) {
        json_decref(machine);
        *data = json_array();
        return generate_uuid_js();
    }
    *data = new_snapshot(hmsm);
    if (*data == nullptr) {
        json_decref(machine);
        return nullptr;
    }
    add_objects(machine, *data, stack);
    fill_tag_index(*data);
    json_decref(machine);
    return generate_uuid_js();
}

} // namespace

extern "C" {
HMOND_PLUGIN_EXPORT hmond_snapshot_ops_t snapshot_manager_ops = {
    generic_snapshot_probe, nullptr, test_init, test_update, nullptr, nullptr,
};
}
