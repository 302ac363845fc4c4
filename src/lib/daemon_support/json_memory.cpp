// Telling a JSON parse that ran out of memory from one that met bad input.
// The library reports its out-of-memory code for failures inside the
// parse, but a loader whose buffers cannot even be set up returns before it
// writes any error: the text stays empty and the line -1.

#include "daemon_support.h"

namespace daemon_support {

bool json_failed_for_memory(const json_error_t &error)
{
    return json_error_code(&error) == json_error_out_of_memory || (error.text[0] == '\0' && error.line == -1);
}

} // namespace daemon_support
