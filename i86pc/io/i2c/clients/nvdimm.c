/*
 * The NVDIMM controller families and the identify order in which attach
 * tries them. No family is known yet: every module is an ordinary DIMM.
 */

#include "spd_impl.h"

const nvdimm_ops_t *const dimm_ops[] = {NULL};
