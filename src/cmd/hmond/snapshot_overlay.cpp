// Overlays: an operator-supplied array of objects laid over every snapshot
// the manager makes. Each item is merged into the objects of the new data
// that it matches by "UUID" or by a summary key; an item that matches
// nothing is added as a new object. The update cycle works on a deep copy
// taken under the overlay mutex, so a command changing the overlay never
// races with an update applying it.

#include "snapshot_internal.h"

#include <errno.h>
#include <string.h>

#include <cstdio>

using namespace snapshot_internal;

namespace {

// Reports an invalid overlay: on the worker's stack, or logged for the update cycle.
void overlay_error(hmond_worker_t *worker, const char *text)
{
    if (worker != nullptr)
        add_worker_error(worker, EINVAL, "%s", text);
    else
        INFO_MSG(INFO_ERROR, "%s", text);
}

bool has_index_key(hmond_snapshot_manager_t *hmsm, json_t *item)
{
    if (json_object_get(item, "UUID") != nullptr)
        return true;
    for (int i = 0; i < hmsm->n_summary_indices; i++)
        if (json_object_get(item, hmsm->summary_indices[i]) != nullptr)
            return true;
    return false;
}

} // namespace

namespace snapshot_internal {

json_t *overlay_copy(hmond_snapshot_manager_t *hmsm, boolean_t *overlay_only)
{
    mutex_guard lock(&hmsm->overlay_mutex);
    *overlay_only = hmsm->overlay_only;
    if (!overlay_is_valid(nullptr, hmsm, hmsm->overlay_js))
        return nullptr;
    return json_deep_copy(hmsm->overlay_js);
}

int apply_overlay(hmond_snapshot_manager_t *hmsm, json_t *data, json_t *overlay)
{
    size_t i;
    json_t *item;
    json_array_foreach(overlay, i, item) {
        if (merge_object_to_snapshot(hmsm, data, item) >= 1)
            continue;
        if (snapshot_add_object(hmsm, data, item) != 0)
            return -1;
    }
    return 0;
}

} // namespace snapshot_internal

extern "C" {

boolean_t overlay_is_valid(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *overlay)
{
    if (overlay == nullptr) {
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "No overlay for %s\n", hmsm->manager_name);
        return B_FALSE;
    }
    bool objects = json_is_array(overlay);
    size_t i;
    json_t *item;
    json_array_foreach(overlay, i, item) {
        objects = objects && json_is_object(item);
    }
    if (!objects) {
        overlay_error(worker, "overlay must be an array of objects");
        return B_FALSE;
    }
    json_array_foreach(overlay, i, item) {
        if (!has_index_key(hmsm, item)) {
            char text[64];
            snprintf(text, sizeof(text), "overlay item %d has no index key", (int)i);
            overlay_error(worker, text);
            return B_FALSE;
        }
    }
    return B_TRUE;
}

int merge_object_to_snapshot(hmond_snapshot_manager_t *hmsm, json_t *data, json_t *item)
{
    int merged = 0;
    char key_buf[256];
    for (int i = 0; i < hmsm->n_indices; i++) {
        const char *index = hmsm->snapshot_indices[i];
        json_t *index_js = snapshot_index_for_key(data, index);
        const char *key = object_key_str(item, index, key_buf, sizeof(key_buf));
        json_t *object = key != nullptr ? json_object_get(index_js, key) : nullptr;
        if (!json_is_object(object))
            continue;
        json_ptr uuid(json_incref(json_object_get(object, "UUID")));
        if (json_object_merge(object, item) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to merge object\n");
            return -1;
        }
        if (uuid && json_object_set(object, "UUID", uuid.get()) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to restore UUID\n");
            return -1;
        }
        merged++;
    }
    DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Merged overlay item into %d %s index entries\n", merged,
              hmsm->manager_name);
    return merged;
}

} // extern "C"
