// "help": the public commands of the built-in table and of every loaded
// plug-in, with their descriptions and argument lists.

#include "hmond.h"

#include <errno.h>
#include <string.h>

namespace {

// [{"name": ..., "type": ...}] for a list of argument declarations.
json_t *args_help(const char **list)
{
    // A null list gives an empty array, while NULL is returned for a failed allocation;
    // cmd_help_entry() relies on that difference.
    json_t *array = json_array();
    for (const char **entry = list; array != nullptr && entry != nullptr && *entry != nullptr; entry++) {
        // type_for_arg() gets the address of this local copy, so the pointer in the command table
        // stays as it is. An argument without a type gets an entry with just its name.
        const char *name = *entry;
        const char *type = type_for_arg(&name);
        json_t *arg = type != nullptr ? json_pack("{s:s,s:s}", "name", name, "type", type)
                                      : json_pack("{s:s}", "name", name);
        if (arg == nullptr || json_array_append_new(array, arg) != 0) {
            json_decref(array);
            return nullptr;
        }
    }
    return array;
}

json_t *cmd_help_entry(const hmond_cmd_t *row)
{
    json_t *req = args_help(row->req_args);
    json_t *opt = args_help(row->opt_args);
    // One list may exist while the other failed; json_decref() accepts NULL, so both can be
    // released alike.
    if (req == nullptr || opt == nullptr) {
        json_decref(req);
        json_decref(opt);
        return nullptr;
    }
    return json_pack("{s:s,s:o,s:o}", "description", row->desc != nullptr ? row->desc : "",
                     "requiredArguments", req, "optionalArguments", opt);
}

} // namespace

extern "C" {

// Adds the public rows of one table (only the named command, when given).
int add_help_for_cmds(json_t *help, const hmond_cmd_t *table, const char *name)
{
    // The table ends at the row whose cmd is null, and a null table adds nothing. The result
    // counts the rows added; a failure ends the walk and keeps the entries already in help.
    int added = 0;
    for (const hmond_cmd_t *row = table; row != nullptr && row->cmd != nullptr; row++) {
        if (!row->public_cmd || (name != nullptr && strcmp(row->cmd, name) != 0))
            continue;
        json_t *entry = cmd_help_entry(row);
        if (entry == nullptr || json_object_set_new(help, row->cmd, entry) != 0)
            break;
        added++;
        if (name != nullptr)
            break;
    }
    return added;
}

void cmd_help(hmond_worker_t *w, hmond_snapshot_manager_t *, json_t *request, json_t *response)
{
    const char *name = nullptr;
    get_string_arg(request, "command", &name);
    json_t *help = json_object();
    if (help == nullptr) {
        add_worker_error(w, ENOMEM, "Failed to create help structure");
        return;
    }
    hmond_state_t *h = w->hmond;
    // Built-in commands go in first, then each plug-in's in index order. Setting an existing key
    // replaces it, so for a name present in several tables the last one's help is shown.
    int found = add_help_for_cmds(help, h->cmds, name);
    for (uint32_t i = 0; i < h->n_snapshot_mgrs; i++)
        found += add_help_for_cmds(help, snapshot_manager_cmds(snapshot_manager_at(h, i)), name);
    // A command that exists but is not public gets this same answer, since its row is skipped.
    // Without a name, an empty result is a valid reply.
    if (name != nullptr && found == 0) {
        json_decref(help);
        add_worker_error(w, EINVAL, "No help is available for '%s'", name);
        return;
    }
    // The reference to help passes to the response, and is dropped by the call itself on failure,
    // so there is no release here.
    if (json_object_set_new(response, "response", help) != 0)
        add_worker_error(w, ENOMEM, "Failed to return help");
}

} // extern "C"
