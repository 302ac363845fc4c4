// Merging built-in defaults into a configuration, as both daemons do: every
// default key missing from the object, or present with another JSON type,
// gets the default's value (shared); objects merge recursively, arrays gain
// the default elements they lack (deep equality), nothing is removed.

#include "daemon_support.h"

namespace daemon_support {

namespace {

json_type merge_type(const json_t *value, bool booleans_alike)
{
    json_type t = json_typeof(value);
    return booleans_alike && t == JSON_FALSE ? JSON_TRUE : t;
}

} // namespace

int merge_arrays(json_t *target, json_t *defaults)
{
    if (!json_is_array(target) || !json_is_array(defaults))
        return MERGE_RESULT_FAILED;
    int result = MERGE_RESULT_NOCHANGE;
    size_t i;
    json_t *value;
    json_array_foreach(defaults, i, value) {
        bool present = false;
        size_t j;
        json_t *mine;
        json_array_foreach(target, j, mine) present = present || json_equal(mine, value);
        if (present)
            continue;
        if (json_array_append(target, value) != 0)
            return MERGE_RESULT_FAILED;
        result = MERGE_RESULT_CHANGED;
    }
    return result;
}

int merge_objects(json_t *target, json_t *defaults, bool booleans_alike)
{
    if (!json_is_object(target) || !json_is_object(defaults))
        return MERGE_RESULT_FAILED;
    int result = MERGE_RESULT_NOCHANGE;
    const char *key;
    json_t *value;
    json_object_foreach(defaults, key, value) {
        json_t *mine = json_object_get(target, key);
        int child = MERGE_RESULT_NOCHANGE;
        if (mine != nullptr && merge_type(mine, booleans_alike) == merge_type(value, booleans_alike)) {
            if (json_is_object(value))
                child = merge_objects(mine, value, booleans_alike);
            else if (json_is_array(value))
                child = merge_arrays(mine, value);
        } else {
            child = json_object_set(target, key, value) == 0 ? MERGE_RESULT_CHANGED : MERGE_RESULT_FAILED;
        }
        if (child == MERGE_RESULT_FAILED)
            return MERGE_RESULT_FAILED;
        if (child == MERGE_RESULT_CHANGED)
            result = MERGE_RESULT_CHANGED;
    }
    return result;
}

} // namespace daemon_support
