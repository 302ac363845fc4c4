// The latest snapshot of each machine and the differences between one
// latest snapshot and the next.
//
// A new record is stored, diffed against the machine's previous latest
// record and made latest in one stretch under the store mutex, and the
// change is broadcast to every waiter; the manager's hold on the previous
// latest record is dropped afterwards, which frees it (on the background
// release thread) unless somebody else still holds it. The difference of an
// index lists, per key, what the current object added or changed (whole
// objects for new keys); objects that went away are not listed.
//
// The summary indices of one update mostly file the same objects, and each
// object is then compared with the same previous object under every index:
// the differences of one set of summaries are computed once per pair of
// values (diff_memo) and shared by the summaries that list them.

#include "snapshot_internal.h"

#include <cstdint>
#include <cstring>
#include <vector>

using namespace snapshot_internal;

namespace {

// The differences computed so far, by current value: an open-addressing
// table of (current, previous, change) sized for the values of one index.
class diff_memo {
public:
    explicit diff_memo(size_t values)
    {
        size_t size = 16;
        while (size < 2 * values)
            size <<= 1;
        try {
            slots_.assign(size, slot{});
        } catch (...) {
            return;  // no memory: every difference is computed where it is needed
        }
        mask_ = size - 1;
        limit_ = size / 2;
    }
    ~diff_memo()
    {
        for (const slot &s : slots_)
            json_decref(s.change);
    }
    diff_memo(const diff_memo &) = delete;
    diff_memo &operator=(const diff_memo &) = delete;

    // The difference of current against previous (a new reference, NULL
    // when nothing changed), computed by diff unless known.
    template <typename F>
    json_t *get(json_t *previous, json_t *current, F diff)
    {
        slot *s = find(current);
        if (s != nullptr && s->current == current && s->previous == previous)
            return json_incref(s->change);
        json_t *change = diff(previous, current);
        if (s != nullptr && s->current == nullptr && used_ < limit_) {
            *s = slot{current, previous, json_incref(change)};
            used_++;
        }
        return change;
    }

private:
    struct slot {
        json_t *current, *previous, *change;
    };

    // The slot holding current, or the free slot where it would go.
    slot *find(json_t *current)
    {
        if (slots_.empty())
            return nullptr;
        size_t i = (size_t)(((uintptr_t)current >> 4) * UINT64_C(0x9E3779B97F4A7C15) >> 16) & mask_;
        for (size_t probes = 0; probes <= mask_; probes++, i = (i + 1) & mask_) {
            if (slots_[i].current == current || slots_[i].current == nullptr)
                return &slots_[i];
        }
        return nullptr;
    }

    std::vector<slot> slots_;
    size_t mask_ = 0, limit_ = 0, used_ = 0;
};

// The changed part of current against previous, or NULL when nothing changed.
json_t *entry_diff(json_t *previous, json_t *current)
{
    if (json_is_object(current) && (previous == nullptr || json_is_object(previous)))
        return json_object_diff(previous, current);
    if (previous != nullptr && json_equal(previous, current))
        return nullptr;
    return json_incref(current);
}

json_t *or_null(json_t *value)
{
    return value != nullptr ? json_incref(value) : json_null();
}

// Stores the record under the machine, or, when a record with that UUID is
// there already, adds the new record's holds to it; the stored record
// (borrowed), or NULL. The store mutex is held.
json_t *insert_record(hmond_snapshot_manager_t *hmsm, const char *machine, const char *snapshot, json_t *record)
{
    const char *m = machine_uuid(hmsm, machine);
    json_t *machine_js = json_object_get(hmsm->snapshots_js, m);
    if (machine_js == nullptr) {
        machine_js = json_object();
        if (machine_js == nullptr) {
            INFO_MSG(INFO_ERROR, "Failed to allocate new snapshot index for machine %s\n", m);
            return nullptr;
        }
        if (json_object_set_new(hmsm->snapshots_js, m, machine_js) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to add new snapshot index for machine %s\n", m);
            return nullptr;
        }
    }
    json_t *existing = json_object_get(machine_js, snapshot);
    if (existing != nullptr) {
        // The same snapshot again (a peer resending it, say): keep the stored
        // record, which others may hold, and carry the new holds over.
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "%s snapshot %s is already stored for %s\n", hmsm->manager_name,
                  snapshot, m);
        json_object_update(json_object_get(existing, "owners"), json_object_get(record, "owners"));
        return existing;
    }
    if (json_object_set(machine_js, snapshot, record) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to add new %s snapshot %s to the index\n", hmsm->manager_name, snapshot);
        return nullptr;
    }
    return record;
}

// snapshot_index_diff(), the differences of values already compared coming
// from memo when there is one.
json_t *index_diff(json_t *previous, json_t *current, const char *index, diff_memo *memo)
{
    json_t *current_index = snapshot_index_for_key(current, index);
    if (!json_is_object(current_index)) {
        INFO_MSG(INFO_ERROR, "Index %s not found in current snapshot\n", index);
        return nullptr;
    }
    if (previous == nullptr) {
        json_t *copy = json_copy(current_index);
        if (copy == nullptr)
            INFO_MSG(INFO_ERROR, "Failed to copy current index to result\n");
        return copy;
    }
    json_t *previous_index = snapshot_index_for_key(previous, index);
    if (!json_is_object(previous_index)) {
        INFO_MSG(INFO_ERROR, "Index %s not found in previous snapshot\n", index);
        return nullptr;
    }
    json_ptr result(json_object());
    if (!result) {
        INFO_MSG(INFO_ERROR, "Failed to create diff results\n");
        return nullptr;
    }
    const char *key;
    json_t *value;
    json_object_foreach(current_index, key, value) {
        json_t *before = json_object_get(previous_index, key);
        json_t *change = memo != nullptr ? memo->get(before, value, entry_diff) : entry_diff(before, value);
        if (change != nullptr && json_object_set_new(result.get(), key, change) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to set object in result\n");
            return nullptr;
        }
    }
    return result.release();
}

// snapshot_diff_summary_json() with the differences shared through memo.
json_t *diff_summary(hmond_snapshot_manager_t *hmsm, json_t *previous, json_t *current, const char *index,
                     diff_memo *memo)
{
    json_t *changes = index_diff(json_object_get(previous, "snapshot"), json_object_get(current, "snapshot"),
                                 index, memo);
    if (changes == nullptr)
        return nullptr;
    return json_pack("{s:s,s:o,s:o,s:o,s:O,s:O,s:O,s:o}", "snapshotType", hmsm->manager_name,
                     "previousUUID", or_null(json_object_get(previous, "UUID")), "previousTimeStamp",
                     or_null(json_object_get(previous, "timeStamp")), "previousGeneration",
                     or_null(json_object_get(previous, "generation")), "currentUUID",
                     json_object_get(current, "UUID"), "currentTimeStamp",
                     json_object_get(current, "timeStamp"), "currentGeneration",
                     json_object_get(current, "generation"), "changes", changes);
}

} // namespace

extern "C" {

json_t *snapshot_index_diff(json_t *previous, json_t *current, const char *index)
{
    return index_diff(previous, current, index, nullptr);
}

json_t *snapshot_diff_summary_json(hmond_snapshot_manager_t *hmsm, json_t *previous, json_t *current,
                                   const char *index)
{
    return diff_summary(hmsm, previous, current, index, nullptr);
}

json_t *snapshot_diff_summaries(hmond_snapshot_manager_t *hmsm, json_t *previous, json_t *current)
{
    json_ptr summaries(json_object());
    diff_memo memo(json_object_size(snapshot_index_for_key(json_object_get(current, "snapshot"), "UUID")));
    json_t *uuid_summary = diff_summary(hmsm, previous, current, "UUID", &memo);
    if (!summaries || uuid_summary == nullptr || json_object_set_new(summaries.get(), "UUID", uuid_summary) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create diff summary\n");
        return nullptr;
    }
    for (int i = 0; i < hmsm->n_summary_indices; i++) {
        const char *index = hmsm->summary_indices[i];
        json_t *summary = diff_summary(hmsm, previous, current, index, &memo);
        if (summary == nullptr || json_object_set_new(summaries.get(), index, summary) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to create %s diff summary for %s\n", hmsm->manager_name, index);
            return nullptr;
        }
    }
    return summaries.release();
}

json_t *snapshot_update_latest(hmond_snapshot_manager_t *hmsm, const char *machine, const char *snapshot,
                               json_t *record)
{
    json_ptr owned(record);
    json_ptr previous;
    json_t *summaries = nullptr;
    {
        mutex_guard lock(&hmsm->mutex);
        json_t *current = insert_record(hmsm, machine, snapshot, record);
        if (current == nullptr)
            return nullptr;
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Stored %s snapshot %s\n", hmsm->manager_name, snapshot);
        previous.reset(json_incref(latest_snapshot_for_machine(hmsm, machine)));
        summaries = snapshot_diff_summaries(hmsm, previous.get(), current);
        json_object_set_new(hmsm->latest_snapshots_js, machine_uuid(hmsm, machine), json_string(snapshot));
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "%s snapshot %s is now latest for %s\n", hmsm->manager_name, snapshot,
                  machine_uuid(hmsm, machine));
        latest_changed(hmsm);
    }
    const char *previous_uuid = json_string_value(json_object_get(previous.get(), "UUID"));
    if (previous_uuid != nullptr && strcmp(previous_uuid, snapshot) != 0)
        snapshot_unlock(hmsm, machine, previous_uuid, hmsm->manager_uuid_str, SNAPSHOT_OWNER_MANAGER);
    release_in_background(previous.release());  // most often the last reference to a large tree
    return summaries;
}

json_t *snapshot_index_counts_json(hmond_snapshot_manager_t *hmsm, json_t *data)
{
    json_ptr counts(json_object());
    if (!counts) {
        INFO_MSG(INFO_ERROR, "Failed to create index counts for %s\n", hmsm->manager_name);
        return nullptr;
    }
    for (int i = 0; i < hmsm->n_indices; i++) {
        const char *index = hmsm->snapshot_indices[i];
        json_t *index_js = snapshot_index_for_key(data, index);
        if (json_object_set_new(counts.get(), index, json_integer((json_int_t)json_object_size(index_js))) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to add summary for %s %s index\n", hmsm->manager_name, index);
            return nullptr;
        }
    }
    return counts.release();
}

json_t *snapshots_summary_json(hmond_snapshot_manager_t *hmsm)
{
    json_t *summaries = json_object();
    if (summaries == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to create snapshot summaries\n");
        return nullptr;
    }
    mutex_guard lock(&hmsm->mutex);
    const char *machine;
    json_t *records;
    json_object_foreach(hmsm->snapshots_js, machine, records) {
        const char *uuid;
        json_t *record;
        json_object_foreach(records, uuid, record) {
            json_t *summary = json_pack(
                "{s:s,s:s,s:o,s:o,s:o,s:o,s:o}", "machineUUID", machine, "snapshotUUID", uuid, "timeStamp",
                json_deep_copy(json_object_get(record, "timeStamp")), "generation",
                json_deep_copy(json_object_get(record, "generation")), "owners",
                json_deep_copy(json_object_get(record, "owners")), "indexCounts",
                snapshot_index_counts_json(hmsm, json_object_get(record, "snapshot")), "errors",
                json_deep_copy(json_object_get(record, "errors")));
            if (summary == nullptr) {
                INFO_MSG(INFO_ERROR, "Failed to create snapshot summary for %s\n", hmsm->manager_name);
                continue;
            }
            if (json_object_set_new(summaries, uuid, summary) != 0)
                INFO_MSG(INFO_ERROR, "Failed to add snapshot summary for %s\n", hmsm->manager_name);
        }
    }
    return summaries;
}

} // extern "C"
