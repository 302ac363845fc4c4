// Snapshot construction: the index lists of a manager, empty snapshot data,
// filing objects under their index keys, and stable object UUIDs.
//
// Snapshot data holds one object per index ("<index>Index") mapping index
// keys to objects; one object value is shared by every index that files it.
// An object's UUID comes from the key maps of the summary indices (index key
// to UUID): the first summary key already mapped gives the UUID back, so an
// object keeps its UUID from one snapshot to the next as long as one of its
// summary keys stays the same. The maps only grow, and they are saved with
// the snapshots, which keeps UUIDs stable across restarts.
//
// Everything here runs on the manager's monitor thread (or before it
// exists) on data no other thread sees yet, so the key maps are used
// without the store mutex. The labels all objects of a manager carry alike
// (its name, version and index names) are one shared value each, so that
// filing an object allocates little beyond its index entries.

#include "snapshot_internal.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace snapshot_internal;

namespace {

std::string index_member(const char *index)
{
    return std::string(index) + "Index";
}

// The values every object of a manager carries alike: "snapshotName",
// "snapshotVersion" and the index names of "snapshotIndices". They are made
// once per manager (and thread) and shared by all its objects, which never
// change them; a value that could not be made is NULL, and storing it fails
// as storing a fresh value that could not be made would.
struct shared_labels {
    const hmond_snapshot_manager_t *hmsm = nullptr;
    json_ptr name, version;
    std::vector<json_ptr> indices;

    bool made_for(const hmond_snapshot_manager_t *m) const
    {
        if (m != hmsm || !name || !version || indices.size() != (size_t)m->n_indices ||
            strcmp(json_string_value(name.get()), m->manager_name) != 0 ||
            json_integer_value(version.get()) != m->manager_version)
            return false;
        for (size_t i = 0; i < indices.size(); i++) {
            if (!indices[i] || strcmp(json_string_value(indices[i].get()), m->snapshot_indices[i]) != 0)
                return false;
        }
        return true;
    }

    // The shared name of the manager's i-th index, or NULL.
    json_t *index_name(int i) const { return (size_t)i < indices.size() ? indices[i].get() : nullptr; }
};

thread_local shared_labels labels;

// Why this thread's last snapshot_add_object() refused its object: the
// errno value it returned with and the reason in words, for the error a
// plug-in reports about that object.
struct add_refusal {
    int code = 0;
    char reason[512] = "";
};

thread_local add_refusal refusal;

// Records why the object is refused; -1 with errno code, for the caller to return.
int refuse(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));

int refuse(int code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(refusal.reason, sizeof(refusal.reason), format, ap);
    va_end(ap);
    refusal.code = code;
    errno = code;
    return -1;
}

const shared_labels &labels_for(hmond_snapshot_manager_t *hmsm)
{
    if (labels.made_for(hmsm))
        return labels;
    labels.hmsm = hmsm;
    labels.name.reset(json_string(hmsm->manager_name));
    labels.version.reset(json_integer(hmsm->manager_version));
    labels.indices.clear();
    try {
        for (int i = 0; i < hmsm->n_indices; i++)
            labels.indices.emplace_back(json_string(hmsm->snapshot_indices[i]));
    } catch (...) {
        labels.indices.clear();  // no memory: filing fails as it does without
    }
    return labels;
}

// Appends "name=key" (with ", " in front unless it is the list's first
// index) to buf; false when it did not fit, and then the text has been
// filled to the end of buf and ends in "...".
bool append_kv(char *buf, size_t size, size_t *len, bool first, const char *index, const char *key)
{
    char pair[1022];
    int n = snprintf(pair, sizeof(pair), "%s%s=%s", first ? "" : ", ", index, key);
    if (n < 0)
        return false;
    size_t plen = strlen(pair);
    if (*len + plen + 1 > size) {
        memcpy(buf + *len, pair, size - 1 - *len);
        memcpy(buf + size - 4, "...", 4);
        *len = size - 1;
        return false;
    }
    memcpy(buf + *len, pair, plen + 1);
    *len += plen;
    return true;
}

// The index names of every index the object can be filed under, or -1 after
// the first-pass message (nothing is filed then).
int check_indices(hmond_snapshot_manager_t *hmsm, json_t *data, json_t *object, json_t *indices)
{
    char key_buf[256];
    const shared_labels &shared = labels_for(hmsm);
    for (int i = 0; i < hmsm->n_indices; i++) {
        const char *index = hmsm->snapshot_indices[i];
        json_t *index_js = snapshot_index_for_key(data, index);
        if (!json_is_object(index_js)) {
            INFO_MSG(INFO_WARN, "No index %s exists in %s snapshot\n", index, hmsm->manager_name);
            return refuse(EINVAL, "the snapshot has no %s index", index);
        }
        const char *key = object_key_str(object, index, key_buf, sizeof(key_buf));
        if (key == nullptr)
            continue;
        json_t *existing = json_object_get(index_js, key);
        if (existing != nullptr) {
            size_t size = 1024 * (size_t)hmsm->n_indices;
            std::vector<char> old_kv(size), new_kv(size);
            INFO_MSG(INFO_WARN,
                     "%s key %s is already present in %s index\n    existing object has keys: %s\n"
                     "        this object has keys: %s\n",
                     hmsm->manager_name, key, index,
                     object_indices_kv_str(hmsm, json_is_object(existing) ? existing : nullptr,
                                           old_kv.data(), size),
                     object_indices_kv_str(hmsm, object, new_kv.data(), size));
            return refuse(EEXIST, "another object has its %s \"%s\"", index, key);
        }
        if (json_array_append(indices, shared.index_name(i)) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to add index for %s\n", hmsm->manager_name);
            return refuse(ENOMEM, "memory ran out");
        }
    }
    return 0;
}

// Sets "UUID" (unless present), "snapshotName", "snapshotVersion" and an
// empty "snapshotIndices"; the indices array (borrowed) or NULL.
json_t *label_object(hmond_snapshot_manager_t *hmsm, json_t *object)
{
    json_t *indices = json_array();
    if (indices == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to create object_indices for %s\n", hmsm->manager_name);
        return nullptr;
    }
    if (json_object_set_new(object, "snapshotIndices", indices) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to add object_indices for %s\n", hmsm->manager_name);
        return nullptr;
    }
    if (json_object_get(object, "UUID") == nullptr) {
        json_t *uuid = uuid_for_object(hmsm, object);
        if (uuid == nullptr || json_object_set_new(object, "UUID", uuid) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to add an object UUID for %s\n", hmsm->manager_name);
            return nullptr;
        }
    } else {
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Object for %s already has a UUID\n", hmsm->manager_name);
    }
    const shared_labels &shared = labels_for(hmsm);
    if (json_object_set(object, "snapshotName", shared.name.get()) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to add a snapshot name for %s\n", hmsm->manager_name);
        return nullptr;
    }
    if (json_object_set(object, "snapshotVersion", shared.version.get()) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to add a snapshot version for %s\n", hmsm->manager_name);
        return nullptr;
    }
    return indices;
}

} // namespace

extern "C" {

int process_indices(hmond_snapshot_manager_t *hmsm, const char **indices, int n_indices)
{
    size_t n = n_indices > 0 ? (size_t)n_indices : 1;
    auto *all = static_cast<const char **>(calloc(n, sizeof(char *)));
    if (all == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate snapshot indices\n");
        return -1;
    }
    auto *summary = static_cast<const char **>(calloc(n, sizeof(char *)));
    if (summary == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate summary indices\n");
        free(all);
        return -1;
    }
    json_t *maps = json_object();
    if (maps == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to create key map\n");
        free(summary);
        free(all);
        return -1;
    }
    int n_summary = 0;
    for (int i = 0; i < n_indices; i++) {
        const char *name = indices[i];
        if (name[0] == '*') {
            name++;
            summary[n_summary++] = name;
            if (json_object_set_new(maps, name, json_object()) != 0)
                INFO_MSG(INFO_ERROR, "Failed to add index %s to key map\n", name);
        }
        all[i] = name;
    }
    hmsm->snapshot_indices = all;
    hmsm->n_indices = n_indices;
    hmsm->summary_indices = summary;
    hmsm->n_summary_indices = n_summary;
    json_decref(hmsm->key_maps_js);
    hmsm->key_maps_js = maps;
    return 0;
}

json_t *new_snapshot(hmond_snapshot_manager_t *hmsm)
{
    DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Creating new %s snapshot\n", hmsm->manager_name);
    json_t *data = json_object();
    if (data == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to create %s snapshot\n", hmsm->manager_name);
        return nullptr;
    }
    for (int i = 0; i < hmsm->n_indices; i++) {
        std::string member = index_member(hmsm->snapshot_indices[i]);
        if (json_object_set_new(data, member.c_str(), json_object()) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to create %s in %s snapshot\n", member.c_str(), hmsm->manager_name);
            json_decref(data);
            return nullptr;
        }
    }
    return data;
}

const char *object_key_str(json_t *object, const char *index, char *buf, size_t size)
{
    json_t *value = json_object_get(object, index);
    if (json_is_string(value))
        return json_string_value(value);
    if (json_is_integer(value) && buf != nullptr && size > 0) {
        snprintf(buf, size, "%lld", (long long)json_integer_value(value));
        return buf;
    }
    return nullptr;
}

json_t *process_uuid_for_object(hmond_snapshot_manager_t *hmsm, json_t *object, json_t *uuid)
{
    char key_buf[256];
    for (int i = 0; i < hmsm->n_summary_indices; i++) {
        const char *index = hmsm->summary_indices[i];
        const char *key = object_key_str(object, index, key_buf, sizeof(key_buf));
        if (key == nullptr)
            continue;
        json_t *map = json_object_get(hmsm->key_maps_js, index);
        if (!json_is_object(map)) {
            INFO_MSG(INFO_WARN, "No key map %s exists in %s snapshot\n", index, hmsm->manager_name);
            continue;
        }
        if (uuid == nullptr) {
            json_t *found = json_object_get(map, key);
            if (json_is_string(found))
                return found;
        } else if (json_object_set(map, key, uuid) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to add key %s for %s map\n", key, index);
            return nullptr;
        }
    }
    return uuid;
}

json_t *uuid_for_object(hmond_snapshot_manager_t *hmsm, json_t *object)
{
    json_t *known = process_uuid_for_object(hmsm, object, nullptr);
    if (known != nullptr)
        return json_incref(known);
    json_t *uuid = generate_uuid_js();
    if (uuid == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to generate UUID for object\n");
        return nullptr;
    }
    if (process_uuid_for_object(hmsm, object, uuid) == nullptr) {
        json_decref(uuid);
        return nullptr;
    }
    return uuid;
}

const char *object_indices_kv_str(hmond_snapshot_manager_t *hmsm, json_t *object, char *buf, size_t size)
{
    if (size <= 3) {
        return "...";  // too small for anything but the ellipsis itself
    }
    buf[0] = '\0';
    size_t len = 0;
    char key_buf[256];
    for (int i = 0; i < hmsm->n_indices; i++) {
        const char *key = object_key_str(object, hmsm->snapshot_indices[i], key_buf, sizeof(key_buf));
        if (key == nullptr)
            continue;
        if (!append_kv(buf, size, &len, i == 0, hmsm->snapshot_indices[i], key))
            break;
    }
    return buf;
}

int snapshot_add_object(hmond_snapshot_manager_t *hmsm, json_t *data, json_t *object)
{
    if (!json_is_object(object)) {
        INFO_MSG(INFO_ERROR, "Failed to add object to %s, bad data\n", hmsm->manager_name);
        return refuse(EINVAL, "it is no object");
    }
    json_t *indices = label_object(hmsm, object);
    if (indices == nullptr)
        return refuse(ENOMEM, "memory ran out");
    if (check_indices(hmsm, data, object, indices) != 0)
        return -1;
    if (json_array_size(indices) == 0) {
        INFO_MSG(INFO_ERROR, "Failed to add %s object to any indices\n", hmsm->manager_name);
        return refuse(EINVAL, "it has no key of any index");
    }
    char key_buf[256];
    size_t i;
    json_t *name;
    json_array_foreach(indices, i, name) {
        const char *index = json_string_value(name);
        json_t *index_js = snapshot_index_for_key(data, index);
        const char *key = object_key_str(object, index, key_buf, sizeof(key_buf));
        if (json_object_set(index_js, key, object) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to add object to %sIndex\n", index);
            return refuse(ENOMEM, "memory ran out");
        }
    }
    return 0;
}

int snapshot_add_object_new(hmond_snapshot_manager_t *hmsm, json_t *data, json_t *object)
{
    int rc = snapshot_add_object(hmsm, data, object);
    json_decref(object);
    if (rc != 0)
        errno = refusal.code;
    return rc;
}

int snapshot_add_refusal(const char **reason)
{
    *reason = refusal.reason;
    return refusal.code;
}

json_t *snapshot_index_for_key(json_t *data, const char *index)
{
    if (!json_is_object(data) || index == nullptr)
        return nullptr;
    return json_object_get(data, index_member(index).c_str());
}

} // extern "C"
