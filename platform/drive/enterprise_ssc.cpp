// The Enterprise SSC model. Its sessions and methods are not modelled yet:
// every session open is refused.

#include "security_command.h"

namespace drive_sim {

uint8_t enterprise_start_session(command_ctx &, const start_request &, session &)
{
    return ST_INVALID_PARAMETER;
}

void enterprise_method(command_ctx &, session &, const method_call &, method_reply &reply)
{
    reply.status = ST_INVALID_PARAMETER;
}

} // namespace drive_sim
