// Snapshots received from peer daemons: stored as that machine's latest
// snapshot of the named manager, held by the manager, never published,
// broadcast or forwarded, and saved by the manager's monitor thread, which a
// NONE request wakes for that purpose.
//
// The data comes from another machine, so it is checked before it is
// stored: every index member must map keys to objects carrying a "UUID"
// text (or to arrays of them) that "UUIDIndex" holds, which is what the
// store, the differences and the snapshot file rely on.

#include "snapshot_internal.h"

#include <cstring>

using namespace snapshot_internal;

namespace {

bool filed_object_ok(json_t *uuid_index, json_t *object)
{
    const char *uuid = json_string_value(json_object_get(object, "UUID"));
    return json_is_object(object) && uuid != nullptr && json_object_get(uuid_index, uuid) != nullptr;
}

bool snapshot_data_ok(json_t *data)
{
    json_t *uuid_index = json_object_get(data, "UUIDIndex");
    if (!json_is_object(data) || !json_is_object(uuid_index))
        return false;
    const char *member;
    json_t *index;
    json_object_foreach(data, member, index) {
        if (!json_is_object(index))
            return false;
        const char *key;
        json_t *value;
        json_object_foreach(index, key, value) {
            if (json_is_array(value)) {
                size_t i;
                json_t *object;
                json_array_foreach(value, i, object) {
                    if (!filed_object_ok(uuid_index, object))
                        return false;
                }
            } else if (!filed_object_ok(uuid_index, value)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

extern "C" int snapshot_import_for_machine(hmond_state_t *h, const char *name, const char *machine,
                                           json_t *snapshot_uuid, json_t *data, json_t *timestamp,
                                           json_t *generation)
{
    hmond_snapshot_manager_t *hmsm = snapshot_manager_with_name(h, name);
    if (hmsm == nullptr) {
        INFO_MSG(INFO_ERROR, "Unknown snapshot manager %s\n", name);
        return -1;
    }
    const char *uuid = json_string_value(snapshot_uuid);
    if (machine == nullptr || uuid == nullptr || !json_is_string(timestamp) || !json_is_integer(generation) ||
        !snapshot_data_ok(data)) {
        INFO_MSG(INFO_ERROR, "Malformed %s snapshot %s from machine %s\n", name, uuid != nullptr ? uuid : "(none)",
                 machine != nullptr ? machine : "(none)");
        return -1;
    }
    json_t *owner = owner_record(hmsm->manager_uuid_str, timestamp, SNAPSHOT_OWNER_MANAGER);
    if (owner == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to create owner for %s snapshot\n", name);
        return -1;
    }
    json_t *record = json_pack("{s:O,s:{s:o},s:O,s:O,s:[],s:O}", "UUID", snapshot_uuid, "owners",
                               hmsm->manager_uuid_str, owner, "snapshot", data, "timeStamp", timestamp, "errors",
                               "generation", generation);
    if (record == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to pack new %s snapshot\n", name);
        return -1;
    }
    INFO_MSG(INFO_INFO, "Imported %s snapshot %s for machine %s\n", name, uuid, machine);
    json_decref(snapshot_update_latest(hmsm, machine, uuid, record));
    snapshot_manager_needs_save(hmsm);
    snapshot_initiate_update(hmsm, SNAPSHOT_UPDATE_REQUEST_NONE, hmsm->manager_uuid_str);
    return 0;
}
