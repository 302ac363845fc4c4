// Method names for the transcript.

#include "tcg_uids.h"

namespace drive_sim::uids {

// Scans a fixed table for an equal UID and returns its string literal, so the Opal and Enterprise
// numberings of Get, Set and Authenticate share one name each, and the result is never null.
const char *method_name(const uid &m)
{
    static const struct {
        uid u;
        const char *name;
    } names[] = {
        {start_session, "StartSession"}, {sync_session, "SyncSession"},
        {get, "Get"},                    {set, "Set"},
        {authenticate, "Authenticate"},  {gen_key, "GenKey"},
        {revert_sp, "RevertSP"},         {revert, "Revert"},
        {activate, "Activate"},          {ent_get, "Get"},
        {ent_set, "Set"},                {ent_authenticate, "Authenticate"},
        {ent_erase, "Erase"},
    };
    for (const auto &n : names)
        if (n.u == m)
            return n.name;
    return "";
}

} // namespace drive_sim::uids
