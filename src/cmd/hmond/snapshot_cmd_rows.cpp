// The standard command rows of a snapshot-manager plug-in, built from its
// manager name (the noun of every command name) and its index list.
//
// The descriptions are the system's own texts for each plug-in noun; a noun
// without texts of its own (a test manager, say) gets descriptions in the
// same words built from the noun. The vitals manager declares no overlay
// rows and takes "UUIDRegEx" on its get row.
//
// The rows that change what the manager does (update interval, overlay)
// require the daemon's authority: anyone who reaches the request port could
// otherwise rewrite the configuration file or falsify the snapshots. The
// reading and holding rows stay public.
//
// A built table owns its texts and argument lists. Plug-ins keep pointers
// to it for as long as they are loaded and the command lookup reads it
// without a lock, so the tables are never freed: they are kept reachable
// from one registry until the process ends.

#include "hmond_snapshot_cmds.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int N = SNAPSHOT_N_CMDS;

// The descriptions of one noun's rows; a NULL description: the row is not declared.
struct noun_texts {
    const char *noun;
    const char *desc[N];
    bool uuid_regex;                       // the get row also takes "UUIDRegEx"
};

const noun_texts known_nouns[] = {
    {"DIMM",
     {"Retrieve index of DIMM nodes", "Retrieve details of DIMM node(s)", "Retrieve DIMM snapshot summary",
      "Generate a diff betwen DIMM snapshots", "Retrieve list of DIMM node snapshots",
      "Retrieve DIMM node snapshot state", "Hold DIMM node snapshot", "Release DIMM node snapshot",
      "Set DIMM node snapshot update interval (seconds)", "Set DIMM snapshot overlay",
      "Clear DIMM snapshot overlay"},
     false},
    {"Disk",
     {"Retrieve index of disks", "Retrieve details of disk(s)", "Retrieve Disk snapshot summary",
      "Generate a diff betwen disk snapshots", "Retrieve list of disk snapshots", "Retrieve disk snapshot state",
      "Hold disk snapshot", "Release disk snapshot", "Set disk snapshot update interval (seconds)",
      "Set disk snapshot overlay", "Clear disk snapshot overlay"},
     false},
    {"ExpanderDevice",
     {"Retrieve index of Expander nodes", "Retrieve details of Expander node(s)",
      "Retrieve expander snapshot summary", "Generate a diff betwen expander snapshots",
      "Retrieve list of Expander node snapshots", "Retrieve Expander node snapshot state",
      "Hold Expander node snapshot", "Release Expander node snapshot",
      "Set Expander node snapshot update interval (seconds)", "Set expander snapshot overlay",
      "Clear expander snapshot overlay"},
     false},
    {"TopoNode",
     {"Retrieve index of topology nodes", "Retrieve details of topology node(s)",
      "Retrieve topology node snapshot summary", "Generate a diff betwen topology snapshots",
      "Retrieve list of topology node snapshots", "Retrieve topology node snapshot state",
      "Hold topology node snapshot", "Release topology node snapshot",
      "Set topology node snapshot update interval (seconds)", "Set topology node snapshot overlay",
      "Clear topology node snapshot overlay"},
     false},
    {"NetworkObject",
     {"Retrieve index of network objects", "Retrieve details of network object(s)",
      "Retrieve network object snapshot summary", "Generate a diff betwen network object snapshots",
      "Retrieve list of network object snapshots", "Retrieve network object snapshot state",
      "Hold network object snapshot", "Release network object snapshot",
      "Set network object snapshot update interval (seconds)", "Set network object snapshot overlay",
      "Clear network object snapshot overlay"},
     false},
    {"VitalsObject",
     {"Retrieve index of all vitals objects", "Retrieve details of vitals object(s)",
      "Retrieve vitals snapshot summary", "Generate a diff betwen vitals snapshots",
      "Retrieve list of all vitals snapshots", "Retrieve vitals snapshot state", "Hold vitals snapshot",
      "Release vitalsm health snapshot", "Set vitals object snapshot update interval (seconds)", nullptr,
      nullptr},
     true},
};

// Descriptions for any other noun, in the same words.
std::string generic_desc(int row, const std::string &n)
{
    switch (row) {
    case SNAPSHOT_CMD_LIST: return "Retrieve index of " + n + " objects";
    case SNAPSHOT_CMD_GET: return "Retrieve details of " + n + " object(s)";
    case SNAPSHOT_CMD_SUMMARY: return "Retrieve " + n + " snapshot summary";
    case SNAPSHOT_CMD_DIFF: return "Generate a diff between " + n + " snapshots";
    case SNAPSHOT_CMD_INFO_LIST: return "Retrieve list of " + n + " snapshots";
    case SNAPSHOT_CMD_INFO_GET: return "Retrieve " + n + " snapshot state";
    case SNAPSHOT_CMD_HOLD: return "Hold " + n + " snapshot";
    case SNAPSHOT_CMD_RELEASE: return "Release " + n + " snapshot";
    case SNAPSHOT_CMD_SET_UPDATE_INTERVAL: return "Set " + n + " snapshot update interval (seconds)";
    case SNAPSHOT_CMD_SET_OVERLAY: return "Set " + n + " snapshot overlay";
    default: return "Clear " + n + " snapshot overlay";
    }
}

const noun_texts *texts_for(const char *noun)
{
    for (const noun_texts &t : known_nouns)
        if (std::string(t.noun) == noun)
            return &t;
    return nullptr;
}

// Each row's command name: prefix, noun, suffix.
struct row_shape {
    const char *prefix, *suffix;
    cmd_processor_t fn;
    boolean_t authority;
};

const row_shape shapes[N] = {
    {"list", "s", cmd_snapshot_list, B_FALSE},
    {"get", "", cmd_snapshot_get, B_FALSE},
    {"get", "Summary", cmd_snapshot_summary, B_FALSE},
    {"diff", "Snapshots", cmd_snapshot_diff, B_FALSE},
    {"list", "Snapshots", cmd_snapshot_info_list, B_FALSE},
    {"get", "Snapshot", cmd_snapshot_info_get, B_FALSE},
    {"hold", "Snapshot", cmd_snapshot_hold, B_FALSE},
    {"release", "Snapshot", cmd_snapshot_release, B_FALSE},
    {"set", "UpdateInterval", cmd_snapshot_set_update_interval, B_TRUE},
    {"set", "Overlay", cmd_snapshot_set_overlay, B_TRUE},
    {"clear", "Overlay", cmd_snapshot_clear_overlay, B_TRUE},
};

using arg_list = std::vector<std::string>;

const arg_list selection_args = {"<String>machineUUID", "<String>snapshotUUID", "<Bool>refreshCache",
                                 "<Bool>waitForUpdate", "<Int>timeout"};

// The optional arguments of the get row that name index keys.
arg_list index_key_args(const std::vector<std::string> &indices, bool uuid_regex)
{
    arg_list args = {"<String>UUID"};
    for (size_t i = 1; i < indices.size(); i++)
        args.push_back("<String>" + indices[i]);
    if (uuid_regex)
        args.push_back("<String>UUIDRegEx");
    for (size_t i = 1; i < indices.size(); i++)
        args.push_back("<String>" + indices[i] + "RegEx");
    return args;
}

arg_list concat(arg_list a, const arg_list &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Required and optional arguments of one standard row.
std::pair<arg_list, arg_list> row_args(int row, const std::vector<std::string> &indices, bool uuid_regex)
{
    switch (row) {
    case SNAPSHOT_CMD_LIST: return {{}, concat(selection_args, {"<String>index"})};
    case SNAPSHOT_CMD_GET: return {{}, concat(selection_args, index_key_args(indices, uuid_regex))};
    case SNAPSHOT_CMD_SUMMARY: return {{}, selection_args};
    case SNAPSHOT_CMD_DIFF:
        return {{},
                {"<String>snapshot1UUID", "<String>machine1UUID", "<String>machine2UUID", "<String>snapshot2UUID",
                 "<String>index", "<Bool>refreshCache", "<Bool>waitForUpdate", "<Int>timeout"}};
    case SNAPSHOT_CMD_INFO_LIST: return {{}, {"<String>machineUUID"}};
    case SNAPSHOT_CMD_INFO_GET: return {{}, {"<String>machineUUID", "<String>snapshotUUID"}};
    case SNAPSHOT_CMD_HOLD:
        return {{"<String>ownerUUID"},
                {"<Bool>refreshCache", "<Bool>waitForUpdate", "<String>machineUUID", "<String>snapshotUUID",
                 "<Int>timeout"}};
    case SNAPSHOT_CMD_RELEASE: return {{"<String>snapshotUUID", "<String>ownerUUID"}, {"<String>machineUUID"}};
    case SNAPSHOT_CMD_SET_UPDATE_INTERVAL: return {{"<Int>updateInterval"}, {"<Bool>persistent"}};
    case SNAPSHOT_CMD_SET_OVERLAY: return {{}, {"<Bool>overlayOnly"}};
    default: return {{}, {}};
    }
}

// One built table with everything its rows point to.
class built_table {
public:
    const char *text(std::string s)
    {
        texts_.push_back(std::move(s));
        return texts_.back().c_str();
    }
    // A NULL-terminated argument list of copies of args, then extra (NULL-terminated or NULL).
    const char **list(const arg_list &args, const char **extra = nullptr)
    {
        std::vector<const char *> &l = lists_.emplace_back();
        for (const std::string &a : args)
            l.push_back(text(a));
        for (const char **e = extra; e != nullptr && *e != nullptr; e++)
            l.push_back(*e);
        l.push_back(nullptr);
        return l.data();
    }
    std::vector<hmond_cmd_t> rows;

private:
    std::deque<std::string> texts_;
    std::deque<std::vector<const char *>> lists_;
};

std::mutex registry_mutex;
// Never destroyed: rows stay valid for any thread until the process is gone.
auto *registry = new std::vector<std::unique_ptr<built_table>>;

std::vector<std::string> index_names(const char **indices, int n_indices)
{
    std::vector<std::string> names;
    for (int i = 0; i < n_indices; i++) {
        const char *name = indices[i] != nullptr ? indices[i] : "";
        names.emplace_back(name[0] == '*' ? name + 1 : name);
    }
    return names;
}

hmond_cmd_t *build(const char *noun, const char **indices, int n_indices, const snapshot_cmd_override_t *overrides,
                   const hmond_cmd_t *own_rows)
{
    auto table = std::make_unique<built_table>();
    const noun_texts *known = texts_for(noun);
    std::vector<std::string> names = index_names(indices, n_indices);
    for (int row = 0; row < N; row++) {
        if (known != nullptr && known->desc[row] == nullptr)
            continue;
        const row_shape &shape = shapes[row];
        const snapshot_cmd_override_t *o = overrides != nullptr ? &overrides[row] : nullptr;
        auto [req, opt] = row_args(row, names, known != nullptr && known->uuid_regex);
        hmond_cmd_t r = {};
        r.cmd = table->text(std::string(shape.prefix) + noun + shape.suffix);
        r.desc = known != nullptr ? known->desc[row] : table->text(generic_desc(row, noun));
        r.req_args = table->list(req);
        r.opt_args = table->list(opt, o != nullptr ? o->extra_opt_args : nullptr);
        r.public_cmd = B_TRUE;
        r.authority_required = shape.authority;
        r.fn = o != nullptr && o->fn != nullptr ? o->fn : shape.fn;
        r.hmsm = nullptr;
        table->rows.push_back(r);
    }
    for (const hmond_cmd_t *r = own_rows; r != nullptr && r->cmd != nullptr; r++)
        table->rows.push_back(*r);
    table->rows.push_back(hmond_cmd_t{});
    hmond_cmd_t *rows = table->rows.data();
    std::lock_guard<std::mutex> lock(registry_mutex);
    registry->push_back(std::move(table));
    return rows;
}

} // namespace

extern "C" hmond_cmd_t *snapshot_cmd_rows(const char *noun, const char **indices, int n_indices,
                                          const snapshot_cmd_override_t *overrides, const hmond_cmd_t *own_rows)
{
    if (noun == nullptr || (indices == nullptr && n_indices > 0)) {
        INFO_MSG(INFO_ERROR, "Failed to build snapshot command table: no manager name or indices\n");
        return nullptr;
    }
    try {
        return build(noun, indices, n_indices, overrides, own_rows);
    } catch (...) {
        INFO_MSG(INFO_ERROR, "Failed to build %s command table\n", noun);
        return nullptr;
    }
}
