// The selection table: which kind a kernel statistic belongs to. Rows are
// tried from the last to the first, so a more particular row placed later
// wins over a general one before it: stmf ITL counters (row 16) over the
// other stmf statistics (row 8), NFSv3 and NFSv4 vnode statistics (rows 4
// and 5) over the NFS row whose name is a prefix of theirs (row 3).

#include "ovks_impl.h"

#include <cstring>

namespace ovks {

const ovks_flt_fld_t fltr[FLTR_ROWS] = {
    {"cpu_stat", "*", "*", -1, OVKS_CPU_STAT},
    {"unix", "*", "system_pages", -1, OVKS_MEM_STAT},
    {"smbsrv", "*", "smbsrv_statistics", -1, OVKS_SMB_STAT},
    {"unix", "*", "vopstats_nfs", -1, OVKS_NFS_VOP},
    {"unix", "*", "vopstats_nfs3", -1, OVKS_NFS3_VOP},
    {"unix", "*", "vopstats_nfs4", -1, OVKS_NFS4_VOP},
    {"link", "*", "*", -1, OVKS_NIC_STAT},
    {"ipmp", "*", "*", -1, OVKS_IPMP_STAT},
    {"stmf", "misc", "stmf_", -1, OVKS_STMF_LU},
    {"nfs", "*", "rfsproccnt_v2", -1, OVKS_RFS_V2},
    {"nfs", "*", "rfsproccnt_v3", -1, OVKS_RFS_V3},
    {"nfs", "*", "rfsproccnt_v4", -1, OVKS_RFS_V4},
    {"zfs", "misc", "arcstats", -1, OVKS_ARC_STAT},
    {"ovksvoid", "ovksvoid", "ovksvoid", -1, OVKS_CPU_XSTAT}, // kind 13 reads the CPU list
    {"cpu_info", "misc", "cpu_info", -1, OVKS_CPU_INFO},
    {"zfs", "misc", "iopattern", -1, OVKS_IOPATTERN},
    {"stmf", "itl_stats", "stmf_itl_", -1, OVKS_STMF_ITL},
};

namespace {

bool any(const char *field)
{
    return std::strcmp(field, "*") == 0;
}

bool begins_with(const char *text, const char *prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool row_matches(const ovks_flt_fld_t &row, const kstat_t *ks)
{
    return (any(row.mod) || std::strcmp(row.mod, ks->ks_module) == 0) &&
           (any(row.cls) || begins_with(ks->ks_class, row.cls)) &&
           (any(row.name) || begins_with(ks->ks_name, row.name)) &&
           (row.inst == -1 || row.inst == ks->ks_instance);
}

} // namespace

int ovks_filter_match(const kstat_t *ks)
{
    for (int i = FLTR_ROWS - 1; i >= 0; i--)
        if (row_matches(fltr[i], ks))
            return (int)fltr[i].type;
    return -1;
}

} // namespace ovks
