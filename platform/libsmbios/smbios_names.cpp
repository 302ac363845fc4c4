// The SMBIOS standard's names of memory-device form factors and memory
// types (the Memory Device structure's Form Factor and Memory Type fields),
// as tables indexed by code. Codes the standard reserves have no name.

#include "libsmbios.h"

#include <iterator>

namespace {

const char *const forms[] = {
    nullptr, "Other",  "Unknown", "SIMM",        "SIP",   "Chip", "DIP",    "ZIP",     "Proprietary Card",
    "DIMM",  "TSOP",   "Row of chips", "RIMM",   "SODIMM", "SRIMM", "FB-DIMM", "Die",
};

const char *const types[] = {
    nullptr,  "Other",  "Unknown", "DRAM",   "EDRAM",  "VRAM",    "SRAM",   "RAM",    "ROM",
    "FLASH",  "EEPROM", "FEPROM",  "EPROM",  "CDRAM",  "3DRAM",   "SDRAM",  "SGRAM",  "RDRAM",
    "DDR",    "DDR2",   "DDR2 FB-DIMM", nullptr, nullptr, nullptr, "DDR3", "FBD2",   "DDR4",
    "LPDDR",  "LPDDR2", "LPDDR3",  "LPDDR4", "Logical non-volatile device", "HBM", "HBM2", "DDR5",
    "LPDDR5", "HBM3",
};

template <size_t N> const char *name(const char *const (&table)[N], uint_t code)
{
    return code < N ? table[code] : nullptr;
}

} // namespace

extern "C" const char *smbios_memdevice_form_desc(uint_t form)
{
    return name(forms, form);
}

extern "C" const char *smbios_memdevice_type_desc(uint_t type)
{
    return name(types, type);
}
