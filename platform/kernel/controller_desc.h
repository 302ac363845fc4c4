/*
 * The NVDIMM controller of a module as spd.json gives it ("controller",
 * docs/spd.md): its family, an initial register file (JESD245: one per
 * page), fault switches and the behaviour settings of its family. Read by
 * controller_file.cpp; the device models of controller_model.cpp run from
 * it.
 */
#ifndef PLAT_KERNEL_CONTROLLER_DESC_H
#define PLAT_KERNEL_CONTROLLER_DESC_H

#include <jansson.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kern {

using register_file = std::array<uint8_t, 256>;

struct controller_desc {
    std::string family;                 /* "agiga", "viking", "jesd245", "smart" */
    register_file registers{};          /* agiga, viking, smart */
    std::map<int, register_file> pages; /* jesd245 */
    std::set<int> fail_reads;           /* transfers reading from these registers NACK */
    std::set<int> fail_writes;          /* transfers writing to these registers NACK */
    /* jesd245 */
    uint32_t ready_after_reads = 0;     /* NVDIMM_READY reads 0xA5 from this read on; 0: its register */
    uint32_t page_lag_reads = 0;        /* reads of OPEN_PAGE that still show the old page */
    uint32_t busy_polls = 0;            /* polls an operation stays in progress */
    uint32_t busy_us = 0;               /* virtual time an operation stays in progress */
    std::set<int> fail_commands;        /* command registers whose operations end in failure */
    std::set<int> stuck_commands;       /* command registers whose operations never end */
    std::vector<uint8_t> eeprom;        /* the page-10 EEPROM port's content */
    /* smart */
    std::string debug_log;              /* the log port's text */
    register_file supercap{};           /* registers behind the supercapacitor window */
    double charge = 100;                /* percent at boot */
    double charge_rate = 0;             /* percent per virtual second */
    double arm_charge = 0;              /* an arm completes from this charge on */
    uint32_t erase_busy_reads = 0;      /* reads of STATE_TRIGGER_REG_1 an erase stays busy */
};

/* Reads a "controller" object; raises plat::machine_file_error naming where. */
controller_desc read_controller(const json_t *obj, const std::string &where);

} // namespace kern

#endif
