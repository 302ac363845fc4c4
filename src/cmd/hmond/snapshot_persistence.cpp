// Snapshot files: one compact JSON object per manager in the snapshot
// folder holding every stored snapshot of every machine, the latest map, the
// key maps, the generation counter and the manager UUID, so that object
// UUIDs, the manager's own holds and client holds survive a restart.
//
// Each object is written once, in "UUIDIndex"; every other index is written
// as "<index>UUIDs", key to object UUID (or to an array of UUIDs), and
// rebuilt on load from the "UUIDIndex" objects, which the indices share.
//
// A save gathers what it writes under the store mutex and writes without
// it. A stored record never changes apart from its "owners" (the objects
// are shared read-only by everything that serves them), so only the owners
// are copied; the objects are written from the store's own values, and the
// key maps, which only the saving thread changes, from the maps themselves,
// split as stored_key_maps.cpp describes so that a key holding a backslash
// keeps its meaning for every build that reads the file. The file
// goes through a temporary file that is synced and then renamed over the
// old one, so a crash leaves the old file or the new one, never a torn one.
// Holds that cannot outlive the process are left out: those of workers and
// transfers, and the holds other managers (dependents reading this one)
// took; a record left with no owner is not written.
//
// The file is read only when it is a regular file (never waiting on a
// FIFO, never reading a device) of at most snapshot_file_limit bytes.
// Before it is read, the temporaries that saves killed before their rename
// left beside it are removed, so crashes never fill the folder.
//
// A file that the load refuses as a whole (unparsable, malformed, of
// another version, not re-indexable, too large, or with a generation
// counter too near the largest for the manager to go on updating) is moved
// aside under a new name before anything can overwrite it, so no saved
// state is ever lost. A load that fails for lack of memory says nothing
// about the file: the file stays where and as it is, and the manager does
// not save over it for the rest of the run, so the next start still finds
// its key maps and holds.

#include "malloc_fail.h"
#include "snapshot_internal.h"

#include <daemon_support.h>
#include <plat_fileio.h>

#include <errno.h>
#include <string.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>

using namespace snapshot_internal;

namespace {

const char *const unsaved_owner_types[] = {SNAPSHOT_OWNER_WORKER, SNAPSHOT_OWNER_TRANSFER, nullptr};

// The largest snapshot file a load reads. Client holds are bounded
// (snapshot_limits.h), so a file the daemon wrote stays far below it; a
// larger one would take the memory of many times its size to load.
constexpr size_t snapshot_file_limit = 256u << 20;

bool is_persisted(hmond_snapshot_manager_t *hmsm)
{
    return hmsm->snapshot_ops == nullptr || hmsm->snapshot_ops->snapshot_map_deps_fn == nullptr;
}

// "<snapshot dir>/<manager>.json", or "" when it does not fit.
std::string snapshot_file(hmond_snapshot_manager_t *hmsm)
{
    char path[1024];
    int n = snprintf(path, sizeof(path), "%s/%s.json", hmsm->hmond->snapshot_dir, hmsm->manager_name);
    return n > 0 && (size_t)n < sizeof(path) ? path : "";
}

// Leaves out the holds that end with the process and the records nobody else
// holds, and the latest entries whose record went with them.
void drop_transient_holds(const std::string &manager_uuid, json_t *machines, json_t *latest)
{
    snapshot_remove_owners(machines, const_cast<const char **>(unsaved_owner_types));
    const char *machine;
    json_t *records;
    json_object_foreach(machines, machine, records) {
        const char *uuid;
        json_t *record;
        void *tmp;
        json_object_foreach_safe(records, tmp, uuid, record) {
            json_t *owners = json_object_get(record, "owners");
            const char *owner;
            json_t *owner_js;
            void *tmp2;
            json_object_foreach_safe(owners, tmp2, owner, owner_js) {
                if (strcmp(owner_type(owner_js), SNAPSHOT_OWNER_MANAGER) == 0 &&
                    owner != manager_uuid)
                    json_object_del(owners, owner);
            }
            if (json_object_size(owners) == 0)
                json_object_del(records, uuid);
        }
    }
    void *tmp;
    json_t *uuid;
    json_object_foreach_safe(latest, tmp, machine, uuid) {
        json_t *records_js = json_object_get(machines, machine);
        if (!json_is_string(uuid) || json_object_get(records_js, json_string_value(uuid)) == nullptr)
            json_object_del(latest, machine);
    }
}

// Managers whose file could not be loaded for lack of memory: they never
// save over it in this run. Never destroyed (monitor threads read it).
std::mutex &kept_files_mutex = *new std::mutex;
std::set<const hmond_snapshot_manager_t *> &kept_files = *new std::set<const hmond_snapshot_manager_t *>;

bool file_is_kept(const hmond_snapshot_manager_t *hmsm)
{
    std::lock_guard<std::mutex> lock(kept_files_mutex);
    return kept_files.count(hmsm) != 0;
}

void keep_file(const hmond_snapshot_manager_t *hmsm)
{
    std::lock_guard<std::mutex> lock(kept_files_mutex);
    kept_files.insert(hmsm);
}

// Dumps go to the file through this buffer, never through a copy of the
// whole text in memory.
struct file_sink {
    int fd;
    size_t used = 0;
    char buf[65536];

    bool flush()
    {
        bool ok = daemon_support::write_all(fd, buf, used);
        used = 0;
        return ok;
    }
};

int write_to_sink(const char *data, size_t size, void *arg)
{
    auto *sink = static_cast<file_sink *>(arg);
    if (sink->used + size > sizeof(sink->buf) && !sink->flush())
        return -1;
    if (size > sizeof(sink->buf))
        return daemon_support::write_all(sink->fd, data, size) ? 0 : -1;
    memcpy(sink->buf + sink->used, data, size);
    sink->used += size;
    return 0;
}

// Moves a refused file out of the way of the next save.
void set_aside(const std::string &path)
{
    std::string aside = daemon_support::set_aside(path);
    if (!aside.empty())
        INFO_MSG(INFO_WARN, "Moved snapshot file %s aside to %s\n", path.c_str(), aside.c_str());
    else
        INFO_MSG(INFO_ERROR, "Failed to move snapshot file %s aside: %s\n", path.c_str(), strerror(errno));
}

// Removes what saves killed before their rename left in the snapshot
// folder; only this manager's own temporaries, never another file.
void remove_leftover_temporaries(const std::string &path)
{
    for (const std::string &file : daemon_support::remove_leftover_temporaries(path))
        INFO_MSG(INFO_WARN, "Removed %s, left by a save that did not complete\n", file.c_str());
}

// Why the key maps of a file cannot be used, or NULL.
const char *check_key_maps(json_t *maps)
{
    const char *index;
    json_t *map;
    json_object_foreach(maps, index, map) {
        if (!json_is_object(map))
            return "a key map is not an object";
        const char *key;
        json_t *uuid;
        json_object_foreach(map, key, uuid) {
            if (!json_is_string(uuid))
                return "a key map entry is not a UUID text";
        }
    }
    return nullptr;
}

// Why a saved record cannot be used, or NULL.
const char *check_record(const char *uuid, json_t *record, json_error_t *error)
{
    const char *record_uuid;
    json_t *owners, *data, *errors;
    const char *ts;
    json_int_t generation;
    if (json_unpack_ex(record, error, 0, "{s:s,s:o,s:o,s:s,s:o,s:I}", "UUID", &record_uuid, "owners", &owners,
                       "snapshot", &data, "timeStamp", &ts, "errors", &errors, "generation", &generation) != 0)
        return error->text;
    if (!json_is_object(owners) || json_object_size(owners) == 0)
        return "owners must be a non-empty object";
    if (!json_is_object(data) || !json_is_object(json_object_get(data, "UUIDIndex")))
        return "snapshot must be an object with a UUIDIndex object";
    if (!json_is_array(errors))
        return "errors must be an array";
    if (strcmp(record_uuid, uuid) != 0)
        return "UUID differs from the key of the record";
    return nullptr;
}

// How a load ended: what a refused file is refused for is logged; a file
// that could not be loaded for lack of memory is not judged at all.
enum class load_outcome { loaded, refused, no_memory };

load_outcome out_of_memory(const std::string &path)
{
    INFO_MSG(INFO_ERROR, "Not enough memory to load snapshot file %s; the file is left as it is\n", path.c_str());
    return load_outcome::no_memory;
}

// Checks and re-indexes every record; drops malformed ones. Refused when a
// record cannot be re-indexed.
load_outcome reindex_records(hmond_snapshot_manager_t *hmsm, const std::string &path, json_t *snapshots)
{
    const char *machine;
    json_t *records;
    json_object_foreach(snapshots, machine, records) {
        const char *uuid;
        json_t *record;
        void *tmp;
        json_object_foreach_safe(records, tmp, uuid, record) {
            json_error_t error = {};
            const char *why = check_record(uuid, record, &error);
            if (why != nullptr && why == error.text && daemon_support::json_failed_for_memory(error))
                return out_of_memory(path);
            if (why != nullptr) {
                INFO_MSG(INFO_WARN, "Ignoring malformed snapshot %s for %s in %s: %s\n", uuid, machine,
                         path.c_str(), why);
                json_object_del(records, uuid);
                continue;
            }
            if (reindex_loaded_snapshot(hmsm, record) != 0) {
                if (errno == ENOMEM)
                    return out_of_memory(path);
                INFO_MSG(INFO_ERROR, "Failed to re-index %s from %s\n", hmsm->manager_name, path.c_str());
                return load_outcome::refused;
            }
        }
    }
    return load_outcome::loaded;
}

struct loaded_file {
    json_ptr root;
    const char *manager_uuid = nullptr;
    int version = 0;
    json_t *snapshots = nullptr, *latest = nullptr, *key_maps = nullptr;
    json_int_t generation = 0;
    json_ptr key_maps_read;                /* key_maps as the manager keeps them */
};

// Parses and checks the file; refused (after the message) when it cannot be
// used as a whole.
load_outcome parse_file(hmond_snapshot_manager_t *hmsm, const std::string &path, const std::string &text,
                        loaded_file *f)
{
    json_error_t error = {};
    f->root.reset(json_loadb(text.data(), text.size(), 0, &error));
    if (!f->root && daemon_support::json_failed_for_memory(error))
        return out_of_memory(path);
    if (!f->root) {
        INFO_MSG(INFO_ERROR, "Failed to parse snapshot data from %s: %s (line %d)\n", path.c_str(), error.text,
                 error.line);
        return load_outcome::refused;
    }
    error = {};
    if (json_unpack_ex(f->root.get(), &error, JSON_STRICT, "{s:s,s:i,s:o,s:o,s:I,s:o}", "managerUUID",
                       &f->manager_uuid, "managerVersion", &f->version, "snapshots", &f->snapshots,
                       "latestSnapshots", &f->latest, "generation", &f->generation, "keyMaps",
                       &f->key_maps) != 0) {
        if (daemon_support::json_failed_for_memory(error))
            return out_of_memory(path);
        INFO_MSG(INFO_ERROR, "Malformed snapshot data in %s: %s\n", path.c_str(), error.text);
        return load_outcome::refused;
    }
    const char *why = nullptr;
    if (!json_is_object(f->snapshots) || !json_is_object(f->latest) || !json_is_object(f->key_maps))
        why = "snapshots, latestSnapshots and keyMaps must be objects";
    else if (!generation_can_follow(f->generation))
        why = "the generation is the largest there is, no snapshot can follow it";
    else if (f->generation > SNAPSHOT_MAX_LOADED_GENERATION)
        why = "the generation is above 2^62, too near the largest for the manager to go on updating";
    const char *machine;
    json_t *records;
    json_object_foreach(f->snapshots, machine, records) {
        if (why == nullptr && !json_is_object(records))
            why = "the snapshots of a machine must be an object";
    }
    if (why != nullptr) {
        INFO_MSG(INFO_ERROR, "Malformed snapshot data in %s: %s\n", path.c_str(), why);
        return load_outcome::refused;
    }
    if (f->version != hmsm->manager_version) {
        INFO_MSG(INFO_ERROR, "Failed to load %s for %s: saved data is version %d, required version is %d\n",
                 path.c_str(), hmsm->manager_name, f->version, hmsm->manager_version);
        return load_outcome::refused;
    }
    if ((why = check_key_maps(f->key_maps)) != nullptr) {
        INFO_MSG(INFO_ERROR, "Malformed snapshot data in %s: %s\n", path.c_str(), why);
        return load_outcome::refused;
    }
    f->key_maps_read.reset(key_maps_from_file(hmsm, f->key_maps, path.c_str()));
    if (!f->key_maps_read)
        return out_of_memory(path);
    return reindex_records(hmsm, path, f->snapshots);
}

// Forgets latest entries whose record is not there, and makes sure this
// machine has its (possibly empty) snapshot map; false when there is no
// memory for that map.
bool tidy_loaded_store(hmond_snapshot_manager_t *hmsm, loaded_file *f)
{
    const char *machine;
    json_t *uuid;
    void *tmp;
    json_object_foreach_safe(f->latest, tmp, machine, uuid) {
        if (!json_is_string(uuid) ||
            json_object_get(json_object_get(f->snapshots, machine), json_string_value(uuid)) == nullptr)
            json_object_del(f->latest, machine);
    }
    const char *own = hmond_uuid_str(hmsm->hmond);
    return json_object_get(f->snapshots, own) != nullptr || json_object_set_new(f->snapshots, own, json_object()) == 0;
}

} // namespace

extern "C" {

void snapshot_manager_needs_save(hmond_snapshot_manager_t *hmsm)
{
    if (is_persisted(hmsm))
        hmsm->snapshot_needs_save = B_TRUE;
}

int prepare_index_for_save(json_t *data, const char *member, json_t *index)
{
    std::string name = std::string(member) + "UUIDs";
    json_ptr saved(json_object());
    if (!saved) {
        INFO_MSG(INFO_ERROR, "Failed to create object for %s", name.c_str());
        return -1;
    }
    const char *key;
    json_t *value;
    json_object_foreach(index, key, value) {
        json_t *uuid;
        if (json_is_array(value)) {
            uuid = json_array();
            if (uuid == nullptr) {
                INFO_MSG(INFO_ERROR, "Failed to create new array for %s\n", key);
                return -1;
            }
            size_t i;
            json_t *object;
            json_array_foreach(value, i, object) {
                json_t *u = json_object_get(object, "UUID");
                if (!json_is_string(u) || json_array_append(uuid, u) != 0) {
                    INFO_MSG(INFO_ERROR, "Failed to add %s to %s array\n",
                             json_is_string(u) ? json_string_value(u) : "(none)", key);
                    json_decref(uuid);
                    return -1;
                }
            }
        } else {
            uuid = json_incref(json_object_get(value, "UUID"));
        }
        if ((!json_is_string(uuid) && !json_is_array(uuid)) || json_object_set_new(saved.get(), key, uuid) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to set %s==%s\n", key,
                     json_is_string(uuid) ? json_string_value(uuid) : "(none)");
            if (uuid != nullptr && !json_is_string(uuid) && !json_is_array(uuid))
                json_decref(uuid);
            return -1;
        }
    }
    return json_object_set_new(data, name.c_str(), saved.release()) == 0 ? 0 : -1;
}

json_t *prepare_snapshots_for_save(hmond_snapshot_manager_t *hmsm)
{
    const char *name = hmsm->manager_name;
    json_ptr result(json_object());
    if (!result) {
        INFO_MSG(INFO_ERROR, "Failed to allocate new %s snapshots\n", name);
        return nullptr;
    }
    const char *machine;
    json_t *records;
    json_object_foreach(hmsm->snapshots_js, machine, records) {
        json_ptr saved_records(json_object());
        if (!saved_records) {
            INFO_MSG(INFO_ERROR, "Failed to allocate new %s machine snapshots\n", name);
            return nullptr;
        }
        const char *uuid;
        json_t *record;
        json_object_foreach(records, uuid, record) {
            json_t *data = json_object_get(record, "snapshot");
            // Only "owners" changes once a record is stored; the rest is
            // shared with the store instead of copied.
            json_ptr saved_data(json_pack("{s:O}", "UUIDIndex", snapshot_index_for_key(data, "UUID")));
            json_ptr saved(json_pack("{s:s,s:o,s:O,s:O,s:O,s:O}", "UUID", uuid, "owners",
                                     json_deep_copy(json_object_get(record, "owners")), "snapshot",
                                     saved_data.get(), "timeStamp", json_object_get(record, "timeStamp"),
                                     "errors", json_object_get(record, "errors"), "generation",
                                     json_object_get(record, "generation")));
            if (!saved) {
                INFO_MSG(INFO_ERROR, "Failed to create object for %s", name);
                return nullptr;
            }
            const char *member;
            json_t *index;
            json_object_foreach(data, member, index) {
                if (strcmp(member, "UUIDIndex") != 0 && prepare_index_for_save(saved_data.get(), member, index) != 0)
                    return nullptr;
            }
            if (json_object_set_new(saved_records.get(), uuid, saved.release()) != 0) {
                INFO_MSG(INFO_ERROR, "Failed to add new %s machine snapshot\n", name);
                return nullptr;
            }
        }
        if (json_object_set_new(result.get(), machine, saved_records.release()) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to add %s machine snapshots\n", name);
            return nullptr;
        }
    }
    return result.release();
}

int snapshot_manager_save(hmond_snapshot_manager_t *hmsm)
{
    hmsm->snapshot_needs_save = B_FALSE;
    if (hmsm->hmond->snapshot_dir == nullptr || !is_persisted(hmsm))
        return 0;
    std::string path = snapshot_file(hmsm);
    if (file_is_kept(hmsm)) {
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Not saving %s snapshots over %s, which could not be loaded\n",
                  hmsm->manager_name, path.c_str());
        return -1;
    }
    json_ptr snapshots, latest, key_maps;
    std::string manager_uuid;
    int version;
    json_int_t generation;
    {
        mutex_guard lock(&hmsm->mutex);
        manager_uuid = hmsm->manager_uuid_str;
        version = hmsm->manager_version;
        generation = hmsm->snapshot_generation;
        snapshots.reset(prepare_snapshots_for_save(hmsm));
        latest.reset(json_copy(hmsm->latest_snapshots_js));
    }
    // Only this thread changes the key maps (the update cycle files the
    // objects on the thread that saves), so they are read without the mutex.
    key_maps.reset(key_maps_for_file(hmsm->key_maps_js));
    json_ptr top;
    if (snapshots && latest && key_maps) {
        drop_transient_holds(manager_uuid, snapshots.get(), latest.get());
        top.reset(json_pack("{s:s,s:i,s:O,s:O,s:I,s:O}", "managerUUID", manager_uuid.c_str(), "managerVersion",
                            version, "snapshots", snapshots.get(), "latestSnapshots", latest.get(), "generation",
                            generation, "keyMaps", key_maps.get()));
    }
    if (path.empty() || !top) {
        INFO_MSG(INFO_ERROR, "Failed to construct snapshot export for %s\n", path.c_str());
        return -1;
    }
    DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Saving %s snapshots to %s\n", hmsm->manager_name, path.c_str());
    bool opened = false;
    int rc = daemon_support::replace_file(path, 0600, [&](int fd) {
        opened = true;
        auto sink = std::make_unique<file_sink>();
        sink->fd = fd;
        return json_dump_callback(top.get(), write_to_sink, sink.get(), JSON_COMPACT) == 0 && sink->flush();
    });
    if (rc != 0 && !opened)
        INFO_MSG(INFO_ERROR, "Failed to open snapshot file %s for writing\n", path.c_str());
    else if (rc != 0)
        INFO_MSG(INFO_ERROR, "Failed to export snapshot data to %s\n", path.c_str());
    release_in_background(top.release());  // the saved form holds a reference to every object
    return rc;
}

int snapshot_manager_load(hmond_snapshot_manager_t *hmsm)
{
    if (!is_persisted(hmsm) || hmsm->hmond->snapshot_dir == nullptr)
        return 0;
    malloc_fail_scope scope(HMOND_ALLOC_SCOPE_SNAPSHOTS);
    std::string path = snapshot_file(hmsm);
    if (!path.empty())
        remove_leftover_temporaries(path);
    std::string text;
    int err = path.empty() ? ENAMETOOLONG : plat::read_file(path, text, snapshot_file_limit);
    if (err != 0) {
        INFO_MSG(INFO_ERROR, "Failed to open snapshot file %s for reading\n", path.c_str());
        if (err == EFBIG)
            set_aside(path);  // a regular file, too large to load: kept, out of the next save's way
        return -1;
    }
    loaded_file f;
    load_outcome outcome = parse_file(hmsm, path, text, &f);
    if (outcome == load_outcome::loaded && !tidy_loaded_store(hmsm, &f))
        outcome = out_of_memory(path);
    if (outcome == load_outcome::no_memory)
        keep_file(hmsm);
    if (outcome == load_outcome::refused)
        set_aside(path);
    if (outcome != load_outcome::loaded)
        return -1;
    char *uuid = strdup(f.manager_uuid);
    if (uuid == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to duplicate loaded manager UUID\n");
        keep_file(hmsm);
        return -1;
    }
    mutex_guard lock(&hmsm->mutex);
    free(hmsm->manager_uuid_str);
    hmsm->manager_uuid_str = uuid;
    json_decref(hmsm->snapshots_js);
    hmsm->snapshots_js = json_incref(f.snapshots);
    json_decref(hmsm->latest_snapshots_js);
    hmsm->latest_snapshots_js = json_incref(f.latest);
    json_decref(hmsm->key_maps_js);
    hmsm->key_maps_js = f.key_maps_read.release();
    hmsm->snapshot_generation = f.generation;
    return 0;
}

int reindex_entry(json_t *uuid_index, json_t *index, const char *key, json_t *saved)
{
    if (json_is_array(saved)) {
        json_t *objects = json_array();
        if (objects == nullptr || json_object_set_new(index, key, objects) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to add array for %s\n", key);
            errno = ENOMEM;
            return -1;
        }
        size_t i;
        json_t *uuid;
        json_array_foreach(saved, i, uuid) {
            json_t *object = json_object_get(uuid_index, json_string_value(uuid));
            if (!json_is_string(uuid) || object == nullptr || json_array_append(objects, object) != 0) {
                INFO_MSG(INFO_ERROR, "Failed to append %s for %s\n",
                         json_is_string(uuid) ? json_string_value(uuid) : "(none)", key);
                errno = object != nullptr ? ENOMEM : EINVAL;
                return -1;
            }
        }
        return 0;
    }
    json_t *object = json_is_string(saved) ? json_object_get(uuid_index, json_string_value(saved)) : nullptr;
    if (object == nullptr || json_object_set(index, key, object) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to add %s to %s\n", json_is_string(saved) ? json_string_value(saved) : "(none)",
                 key);
        errno = object != nullptr ? ENOMEM : EINVAL;
        return -1;
    }
    return 0;
}

int reindex_loaded_snapshot(hmond_snapshot_manager_t *hmsm, json_t *record)
{
    INFO_MSG(INFO_INFO, "Re-index %s snapshot\n", hmsm->manager_name);
    json_t *data = json_object_get(record, "snapshot");
    json_t *uuid_index = snapshot_index_for_key(data, "UUID");
    for (int i = 0; i < hmsm->n_indices; i++) {
        const char *name = hmsm->snapshot_indices[i];
        if (strcmp(name, "UUID") == 0)
            continue;
        std::string member = std::string(name) + "Index";
        std::string saved_member = member + "UUIDs";
        json_t *index = json_object();
        if (index == nullptr || json_object_set_new(data, member.c_str(), index) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to create %s in %s snapshot\n", member.c_str(), hmsm->manager_name);
            errno = ENOMEM;
            return -1;
        }
        json_t *saved = json_object_get(data, saved_member.c_str());
        if (saved != nullptr && !json_is_object(saved)) {
            INFO_MSG(INFO_ERROR, "Failed to create %s in %s snapshot\n", member.c_str(), hmsm->manager_name);
            errno = EINVAL;
            return -1;
        }
        const char *key;
        json_t *value;
        json_object_foreach(saved, key, value) {
            if (reindex_entry(uuid_index, index, key, value) != 0)
                return -1;
        }
        json_object_del(data, saved_member.c_str());
    }
    return 0;
}

} // extern "C"
