// The shape check of a snapshot received from a peer, made before the
// snapshot goes anywhere near the store. The data comes from another
// machine, so nothing in it is trusted: the store, the differences, the
// snapshot commands and the snapshot file all rely on every index being an
// object of objects (or of arrays of objects, for indices a plug-in fills
// itself) that carry a "UUID" text filed in "UUIDIndex".

#include "hmond.h"

namespace {

bool filed_object_ok(json_t *uuid_index, json_t *object)
{
    if (!json_is_object(object))
        return false;
    const char *uuid = json_string_value(json_object_get(object, "UUID"));
    return uuid != nullptr && json_object_get(uuid_index, uuid) != nullptr;
}

bool index_entry_ok(json_t *uuid_index, json_t *entry)
{
    if (!json_is_array(entry))
        return filed_object_ok(uuid_index, entry);
    size_t i;
    json_t *object;
    json_array_foreach(entry, i, object) {
        if (!filed_object_ok(uuid_index, object))
            return false;
    }
    return true;
}

bool snapshot_data_ok(json_t *data, const char **why)
{
    if (!json_is_object(data)) {
        *why = "the snapshot is not an object";
        return false;
    }
    json_t *uuid_index = json_object_get(data, "UUIDIndex");
    if (!json_is_object(uuid_index)) {
        *why = "the snapshot has no UUIDIndex object";
        return false;
    }
    const char *member;
    json_t *index;
    json_object_foreach(data, member, index) {
        if (!json_is_object(index)) {
            *why = "an index of the snapshot is not an object";
            return false;
        }
        const char *key;
        json_t *entry;
        json_object_foreach(index, key, entry) {
            if (!index_entry_ok(uuid_index, entry)) {
                *why = "an index entry is not an object with a UUID filed in UUIDIndex";
                return false;
            }
        }
    }
    return true;
}

} // namespace

extern "C" boolean_t transfer_data_is_valid(json_t *data, const char **why)
{
    const char *unused = nullptr;
    const char **reason = why != nullptr ? why : &unused;
    if (!json_is_object(data)) {
        *reason = "the request data is not an object";
        return B_FALSE;
    }
    if (!json_is_string(json_object_get(data, "snapshotUUID"))) {
        *reason = "snapshotUUID is not a string";
        return B_FALSE;
    }
    if (!json_is_string(json_object_get(data, "snapshotTimeStamp"))) {
        *reason = "snapshotTimeStamp is not a string";
        return B_FALSE;
    }
    if (!json_is_integer(json_object_get(data, "snapshotGeneration"))) {
        *reason = "snapshotGeneration is not an integer";
        return B_FALSE;
    }
    return snapshot_data_ok(json_object_get(data, "snapshot"), reason) ? B_TRUE : B_FALSE;
}
