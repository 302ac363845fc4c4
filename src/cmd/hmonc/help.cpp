// Help lines from the daemon's "help" answer.
//
// The daemon's help report maps each command name to {"description",
// "requiredArguments", "optionalArguments"}, each argument {"name", "type"}
// or {"name"} alone. hmonc turns one entry into one line,
//   bindAddress : <description> (requires 'address' (string), accepts 'persistent' (boolean))
// with the items of a list joined by ", " except the last two, joined by
// " & ". The line is built whole and logged once, so it stays one line.
// Entries of unexpected shape lose what is missing; nothing is assumed.

#include "hmonc.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// "'name'" or "'name' (type)" for every argument that has a name.
std::vector<std::string> argument_items(const json_t *args)
{
    std::vector<std::string> items;
    for (size_t i = 0; i < json_array_size(args); i++) {
        const json_t *arg = json_array_get(args, i);
        const char *name = json_string_value(json_object_get(arg, "name"));
        if (name == nullptr)
            continue;
        std::string item = std::string("'") + name + "'";
        const char *type = json_string_value(json_object_get(arg, "type"));
        if (type != nullptr)
            item += std::string(" (") + type + ")";
        items.push_back(item);
    }
    return items;
}

std::string join_items(const std::vector<std::string> &items)
{
    std::string text;
    for (size_t i = 0; i < items.size(); i++) {
        if (i > 0)
            text += i + 1 == items.size() ? " & " : ", ";
        text += items[i];
    }
    return text;
}

} // namespace

std::string help_line_for_entry(const char *cmd, const json_t *entry)
{
    const char *desc = json_string_value(json_object_get(entry, "description"));
    std::string line = std::string(cmd) + " : " + (desc != nullptr ? desc : "");
    std::vector<std::string> required = argument_items(json_object_get(entry, "requiredArguments"));
    std::vector<std::string> optional = argument_items(json_object_get(entry, "optionalArguments"));
    if (required.empty() && optional.empty())
        return line;
    line += " (";
    if (!required.empty())
        line += "requires " + join_items(required);
    if (!required.empty() && !optional.empty())
        line += ", ";
    if (!optional.empty())
        line += "accepts " + join_items(optional);
    line += ")";
    return line;
}

void print_command_list(const char *server, const json_t *help_report)
{
    if (!json_is_object(help_report))
        return;
    INFO_MSG(INFO_ERROR, "Commands available on %s:\n", server);
    int width = 0;
    const char *name;
    json_t *entry;
    json_object_foreach(const_cast<json_t *>(help_report), name, entry) {
        width = std::max(width, (int)strlen(name));
    }
    json_object_foreach(const_cast<json_t *>(help_report), name, entry) {
        const char *desc = json_string_value(json_object_get(entry, "description"));
        INFO_MSG(INFO_ERROR, "\t%-*s\t%s\n", width, name, desc != nullptr ? desc : "");
    }
}

int help_for_cmd(const hmonc_server_opts_t *server_opts, const char *cmd)
{
    std::string params = std::string("command=") + cmd;
    json_t *resp = nullptr;
    if (hmonc_run_cmd(server_opts, "help", params.c_str(), nullptr, &resp) != 0)
        return 1;
    hmonc_json_ptr answer(resp);
    const json_t *entry = json_object_get(json_object_get(resp, "response"), cmd);
    if (!json_is_object(entry)) {
        INFO_MSG(INFO_ERROR, "The help answer of %s holds no entry for %s\n", server_opts->server, cmd);
        return 1;
    }
    INFO_MSG(INFO_ERROR, "%s\n", help_line_for_entry(cmd, entry).c_str());
    return 0;
}

int do_help(const hmonc_server_opts_t *server_opts, int argc, char **argv)
{
    if (argc > 0)
        return help_for_cmd(server_opts, argv[0]);
    version();
    usage();
    return 1;
}
