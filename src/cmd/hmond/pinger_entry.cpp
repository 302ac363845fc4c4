// Entry points of the peer pingers. The pingers are not built yet: these
// calls only say so at Debug, and the daemon pings no peer.

#include "hmond.h"

extern "C" {

int hmond_init_pingers(hmond_state_t *)
{
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Pingers are not built yet\n");
    return 0;
}

int hmond_start_pingers(hmond_state_t *)
{
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Pingers are not built yet: none started\n");
    return 0;
}

int hmond_shutdown_pingers(hmond_state_t *)
{
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Pingers are not built yet: none to shut down\n");
    return 0;
}

void hmond_signal_pingers(hmond_state_t *) {}

hmond_pinger_t *pinger_for_thread(hmond_state_t *, pthread_t)
{
    return nullptr;
}

hmond_pinger_t *pinger_at(hmond_state_t *, uint32_t)
{
    return nullptr;
}

const char *pinger_target_url(hmond_pinger_t *)
{
    return "";
}

const char *pinger_uuid(hmond_pinger_t *)
{
    return "";
}

json_t *pinger_json(hmond_pinger_t *)
{
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Pingers are not built yet: no status\n");
    return nullptr;
}

} // extern "C"
