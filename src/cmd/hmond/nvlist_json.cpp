// Conversion between name-value lists and JSON.
//
// Towards JSON, every pair becomes a member under the camelCase form of its
// name; a name that occurs more than once collects its values into an array
// (json_object_add). Names and texts of the pairs come from devices and
// machine files, so they reach JSON through json_text(). A pair that cannot
// be converted is logged and skipped, so one odd pair does not lose a whole
// record. Towards name-value lists, member names go back to snake_case and
// JSON types map to the nearest pair types; the first member that cannot be
// added stops the conversion. Arrays handed to the lists are built in
// malloc'd storage and released with free_nvlist_array and free_array_strs.

#include "hmond.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reads one value with the getter given and hands it to conv, so the switch in nvpair_value_json
// needs one line per type. T has to match the getter's output type exactly; any widening happens
// in the call to conv. A getter that reports an error gives nullptr, as does a conv that fails.
template <class T, class Conv>
json_t *scalar_json(nvpair_t *pair, int (*get)(nvpair_t *, T *), Conv conv)
{
    T value;
    if (get(pair, &value) != 0)
        return nullptr;
    return conv(value);
}

// The array counterpart of scalar_json. The getter lends a pointer into the pair's own storage, so
// values is read here but never freed. An array of no elements gives an empty JSON array, not
// nullptr.
template <class T, class Conv>
json_t *array_json(nvpair_t *pair, int (*get)(nvpair_t *, T **, uint_t *), Conv conv)
{
    T *values;
    uint_t count;
    if (get(pair, &values, &count) != 0)
        return nullptr;
    json_t *array = json_array();
    if (array == nullptr)
        return nullptr;
    for (uint_t i = 0; i < count; i++) {
        // The append takes over the new element even when it fails, and it refuses a null one. So
        // an element that conv could not make ends here too: the partial array is dropped, and the
        // caller sees one failed pair instead of an array with shifted positions.
        if (json_array_append_new(array, conv(values[i])) != 0) {
            json_decref(array);
            return nullptr;
        }
    }
    return array;
}

// Takes the widest JSON integer, so each narrower type, signed or unsigned up to 32 bits, arrives
// with its value intact. The 64-bit unsigned cases use their own cast instead.
json_t *integer(json_int_t v)
{
    return json_integer(v);
}

json_t *boolean(boolean_t v)
{
    return json_boolean(v != B_FALSE);
}

// A text of the list: one a device or a machine file gave, so it need not be UTF-8.
json_t *string_json(char *v)
{
    return json_text(v);
}

// Adds a converted value under a member named by the pair, a name from
// outside too; 0 or -1.
int add_named(json_t *object, const char *name, json_t *value)
{
    // The name is escaped first because JSON keys must be UTF-8 as well. The escaped text belongs
    // to key, so key has to live until json_object_add has returned.
    json_t *key = json_text(name);
    int rc = key != nullptr ? json_object_add(object, json_string_value(key), value) : -1;
    // Both references are dropped whatever the outcome, and json_decref accepts a null key. The
    // value is therefore used up by this call, and the caller must not release it again.
    json_decref(key);
    json_decref(value);
    return rc;
}

// A nested list as a new object, or nullptr.
json_t *list_json(nvlist_t *list)
{
    // Recursion runs through nvlist_to_json and nvpair_value_json back to here, once per nesting
    // level. The null key list means that a caller's filter applies to the outermost list only. A
    // failure inside discards the half-filled object.
    json_t *object = json_object();
    if (object != nullptr && nvlist_to_json(list, object, nullptr) != 0) {
        json_decref(object);
        return nullptr;
    }
    return object;
}

// Adds one JSON member to the list under the snake_case name; 0 or -1.
int add_member(nvlist_t *list, const char *name, json_t *value)
{
    switch (json_typeof(value)) {
    case JSON_OBJECT: {
        nvlist_t *nested = nullptr;
        if (nvlist_alloc(&nested, NV_UNIQUE_NAME, 0) != 0)
            return -1;
        // nvlist_add_nvlist stores a copy, so nested is still owned here and is freed on success
        // and on failure alike.
        int rc = json_to_nvlist(value, nested, nullptr) == 0 && nvlist_add_nvlist(list, name, nested) == 0
                     ? 0
                     : -1;
        nvlist_free(nested);
        return rc;
    }
    case JSON_ARRAY:
        return json_array_to_nvlist(list, name, value, static_cast<unsigned int>(json_array_size(value)));
    case JSON_STRING:
        return nvlist_add_string(list, name, json_string_value(value)) == 0 ? 0 : -1;
    case JSON_INTEGER:
        return nvlist_add_int64(list, name, json_integer_value(value)) == 0 ? 0 : -1;
    // A real is stored as text with six decimals in the exponent form: 0.5 becomes "5.000000e-01"
    // and 1.2345678 becomes "1.234568e+00". Converting the list back to JSON therefore gives a
    // string, rounded to seven significant digits.
    case JSON_REAL: {
        char text[64];
        snprintf(text, sizeof(text), "%e", json_real_value(value));
        return nvlist_add_string(list, name, text) == 0 ? 0 : -1;
    }
    case JSON_TRUE:
    case JSON_FALSE:
        return nvlist_add_boolean_value(list, name, json_is_true(value) ? B_TRUE : B_FALSE) == 0 ? 0 : -1;
    // A JSON null has no pair type. It is left out and counts as success, so the members after it
    // are still converted.
    default:
        return 0;
    }
}

// True and false count as one type when an array's elements are compared.
json_type array_type(json_t *value)
{
    json_type t = json_typeof(value);
    return t == JSON_FALSE ? JSON_TRUE : t;
}

// Builds one list per object and adds them as a single array pair. The caller has already checked
// that count is above zero and that each element is an object.
int add_list_array(nvlist_t *list, const char *name, json_t *array, unsigned int count)
{
    // Zeroed storage matters for the clean-up: when the loop stops early, the slots it did not
    // reach are null, and nvlist_free ignores those.
    auto **lists = static_cast<nvlist_t **>(calloc(count, sizeof(nvlist_t *)));
    int rc = 0;
    if (lists == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate NV list for array\n");
        return -1;
    }
    for (unsigned int i = 0; i < count && rc == 0; i++) {
        if (nvlist_alloc(&lists[i], NV_UNIQUE_NAME, 0) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to allocate NV list for array\n");
            rc = -1;
        } else if (json_to_nvlist(json_array_get(array, i), lists[i], nullptr) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to convert JSON for NV list array\n");
            rc = -1;
        }
    }
    if (rc == 0 && nvlist_add_nvlist_array(list, name, lists, count) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to add object to NV list array\n");
        rc = -1;
    }
    // The add copies the lists, so the temporary ones are released on both paths.
    free_nvlist_array(lists, count);
    return rc;
}

// Copies the strings, since the list call wants an array of writable char pointers while the JSON
// library lends const ones. The copies are temporary and are freed once the list has taken its
// own.
int add_string_array(nvlist_t *list, const char *name, json_t *array, unsigned int count)
{
    auto **strs = static_cast<char **>(calloc(count, sizeof(char *)));
    bool ok = strs != nullptr;
    // strdup must not be given null. That holds because json_array_to_nvlist lets only arrays of
    // strings through. A failed copy stops the loop and leaves the remaining slots null for
    // free_array_strs.
    for (unsigned int i = 0; ok && i < count; i++)
        ok = (strs[i] = strdup(json_string_value(json_array_get(array, i)))) != nullptr;
    if (!ok || nvlist_add_string_array(list, name, strs, count) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to add string to NV list array\n");
        ok = false;
    }
    free_array_strs(strs, count);
    return ok ? 0 : -1;
}

// Integers go back as signed 64-bit whatever width the pair had before, so an array of uint8
// values that went out to JSON returns as an int64 array.
int add_int64_array(nvlist_t *list, const char *name, json_t *array, unsigned int count)
{
    auto *values = static_cast<int64_t *>(calloc(count, sizeof(int64_t)));
    bool ok = values != nullptr;
    for (unsigned int i = 0; ok && i < count; i++)
        values[i] = json_integer_value(json_array_get(array, i));
    if (!ok || nvlist_add_int64_array(list, name, values, count) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to add int64 to NV list array\n");
        ok = false;
    }
    free(values);
    return ok ? 0 : -1;
}

// Needs its own buffer of boolean_t, as that type is an enumeration with its own size, not a bool.
int add_boolean_array(nvlist_t *list, const char *name, json_t *array, unsigned int count)
{
    auto *values = static_cast<boolean_t *>(calloc(count, sizeof(boolean_t)));
    bool ok = values != nullptr;
    for (unsigned int i = 0; ok && i < count; i++)
        values[i] = json_is_true(json_array_get(array, i)) ? B_TRUE : B_FALSE;
    if (!ok || nvlist_add_boolean_array(list, name, values, count) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to add bool to NV list array\n");
        ok = false;
    }
    free(values);
    return ok ? 0 : -1;
}

} // namespace

extern "C" {

// Gives a new reference that the caller must release, or nullptr when the type has no conversion,
// the getter fails or memory runs out. Each case must pair the type tag with the getter of the
// same type, because nvpair getters refuse a pair of another type.
json_t *nvpair_value_json(nvpair_t *pair)
{
    switch (nvpair_type(pair)) {
    // This type carries no value: the presence of the pair is the information, so it reads as
    // true.
    case DATA_TYPE_BOOLEAN: return json_true();
    case DATA_TYPE_BYTE: return scalar_json<uchar_t>(pair, nvpair_value_byte, integer);
    case DATA_TYPE_UINT8: return scalar_json<uint8_t>(pair, nvpair_value_uint8, integer);
    case DATA_TYPE_INT8: return scalar_json<int8_t>(pair, nvpair_value_int8, integer);
    case DATA_TYPE_INT16: return scalar_json<int16_t>(pair, nvpair_value_int16, integer);
    case DATA_TYPE_INT32: return scalar_json<int32_t>(pair, nvpair_value_int32, integer);
    case DATA_TYPE_INT64: return scalar_json<int64_t>(pair, nvpair_value_int64, integer);
    case DATA_TYPE_UINT16: return scalar_json<uint16_t>(pair, nvpair_value_uint16, integer);
    case DATA_TYPE_UINT32: return scalar_json<uint32_t>(pair, nvpair_value_uint32, integer);
    case DATA_TYPE_UINT64:
        // Above the signed range a value shows as its two's-complement negative.
        return scalar_json<uint64_t>(pair, nvpair_value_uint64,
                                     [](uint64_t v) { return json_integer(static_cast<json_int_t>(v)); });
    case DATA_TYPE_STRING: return scalar_json<char *>(pair, nvpair_value_string, string_json);
    case DATA_TYPE_HRTIME: return scalar_json<hrtime_t>(pair, nvpair_value_hrtime, hrtime_json);
    case DATA_TYPE_NVLIST: return scalar_json<nvlist_t *>(pair, nvpair_value_nvlist, list_json);
    case DATA_TYPE_BOOLEAN_VALUE: return scalar_json<boolean_t>(pair, nvpair_value_boolean_value, boolean);
    case DATA_TYPE_DOUBLE: return scalar_json<double>(pair, nvpair_value_double, json_real);
    case DATA_TYPE_BYTE_ARRAY: return array_json<uchar_t>(pair, nvpair_value_byte_array, integer);
    case DATA_TYPE_INT8_ARRAY: return array_json<int8_t>(pair, nvpair_value_int8_array, integer);
    case DATA_TYPE_UINT8_ARRAY: return array_json<uint8_t>(pair, nvpair_value_uint8_array, integer);
    case DATA_TYPE_INT16_ARRAY: return array_json<int16_t>(pair, nvpair_value_int16_array, integer);
    case DATA_TYPE_UINT16_ARRAY: return array_json<uint16_t>(pair, nvpair_value_uint16_array, integer);
    case DATA_TYPE_INT32_ARRAY: return array_json<int32_t>(pair, nvpair_value_int32_array, integer);
    case DATA_TYPE_UINT32_ARRAY: return array_json<uint32_t>(pair, nvpair_value_uint32_array, integer);
    case DATA_TYPE_INT64_ARRAY: return array_json<int64_t>(pair, nvpair_value_int64_array, integer);
    // The same wrap as for a single value, element by element: 18446744073709551615 shows as -1.
    case DATA_TYPE_UINT64_ARRAY:
        return array_json<uint64_t>(pair, nvpair_value_uint64_array,
                                    [](uint64_t v) { return json_integer(static_cast<json_int_t>(v)); });
    case DATA_TYPE_STRING_ARRAY: return array_json<char *>(pair, nvpair_value_string_array, string_json);
    case DATA_TYPE_BOOLEAN_ARRAY: return array_json<boolean_t>(pair, nvpair_value_boolean_array, boolean);
    case DATA_TYPE_NVLIST_ARRAY: return array_json<nvlist_t *>(pair, nvpair_value_nvlist_array, list_json);
    default:
        INFO_MSG(INFO_WARN, "No conversion for value of %s (type %d)\n",
                 pair != nullptr ? nvpair_name(pair) : "(null)", static_cast<int>(nvpair_type(pair)));
        return nullptr;
    }
}

// The filter in keys is compared with the pair's own name, before the change to camelCase. Members
// are added to whatever object already holds, and those added before a failure stay in it.
int nvlist_to_json(nvlist_t *list, json_t *object, const char *const *keys)
{
    if (list == nullptr || !json_is_object(object))
        return -1;
    for (nvpair_t *pair = nvlist_next_nvpair(list, nullptr); pair != nullptr;
         pair = nvlist_next_nvpair(list, pair)) {
        const char *name = nvpair_name(pair);
        unsigned type = static_cast<unsigned>(nvpair_type(pair));
        if (!key_in_keys(name, keys))
            continue;
        char *camel = underbar_to_camel_case(name);
        if (camel == nullptr) {
            INFO_MSG(INFO_WARN, "Failed to convert key '%s' (type 0x%x) to camel case\n", name, type);
            continue;
        }
        json_t *value = nvpair_value_json(pair);
        // A pair without a JSON value is only logged, and the loop goes on. A failed add is
        // different: it ends the whole conversion with -1. In neither case is value released here,
        // because add_named has already done so.
        if (value == nullptr) {
            INFO_MSG(INFO_WARN, "Failed to convert key '%s' (type 0x%x)\n", name, type);
        } else if (add_named(object, camel, value) != 0) {
            INFO_MSG(INFO_WARN, "Failed to add key '%s'\n", camel);
            free(camel);
            return -1;
        }
        free(camel);
    }
    return 0;
}

// Here keys is compared with the JSON member name as it stands, before the change to snake_case.
// On failure the list keeps the members added so far, so a caller should not take it as complete.
int json_to_nvlist(json_t *value, nvlist_t *list, const char *const *keys)
{
    json_t *object;
    if (list == nullptr)
        return -1;
    // A list can hold only named pairs, so a bare array is wrapped as the single member "array".
    // Both branches leave object with a reference of its own ("O" adds one for the array), which
    // the json_decref at the end gives back; the caller's reference to value is untouched.
    if (json_is_array(value))
        object = json_pack("{sO}", "array", value);
    else if (json_is_object(value))
        object = json_incref(value);
    else
        return -1;
    if (object == nullptr)
        return -1;

    int rc = 0;
    const char *key;
    json_t *member;
    json_object_foreach(object, key, member) {
        if (!key_in_keys(key, keys))
            continue;
        char *name = camel_case_to_underbar(key);
        if (name == nullptr) {
            DEBUG_MSG(HMOND_DEBUG_GENERAL, "Failed to convert key '%s' to underbar form\n", key);
            rc = -1;
            break;
        }
        if (add_member(list, name, member) != 0) {
            DEBUG_MSG(HMOND_DEBUG_GENERAL, "Failed to add '%s' (%s) to NV list\n", name,
                      json_type_str(json_typeof(member)));
            rc = -1;
        }
        free(name);
        if (rc != 0)
            break;
    }
    json_decref(object);
    return rc;
}

// Adds the first count elements as one typed array pair. A list array has a single element type,
// so the types are checked before anything is allocated, and the add functions can rely on that.
int json_array_to_nvlist(nvlist_t *list, const char *name, json_t *array, unsigned int count)
{
    // An empty array is refused because the type is taken from element 0. The upper bound keeps
    // json_array_get from returning null inside the loops.
    if (list == nullptr || name == nullptr || !json_is_array(array) || count == 0 ||
        count > json_array_size(array))
        return -1;
    json_type type = array_type(json_array_get(array, 0));
    // Integers and reals are different types here: [1, 2.5] is refused, while [true, false] passes
    // through array_type.
    for (unsigned int i = 1; i < count; i++) {
        json_type t = array_type(json_array_get(array, i));
        if (t != type) {
            INFO_MSG(INFO_ERROR, "Failed to encode array with varying types (%s, %s)\n",
                     json_type_str(json_typeof(json_array_get(array, i))),
                     json_type_str(json_typeof(json_array_get(array, 0))));
            return -1;
        }
    }
    // JSON_FALSE cannot arrive here, as array_type has turned it into JSON_TRUE, so one case
    // serves both.
    switch (type) {
    case JSON_OBJECT: return add_list_array(list, name, array, count);
    case JSON_STRING: return add_string_array(list, name, array, count);
    case JSON_INTEGER: return add_int64_array(list, name, array, count);
    case JSON_TRUE: return add_boolean_array(list, name, array, count);
    default: return 0; // reals, arrays and nulls have no array pair
    }
}

// Accepts a null array and null entries, which lets add_list_array call it after any partial
// failure. Both the lists and the array itself are released, so the array must come from malloc or
// calloc.
void free_nvlist_array(nvlist_t **lists, unsigned int count)
{
    if (lists == nullptr)
        return;
    for (unsigned int i = 0; i < count; i++)
        nvlist_free(lists[i]);
    free(lists);
}

// The same contract for strings: each entry is null or from malloc, and the array goes with them.
void free_array_strs(char **strs, unsigned int count)
{
    if (strs == nullptr)
        return;
    for (unsigned int i = 0; i < count; i++)
        free(strs[i]);
    free(strs);
}

} // extern "C"
