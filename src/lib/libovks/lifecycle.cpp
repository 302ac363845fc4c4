// Load and unload of the library: both interfaces open their kernel
// statistics when the library is loaded and close them when it is
// unloaded. An open that fails here is retried by the next call.

#include "ovks_impl.h"

namespace {

__attribute__((constructor)) void ovks_init()
{
    ovks::typed_open();
    ovks::named_open();
}

__attribute__((destructor)) void ovks_fini()
{
    ovks::typed_close();
    ovks::named_close();
}

} // namespace
