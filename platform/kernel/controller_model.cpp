// NVDIMM controller models: none yet; every module is an ordinary DIMM.

#include "kernel_impl.h"

namespace kern {

std::unique_ptr<bus_device> make_controller(const dimm_desc &)
{
    return nullptr;
}

} // namespace kern
