// The daemon's own command table. Rows whose processors live with their
// component (bindings, peers, status) point there.

#include "hmond.h"

namespace {

// Every list ends with a null pointer, which is what the loops in command_table.cpp stop at. A
// command without arguments uses this list holding just the end mark, so arg_in_args can read it
// like any other.
const char *no_args[] = {nullptr};
const char *address_req[] = {"<String>address", nullptr};
// The tag is split off when a request is checked: "<Bool>persistent" becomes the name "persistent"
// with type "boolean", so a request giving 1 instead of true is refused.
const char *address_opt[] = {"<Bool>persistent", nullptr};
const char *get_info_opt[] = {"<String>property", "<String>snapshotManager", "<String>worker", "<String>pinger",
                              nullptr};
// Without a tag the type is not checked, so infoLevel may arrive as a number or as a string and
// the processor has to deal with either.
const char *set_props_opt[] = {"infoLevel", "debugMask", nullptr};
const char *types_req[] = {"<String>types", nullptr};
const char *help_opt[] = {"<String>command", nullptr};
// Both names are required together; a request with only one of them is refused before the
// processor runs.
const char *ping_req[] = {"<String>machineUUID", "<String>machineName", nullptr};
const char *transfer_req[] = {"<String>machineUUID", "<String>snapshotName", nullptr};
const char *peer_get_opt[] = {"peerUUID", nullptr};
// Mixes tagged and untagged entries: testArgument accepts any JSON type, while delay must be an
// integer.
const char *selftest_opt[] = {"<Bool>testBool", "<String>testString", "<String>errors", "<Int>testInteger",
                              "testArgument", "<Int>dataCopies", "<Int>delay", nullptr};

} // namespace

extern "C" {

// Clears the run flag and returns at once, so nothing is torn down on this worker's stack.
void cmd_restart(hmond_worker_t *w, hmond_snapshot_manager_t *, json_t *, json_t *)
{
    INFO_MSG(INFO_INFO, "Got restart request on worker %s\n", w->url);
    w->hmond->run = B_FALSE;
}

// Lookup compares names from the top and ends at the row whose name is null, so new rows must go
// before that one or they are not found. The argument lists decide what a request may contain: a
// processor that reads a further argument needs it listed here too, or validate_cmd_args refuses
// the request as invalid. Names must be unique, because the first match wins.
const hmond_cmd_t hmond_builtin_cmds[] = {
    {"restart", "Restart diagnostic service", no_args, no_args, B_TRUE, B_TRUE, cmd_restart, nullptr},
    {"getInfo", "Get diagnostic service status", no_args, get_info_opt, B_TRUE, B_FALSE, cmd_get_info, nullptr},
    {"setProperties", "Set diagnostic service properties", no_args, set_props_opt, B_TRUE, B_TRUE,
     cmd_set_props, nullptr},
    {"enableDebug", "Enable debug type(s)", types_req, no_args, B_TRUE, B_TRUE, cmd_enable_debug, nullptr},
    {"disableDebug", "Disable debug type(s)", types_req, no_args, B_TRUE, B_TRUE, cmd_disable_debug, nullptr},
    {"bindAddress", "Listen for RPC on an address", address_req, address_opt, B_TRUE, B_TRUE,
     cmd_bind_addr, nullptr},
    {"unbindAddress", "Stop listening for RPC on an address", address_req, address_opt, B_TRUE, B_TRUE,
     cmd_unbind_addr, nullptr},
    {"help", "Get help", no_args, help_opt, B_TRUE, B_FALSE, cmd_help, nullptr},
    {"ping", "Ping remote HMOND instance", ping_req, no_args, B_FALSE, B_FALSE, cmd_ping, nullptr},
    {"transferSnapshot", "Transfer a snapshot from a remote HMOND instance", transfer_req, no_args, B_FALSE, B_FALSE,
     cmd_transfer_snapshot, nullptr},
    {"listPeers", "Retrieve index of peer HMOND instances", no_args, no_args, B_TRUE, B_FALSE, cmd_peer_list, nullptr},
    {"getPeer", "Retrieve details of peer HMOND instance(s)", no_args, peer_get_opt, B_TRUE, B_FALSE, cmd_peer_get,
     nullptr},
    {"selfTest", "Self Test", no_args, selftest_opt, B_TRUE, B_FALSE, cmd_selftest, nullptr},
    {nullptr, nullptr, nullptr, nullptr, B_FALSE, B_FALSE, nullptr, nullptr},
};

} // extern "C"
