/*
 * The NVDIMM controller of a module as the machine description gives it.
 * Filled by controller_file.cpp; the device models of controller_model.h
 * run from it.
 */
#ifndef PLAT_KERNEL_CONTROLLER_DESC_H
#define PLAT_KERNEL_CONTROLLER_DESC_H

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace kern {

struct controller_desc {
    std::string family;                            /* "agiga", "viking", "jesd245", "smart" */
};

} // namespace kern

#endif
