/*
 * The property tables of SMART NVDIMMs: the controller's registers (page 0)
 * and its supercapacitor's, behind the controller's window. The
 * supercapacitor tables are one common table and one per part number; which
 * part table applies is read from the supercapacitor itself.
 */
#include "dimm_plugin.h"
#include "nvdimm_table_rows.h"

/* Codes missing from the list are reported through the descriptor's default text in decimal: 0x43
   gives "Unknown Device ID 67". */
static const nvdimm_prop_enum_desc_t device_types[] = {
    {0x3D, "DDR4 x8 4GB SLC NAND"},        {0x3E, "DDR4 x8 4GB MLC NAND"},
    {0x3F, "DDR4 x4 8GB MLC NAND"},        {0x40, "DDR4 x4 16GB MLC NAND"},
    {0x41, "DDR4 x8 8GB MLC NAND"},        {0x42, "DDR4 x4 16GB rev B MLC NAND"},
    {0x45, "DDR4 x4 8GB rev B MLC NAND"},  {0x46, "DDR4 x4 16GB rev C MLC NAND"},
    {0x51, "DDR4 x4 8GB rev C MLC NAND"},
};

/* Several rows share a register and differ only in mask. With 0x0E at 0xA3, bit 7 gives
   nonVolatile, bits 3-0 give state 3 and bits 6-4, shifted down, give task 2. Wide counters are
   joined from the low byte up: 0x24-0x26 holding 0x10, 0x02, 0x00 make a backupCount of 528. In
   0x2C only the low six bits belong to flashBadBlockCount: 0x05 and 0x41 give 261, and bit 6 sets
   flashBadBlockWarning. Keys must be unique within the table, or dimm_props fails all of it. */
const nvdimm_prop_t ctlr_props[] = {
    P_VENDOR("revision", smart_version_json, "%X.%X", FIELD(0x00, 0xF0, -4), FIELD(0x00, 0x0F, 0)),
    P_ENUM("deviceType", device_types, "Unknown Device ID %d", BYTE(0x3F)),
    P_BOOL("nonVolatileEvent", BIT(0x07, 7)),
    P_BOOL("flash", BIT(0x07, 1)),
    P_BOOL("ioControl", BIT(0x07, 0)),
    P_BOOL("flashECCEvent", BIT(0x0A, 7)),
    P_BOOL("vBackAlarmEvent", BIT(0x0A, 6)),
    P_BOOL("testFailEvent", BIT(0x0A, 5)),
    P_BOOL("configErrorEvent", BIT(0x0A, 4)),
    P_BOOL("flashErrorEvent", BIT(0x0A, 3)),
    P_BOOL("vBackErrorEvent", BIT(0x0A, 2)),
    P_BOOL("eraseErrorEvent", BIT(0x0A, 1)),
    P_BOOL("backupErrorEvent", BIT(0x0A, 0)),
    P_BOOL("panicEvent", BIT(0x0B, 7)),
    P_BOOL("busyWaitErrorEvent", BIT(0x0B, 6)),
    P_BOOL("backupDoneEvent", BIT(0x0B, 5)),
    P_BOOL("wipeErrorEvent", BIT(0x0B, 4)),
    P_BOOL("restoreErrorEvent", BIT(0x0B, 3)),
    P_BOOL("crcErrorEvent", BIT(0x0B, 2)),
    P_BOOL("badI2CEvent", BIT(0x0B, 1)),
    P_BOOL("trigDoneEvent", BIT(0x0B, 0)),
    P_BOOL("nonVolatile", BIT(0x0E, 7)),
    P_INT("state", FIELD(0x0E, 0x0F, 0)),
    P_INT("task", FIELD(0x0E, 0x70, -4)),
    P_BOOL("regInit", BIT(0x0F, 7)),
    P_INT("fsState", FIELD(0x0F, 0x70, -4)),
    P_BOOL("vBackPG", BIT(0x0F, 3)),
    P_BOOL("dataImage", BIT(0x0F, 2)),
    P_BOOL("event", BIT(0x0F, 1)),
    P_BOOL("12vPresent", BIT(0x0F, 0)),
    P_BOOL("backupDone", BIT(0x11, 7)),
    P_BOOL("backupStarted", BIT(0x11, 6)),
    P_INT("rankSet", FIELD(0x11, 0x30, -4)),
    P_INT("ramSet", FIELD(0x11, 0x0F, 0)),
    P_INT("maxBackupTime", BYTE(0x17)),
    P_INT("maxRestoreTime", BYTE(0x18)),
    P_INT("maxEraseTime", BYTE(0x19)),
    P_INT("lastBackupTime", BYTE(0x1A)),
    P_INT("lastRestoreTime", BYTE(0x1B)),
    P_INT("lastEraseTime", BYTE(0x1C)),
    P_INT("flashBadBlockPercentage", BYTE(0x1D)),
    P_REAL("backupPowerRequired", 10.0, BYTE(0x1E)),
    P_INT("backupHandshakeTimeout", BYTE(0x1F)),
    P_INT("backupOffset", BYTE(0x20), FIELD(0x21, 0xff, 8), FIELD(0x22, 0xff, 16)),
    P_INT("parityErrorCount", BYTE(0x23)),
    P_INT("backupCount", BYTE(0x24), FIELD(0x25, 0xff, 8), FIELD(0x26, 0xff, 16)),
    P_INT("flashErrorCount", BYTE(0x28), FIELD(0x29, 0xff, 8), FIELD(0x2A, 0xff, 16)),
    P_INT("flashBadBlockCount", BYTE(0x2B), FIELD(0x2C, 0x3F, 8)),
    P_BOOL("flashBadBlockFailure", BIT(0x2C, 7)),
    P_BOOL("flashBadBlockWarning", BIT(0x2C, 6)),
    P_BOOL("superCapacitorBypass", BIT(0x32, 5)),
    P_BOOL("superCapacitorPresent", BIT(0x32, 4)),
    P_BOOL("superCapacitorDelay", BIT(0x32, 3)),
    P_BOOL("superCapacitorError", BIT(0x32, 2)),
    P_BOOL("superCapacitorBusy", BIT(0x32, 1)),
    P_BOOL("superCapacitorEnable", BIT(0x32, 0)),
    P_INT("backupRetryCount", FIELD(0x36, 0x0F, 0)),
    P_INT("restoreRetryCount", FIELD(0x36, 0xF0, -4)),
};
/* Counted here because N_OF needs the full array definition; the reading code takes the length
   from this constant. */
const size_t n_ctlr_props = N_OF(ctlr_props);

/* ---- Supercapacitor -------------------------------------------------------- */

static const nvdimm_prop_enum_desc_t serial_locations[] = {{1, "FR"}, {5, "PG"}, {9, "BR"}};
/* Lists all four values of the two-bit field at 0x35 bits 1-0, so its descriptor needs no default
   text. */
static const nvdimm_prop_enum_desc_t cell_types[] = {
    {0, "fourCellHybrid"}, {1, "sixCellHybrid"}, {2, "threeCellEDLC"}, {3, "fourCellEDLC"}};
/* Indexed by 0x34 bits 6-5 after the shift: a register value of 0x40 gives 2, "discharging". */
static const nvdimm_prop_enum_desc_t states[] = {{0, "idle"}, {1, "charging"}, {2, "discharging"}, {3, "selfTest"}};
/* Value 3 has no entry and the descriptor no default, so in that case the state is left out with a
   warning. */
static const nvdimm_prop_enum_desc_t states_without_self_test[] = {{0, "idle"}, {1, "charging"}, {2, "discharging"}};
/* Hybrid and EDLC parts use the same two bits, 0x34 bits 1-0, with different meanings: 3 is
   "strong" here but "good" in edlc_status. Using the wrong list would give believable but false
   text. */
static const nvdimm_prop_enum_desc_t hybrid_status[] = {{0, "fine"}, {1, "eol"}, {2, "good"}, {3, "strong"}};
static const nvdimm_prop_enum_desc_t edlc_status[] = {{0, "overcharge"}, {1, "eol"}, {2, "weak"}, {3, "good"}};
static const nvdimm_prop_enum_desc_t hybrid_cells[] = {{0, "EDLC"}, {1, "Hybrid"}};
/* 129 is 0x81, bits 7 and 0 both set. Register values giving 0 or 0x80 have no entry and no
   default, so the voltage is then left out. */
static const nvdimm_prop_enum_desc_t edlc_cell_voltages[] = {{1, "2.4V"}, {129, "2.5V"}};
/* Each step doubles the size. Codes from 6 up fall to DENSITY_DEFAULT. */
static const nvdimm_prop_enum_desc_t densities[] = {{0, "512MB"}, {1, "1GB"}, {2, "2GB"},
                                                    {3, "4GB"},   {4, "8GB"}, {5, "16GB"}};
/* Keeps an unlisted code visible as text, for example "Unknown density(0x6)", instead of dropping
   the property. */
#define DENSITY_DEFAULT "Unknown density(0x%llx)"

/* Read before the part is known. The keys partNumber, revision and serialNumber are looked up by
   name during validation, so renaming one makes every supercapacitor fail it. The serial number
   needs six bytes because its 13 digits exceed 32 bits. Scaled values are in tenths: 0x30 and 0x31
   holding 0x0E and 0x01 make 270, a currentTemp of 27.0. */
static const nvdimm_prop_t scap_common[] = {
    P_STRING("partNumber", 16, 0x00),
    P_VENDOR("revision", smart_version_json, "%d.%02d", BYTE(0x17), BYTE(0x18)),
    P_INT("serialNumber", BYTE(0x10), FIELD(0x11, 0xff, 8), FIELD(0x12, 0xff, 16), FIELD(0x13, 0xff, 24),
          FIELD(0x14, 0xff, 32), FIELD(0x15, 0xff, 40)),
    P_ENUM("serialLocation", serial_locations, "Unknown location 0x%x", BYTE(0x16)),
    P_INT("learningFrequency", BYTE(0x19)),
    P_REAL("lifeTimeTempHi", 0.1, LE16(0x22)),
    P_REAL("lifeTimeTempLo", 0.1, LE16(0x24)),
    P_INT("lifeTimeAliveTimeCounter", BYTE(0x28), FIELD(0x29, 0xff, 8), FIELD(0x2A, 0xff, 16), FIELD(0x2B, 0xff, 24)),
    P_REAL("currentTemp", 0.1, LE16(0x30)),
    P_BOOL("initialised", BIT(0x34, 7)),
    P_BOOL("vBackPg", BIT(0x34, 4)),
    P_BOOL("sysPwrGood", BIT(0x34, 2)),
    P_BOOL("fullyCharged", BIT(0x35, 4)),
    P_ENUM("type", cell_types, NULL, FIELD(0x35, 0x03, 0)),
    P_INT("chargePercentage", FIELD(0x37, 0x7F, 0)),
    P_BOOL("vChargeEnable", BIT(0x38, 4)),
    P_BOOL("vBackEnable", BIT(0x38, 3)),
};

/* The seven measurements the hybrid and EDLC part tables begin with. */
#define SCAP_MEASUREMENTS                                                                                      \
    P_REAL("initialCapacitance", 0.1, LE16(0x1A)), P_INT("initialESR", LE16(0x1C)),                            \
        P_REAL("selfTestCapacitance", 0.1, LE16(0x1E)), P_INT("selfTestESR", LE16(0x20)),                      \
        P_INT("lifeTimeVSCAPHi", LE16(0x26)), P_INT("chargeDischargeCounter", LE16(0x2C)),                     \
        P_INT("powerCycleCounter", LE16(0x2E))

/*
 * The 0x35 flags. The vendor's bit of "selfTestPass" is not known here: it
 * reads bit 6, as "bq33100CfgGood" does.
 */
#define SCAP_0x35_FLAGS                                                                                        \
    P_BOOL("bq33100CfgGood", BIT(0x35, 6)), P_BOOL("modRemoved", BIT(0x35, 5)),                               \
        P_BOOL("selfTestTimeout", BIT(0x35, 3)), P_BOOL("selfTestPass", BIT(0x35, 6))

/* 0x36 is not in the common table, so it is read only in the part-specific step. */
#define SCAP_0x36_FAULTS                                                                                       \
    P_BOOL("vBackOutputOC", BIT(0x36, 5)), P_BOOL("superCapFault", BIT(0x36, 4)),                             \
        P_BOOL("dischargeOC", BIT(0x36, 3)), P_BOOL("chargeOC", BIT(0x36, 2)), P_BOOL("overESR", BIT(0x36, 1)),  \
        P_BOOL("underCapacitance", BIT(0x36, 0))

/* Shared by two part numbers. The rows on 0x34 and 0x35 reuse bytes the common read has already
   put in the image; the other registers are fetched for this table. */
static const nvdimm_prop_t scap_hybrid[] = {
    SCAP_MEASUREMENTS,
    P_ENUM("state", states, NULL, FIELD(0x34, 0x60, -5)),
    P_ENUM("status", hybrid_status, NULL, FIELD(0x34, 0x03, 0)),
    SCAP_0x35_FLAGS,
    P_ENUM("cellType", hybrid_cells, NULL, FIELD(0x35, 0x02, -1)),
    SCAP_0x36_FAULTS,
    P_ENUM("density", densities, DENSITY_DEFAULT, FIELD(0x3A, 0x07, 0)),
    P_INT("vCutoff", LE16(0x3C)),
    P_REAL("usefulEnergy", 0.1, LE16(0x40)),
    P_INT("vcapVoltage", LE16(0x44)),
    P_INT("vchrgFullVoltage", LE16(0x46)),
    P_INT("healthCondition", BYTE(0x4A)),
};

/* The EDLC cell voltage is 0x35 bits 7 and 0 as they stand: 0x01 or 0x81. */
#define SCAP_EDLC(density_mask)                                                                                \
    SCAP_MEASUREMENTS, P_ENUM("state", states, NULL, FIELD(0x34, 0x60, -5)),                                   \
        P_ENUM("status", edlc_status, NULL, FIELD(0x34, 0x03, 0)), SCAP_0x35_FLAGS,                            \
        P_ENUM("edlcVCell", edlc_cell_voltages, NULL, FIELD(0x35, 0x81, 0)), SCAP_0x36_FAULTS,                 \
        P_ENUM("density", densities, DENSITY_DEFAULT, FIELD(0x3A, (density_mask), 0)), P_INT("vCutoff", LE16(0x3C))

/* Takes four bits of 0x3A as the density: a register value of 0x0A is reported as "Unknown
   density(0xa)". */
static const nvdimm_prop_t scap_edlc_0041b[] = {SCAP_EDLC(0x0F)};
/* Takes only three bits: the same 0x0A becomes 2, "2GB", because bit 3 is masked off. */
static const nvdimm_prop_t scap_edlc_0051b[] = {SCAP_EDLC(0x07)};

/* This part lays out its registers differently, so it shares none of the row macros. 0x2E counts
   cold boots here, not power cycles, and vCutoff starts at 0x3B, not 0x3C: bytes 0x10 and 0x0E
   make 3600. */
static const nvdimm_prop_t scap_int_0011b[] = {
    P_INT("coldBootCounter", LE16(0x2E)),
    P_ENUM("state", states_without_self_test, NULL, FIELD(0x34, 0x60, -5)),
    P_BOOL("cellChargeDischargeOC", BIT(0x36, 2)),
    P_BOOL("vChargingFETEnable", BIT(0x38, 5)),
    P_BOOL("hybridPK1Enable", BIT(0x39, 1)),
    P_BOOL("hybridPK0Enable", BIT(0x39, 0)),
    P_ENUM("density", densities, DENSITY_DEFAULT, FIELD(0x3A, 0x07, 0)),
    P_INT("vCutoff", LE16(0x3B)),
};

/* The common table must stay first, since add_supercap_props takes entry 0 without a search. Part
   numbers are compared whole and must have 16 alphanumeric characters, as validation lets no
   others through to the lookup. Supporting another part takes one row here, which may reuse an
   existing table as the two hybrid parts do. */
const nvdimm_part_props_t scap_props[] = {
    {NULL, N_OF(scap_common), scap_common},
    {"SSC14041SMCD011B", N_OF(scap_hybrid), scap_hybrid},
    {"SSC24041SMCD011B", N_OF(scap_hybrid), scap_hybrid},
    {"SSC30442SMT0041B", N_OF(scap_edlc_0041b), scap_edlc_0041b},
    {"SSC15241SMT0051B", N_OF(scap_edlc_0051b), scap_edlc_0051b},
    {"SSC36041INT0011B", N_OF(scap_int_0011b), scap_int_0011b},
};
/* Includes the common entry, so the lookup loop passes over it as well. */
const size_t n_scap_props = N_OF(scap_props);
