// Command lookup and the checks a request passes before its processor runs.
//
// An argument declaration is a name with an optional type tag in front
// ("<String>", "<Int>", "<Bool>"). Every request also carries the protocol's
// own header parameters, checked as if every command declared them.

#include "hmond.h"

#include <errno.h>
#include <string.h>

namespace {

// Looked up inside "args" like ordinary arguments, so a request without an "args" object already
// fails on "version".
const char *protocol_required[] = {"version", "cmd", nullptr};
// None of these has a type tag, so their JSON type is left unchecked at this stage.
const char *protocol_optional[] = {"compression", "dataSize", "authority", nullptr};

// The type text must be one that json_arg_type_name can return, since validate_cmd_args compares
// the two as strings. A spelling that differs would make every use of the tag fail.
struct type_tag {
    const char *tag;
    const char *type;
};

constexpr type_tag type_tags[] = {
    {"<String>", "string"},
    {"<Int>", "integer"},
    {"<Bool>", "boolean"},
};

// An "args" member that is not an object counts as absent, which lets the callers treat the result
// as either null or a usable object.
json_t *request_args(json_t *request)
{
    json_t *args = json_object_get(request, "args");
    return json_is_object(args) ? args : nullptr;
}

json_t *request_arg(json_t *request, const char *name)
{
    json_t *args = request_args(request);
    return args != nullptr ? json_object_get(args, name) : nullptr;
}

// Looks a member up in the lists of the search order; true when found.
bool find_arg(const char *name, const hmond_cmd_t *cmd, const char **type)
{
    // The protocol lists come first, so a command that declared "version" with a type of its own
    // would still have it checked as untyped.
    const char **lists[] = {protocol_required, protocol_optional, cmd->req_args, cmd->opt_args};
    for (const char **list : lists)
        if (list != nullptr && arg_in_args(name, list, type))
            return true;
    return false;
}

} // namespace

extern "C" {

// The match is exact, including case. A null table is accepted and finds nothing.
const hmond_cmd_t *processor_for_cmd_in_table(const hmond_cmd_t *table, const char *name)
{
    if (table == nullptr || name == nullptr)
        return nullptr;
    for (const hmond_cmd_t *row = table; row->cmd != nullptr; row++)
        if (strcmp(row->cmd, name) == 0)
            return row;
    return nullptr;
}

const hmond_cmd_t *processor_for_snapshot_cmd(hmond_snapshot_manager_t *hmsm, const char *name)
{
    return processor_for_cmd_in_table(snapshot_manager_cmds(hmsm), name);
}

const hmond_cmd_t *processor_for_cmd(hmond_state_t *h, const char *name)
{
    const hmond_cmd_t *row = processor_for_cmd_in_table(h->cmds, name);
    // The daemon's own table takes precedence, then the snapshot managers in index order. The loop
    // ends at the first hit, so a manager cannot replace a built-in command.
    for (uint32_t i = 0; row == nullptr && i < h->n_snapshot_mgrs; i++)
        row = processor_for_snapshot_cmd(snapshot_manager_at(h, i), name);
    return row;
}

// Moves *decl past the tag and returns its type: "<Int>delay" leaves "delay" and gives "integer".
// A declaration without a known tag stays as it is and gives null.
const char *type_for_arg(const char **decl)
{
    for (const type_tag &t : type_tags) {
        size_t len = strlen(t.tag);
        if (strncmp(*decl, t.tag, len) == 0) {
            *decl += len;
            return t.type;
        }
    }
    return nullptr;
}

// A null type has two meanings, not found or declared without a type, so callers must go by the
// return value.
boolean_t arg_in_args(const char *name, const char **list, const char **type_out)
{
    for (const char **entry = list; *entry != nullptr; entry++) {
        // A copy of the pointer is advanced, which leaves the shared declaration list unchanged.
        const char *decl = *entry;
        const char *type = type_for_arg(&decl);
        if (strcmp(decl, name) == 0) {
            *type_out = type;
            return B_TRUE;
        }
    }
    *type_out = nullptr;
    return B_FALSE;
}

// Null, arrays and objects have no name here and so never satisfy a typed declaration. "real"
// matches no tag either, which means 5.0 is refused where an integer is declared.
const char *json_arg_type_name(const json_t *value)
{
    switch (json_typeof(value)) {
    case JSON_STRING:
        return "string";
    case JSON_INTEGER:
        return "integer";
    case JSON_REAL:
        return "real";
    case JSON_TRUE:
    case JSON_FALSE:
        return "boolean";
    default:
        return nullptr;
    }
}

// Checks presence first, then walks what was actually sent. It stops at the first problem, so a
// refused request gets exactly one error from here.
boolean_t validate_cmd_args(hmond_worker_t *worker, const hmond_cmd_t *cmd, json_t *request)
{
    for (const char **p = protocol_required; *p != nullptr; p++) {
        if (!arg_present(request, *p)) {
            add_worker_error(worker, EINVAL, "Required parameter %s for command %s is missing", *p,
                             cmd->cmd);
            return B_FALSE;
        }
    }
    for (const char **entry = cmd->req_args; entry != nullptr && *entry != nullptr; entry++) {
        const char *name = *entry;
        // Called only to step over the tag, so that the lookup and the message use "address" and
        // not "<String>address".
        type_for_arg(&name);
        DEBUG_MSG(HMOND_DEBUG_WORKER, "%s requires argument %s\n", cmd->cmd, name);
        if (!arg_present(request, name)) {
            add_worker_error(worker, EINVAL, "Required argument '%s' for command '%s' is missing",
                             name, cmd->cmd);
            return B_FALSE;
        }
    }
    const char *key;
    json_t *value;
    // The protocol check above has already succeeded, so "args" is known to be an object at this
    // point.
    json_object_foreach(request_args(request), key, value) {
        const char *want;
        if (!find_arg(key, cmd, &want)) {
            add_worker_error(worker, EINVAL, "Invalid argument %s for command %s", key, cmd->cmd);
            return B_FALSE;
        }
        const char *got = json_arg_type_name(value);
        // With "persistent" declared as <Bool>, the value 1 gives want "boolean" and got "integer"
        // and is refused. An undeclared type skips the comparison, and a JSON null for a typed
        // argument is reported as "unknown".
        if (want != nullptr && (got == nullptr || strcmp(want, got) != 0)) {
            add_worker_error(worker, EINVAL,
                             "Argument %s for command %s is of the wrong type (expected %s, got %s)",
                             key, cmd->cmd, want, got != nullptr ? got : "unknown");
            return B_FALSE;
        }
    }
    return B_TRUE;
}

// A command that needs authority is refused when the daemon has none set, not only when the
// request's value differs. The comparison is by JSON content, so the type counts too: 1 and "1"
// are not equal.
boolean_t check_cmd_autorisation(hmond_state_t *h, const hmond_cmd_t *cmd, json_t *request)
{
    if (!cmd->authority_required)
        return B_TRUE;
    json_t *given = request_arg(request, "authority");
    return given != nullptr && h->authority_js != nullptr && json_equal(given, h->authority_js)
               ? B_TRUE
               : B_FALSE;
}

boolean_t arg_present(json_t *request, const char *name)
{
    return request_arg(request, name) != nullptr ? B_TRUE : B_FALSE;
}

// Like the two getters below, returns -1 and leaves *value untouched when the argument is absent
// or of another type, so callers can preset a default.
int get_bool_arg(json_t *request, const char *name, boolean_t *value)
{
    json_t *v = request_arg(request, name);
    if (!json_is_boolean(v))
        return -1;
    *value = json_is_true(v) ? B_TRUE : B_FALSE;
    return 0;
}

// The text still belongs to the request. It must be copied if it is needed after the request's
// JSON is released.
int get_string_arg(json_t *request, const char *name, const char **value)
{
    json_t *v = request_arg(request, name);
    if (!json_is_string(v))
        return -1;
    *value = json_string_value(v);
    return 0;
}

// Does not convert: a real such as 3.0 or a string "3" gives -1.
int get_int64_arg(json_t *request, const char *name, int64_t *value)
{
    json_t *v = request_arg(request, name);
    if (!json_is_integer(v))
        return -1;
    *value = (int64_t)json_integer_value(v);
    return 0;
}

} // extern "C"
