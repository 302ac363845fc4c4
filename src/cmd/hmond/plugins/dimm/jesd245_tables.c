/*
 * What a JESD245 NVDIMM-N reports: the standard register pages 0 to 3,
 * AgigA's own decodes of some of them, and the PowerGem energy-source
 * EEPROM that AgigA modules carry behind vendor page 10. One row per page
 * table; rows for one manufacturer apply to modules with that code only.
 */
#include "dimm_plugin.h"
#include "nvdimm_table_rows.h"

/* Descriptor tables that turn the raw register pages of an NVDIMM-N into named JSON properties. A
   property row gives a JSON key, the register fields the value is built from and the way to decode
   them. A field is masked first and then shifted, a negative shift moving it right, and the fields
   of one property are ORed unless a vendor decoder takes them one by one. page_props at the end
   ties the tables to a manufacturer code, a page and the JSON object they fill. The AgigA tables
   reuse standard keys, and update_dimm_prpops overwrites existing keys, so they replace a standard
   value only when applied after it. */
static const nvdimm_prop_enum_desc_t csave_status_enum[] = {
    {0, "NONE"}, {1, "SUCCEEDED"}, {2, "FAILED"}, {4, "REJECTED"}};
/* Used on two-bit fields, so 3 is the one value without an entry; it reads "Unknown status 0x3". */
static const nvdimm_prop_enum_desc_t status_enum[] = {{0, "NONE"}, {1, "SUCCEEDED"}, {2, "FAILED"}};
/* The units field is a single bit shifted down to bit 0, so these two entries cover what it can
   hold. */
static const nvdimm_prop_enum_desc_t duration_units_enum[] = {{0, "ms"}, {1, "s"}};
/* The type field is masked with 0x03, so the four entries cover its whole range. */
static const nvdimm_prop_enum_desc_t agiga_pgem_type_enum[] = {
    {0, "Legacy PGEM (doesn't run any firmware)"}, {1, "Type-A PGEM"}, {2, "Type-B PGEM"}, {3, "Type-C PGEM"}};

/* Must hold exactly one integer conversion: enum_default_json formats the raw value with it, and
   drops the property if the text has none or several. */
#define STATUS_DEFAULT "Unknown status 0x%x"
#define P_STATUS(key, ...) P_ENUM(key, status_enum, STATUS_DEFAULT, __VA_ARGS__)
/* LE16 supplies the two fields jesd245_temp_json insists on. Bit 12 is the sign and the low 12
   bits count sixteenths of a degree: 0x0190 is 400 / 16 = 25.0, and 0x1190 is -25.0. */
#define P_TEMP(key, off) P_VENDOR(key, jesd245_temp_json, NULL, LE16(off))
/* With two fields the decoder prints four hex digits, such as "0x0123"; a revision of zero becomes
   JSON null. */
#define P_FWREV(key, off) P_VENDOR(key, jesd245_fwrev_json, NULL, LE16(off))

/* The slot revisions list three fields, and their order matters: jesd245_fwrev_json ORs the first
   two into the 16-bit revision and prints the third after a colon. Status bytes hold an
   operation's result in the low bits and its abort result in bits 4 and 5: 0x21 at 0x64 gives save
   status 1, SUCCEEDED, and abort status 2, FAILED. The save status is three bits wide because
   REJECTED is 4. At 0x6A the arm status must keep the mask 0x03, since bit 2 there is saveNArmed. */
static const nvdimm_prop_t page0_props[] = {
    P_INT("nSupportedPages", BYTE(0x01)),
    P_INT("vendorStartPages", BYTE(0x02)),
    P_INT("nVendorPages", BYTE(0x03)),
    P_INT("revision", BYTE(0x04)),
    P_VENDOR("specRevision", jesd245_specrev_json, NULL, BYTE(0x06)),
    P_VENDOR("slot0FirmwareRevision", jesd245_fwrev_json, NULL, LE16(0x07), BYTE(0x0B)),
    P_VENDOR("slot1FirmwareRevision", jesd245_fwrev_json, NULL, LE16(0x09), BYTE(0x0C)),
    P_ENUM("catastrophicSaveStatus", csave_status_enum, STATUS_DEFAULT, FIELD(0x64, 0x07, 0)),
    P_STATUS("catastrophicSaveAbortStatus", FIELD(0x64, 0x30, -4)),
    P_STATUS("restoreStatus", FIELD(0x66, 0x03, 0)),
    P_STATUS("restoreAbortStatus", FIELD(0x66, 0x30, -4)),
    P_STATUS("eraseStatus", FIELD(0x68, 0x03, 0)),
    P_STATUS("eraseAbortStatus", FIELD(0x68, 0x30, -4)),
    P_STATUS("armStatus", FIELD(0x6A, 0x03, 0)),
    P_STATUS("armAbortStatus", FIELD(0x6A, 0x30, -4)),
    P_BOOL("saveNArmed", BIT(0x6A, 2)),
    P_BOOL("nvmDataValid", BIT(0x80, 0)),
    P_BOOL("catastrophicSaveTriggeredByCSave", BIT(0x80, 1)),
    P_BOOL("catastrophicSaveTriggeredBySaveN", BIT(0x80, 2)),
    P_BOOL("voltageRegulatorFailedDuringCatastrophicSave", BIT(0x84, 0)),
    P_BOOL("vddLostDuringCatastrophicSave", BIT(0x84, 1)),
    P_BOOL("vppLostDuringCatastrophicSave", BIT(0x84, 2)),
    P_BOOL("vttLostDuringCatastrophicSave", BIT(0x84, 3)),
    P_BOOL("dramNotSelfRefreshDuringCatastrophicSave", BIT(0x84, 4)),
    P_BOOL("controllerHardwareErrorDuringCatastrophicSave", BIT(0x84, 5)),
    P_BOOL("nvmControllerErrorDuringCatastrophicSave", BIT(0x84, 6)),
    P_BOOL("nvmMediaErrorDuringCatastrophicSave", BIT(0x84, 7)),
    P_BOOL("notEnoughEnergyDuringCatastrophicSave", BIT(0x85, 0)),
    P_BOOL("partialDataDuringCatastrophicSave", BIT(0x85, 1)),
    P_BOOL("abortDuringCatastrophicSave", BIT(0x85, 2)),
    P_BOOL("noSaveNDuringCatastrophicSave", BIT(0x85, 3)),
    P_BOOL("insufficientSaveNDuringCatastrophicSave", BIT(0x85, 4)),
    P_BOOL("dramNotSelfRefreshDuringRestore", BIT(0x88, 4)),
    P_BOOL("controllerHardwareErrorDuringRestore", BIT(0x88, 5)),
    P_BOOL("nvmControllerErrorDuringRestore", BIT(0x88, 6)),
    P_BOOL("nvmMediaErrorDuringRestore", BIT(0x88, 7)),
    P_BOOL("enduranceLimitReached", BIT(0x8F, 0)),
    P_INT("nonVolatileModuleLifetimeErrorThreshold", BYTE(0x90)),
    P_INT("energySourceLifetimeErrorThreshold", BYTE(0x91)),
    P_TEMP("energySourceLowTemperatureErrorThreshold", 0x96),
    P_TEMP("energySourceHighTemperatureErrorThreshold", 0x94),
    P_INT("nonVolatileModuleLifetimeWarningThreshold", BYTE(0x98)),
    P_INT("energySourceLifetimeWarningThreshold", BYTE(0x99)),
    P_TEMP("energySourceLowTemperatureWarningThreshold", 0x9E),
    P_TEMP("energySourceHighTemperatureWarningThreshold", 0x9C),
    P_BOOL("persistencyLost", BIT(0xA0, 0)),
    P_BOOL("warningThresholdExceeded", BIT(0xA0, 1)),
    P_BOOL("persistencyRestored", BIT(0xA0, 2)),
    P_BOOL("belowWarningThreshold", BIT(0xA0, 3)),
    P_BOOL("permanentHardwareFailure", BIT(0xA0, 4)),
    P_BOOL("eventNLow", BIT(0xA0, 5)),
    P_BOOL("moduleDetectedVoltageRegulatorFailed", BIT(0xA1, 0)),
    P_BOOL("moduleDetectedVddLost", BIT(0xA1, 1)),
    P_BOOL("moduleDetectedVppLost", BIT(0xA1, 2)),
    P_BOOL("moduleDetectedVttLost", BIT(0xA1, 3)),
    P_BOOL("moduleDetectedDramNotSelfRefresh", BIT(0xA1, 4)),
    P_BOOL("moduleDetectedControllerHardwareError", BIT(0xA1, 5)),
    P_BOOL("moduleDetectedNonVolatileModuleControllerError", BIT(0xA1, 6)),
    P_BOOL("moduleDetectedNonVolatileModuleLifetimeError", BIT(0xA1, 7)),
    P_BOOL("moduleDetectedNotEnoughEnergyForCatastrophicSave", BIT(0xA2, 0)),
    P_BOOL("moduleDetectedInvalidFirmwareError", BIT(0xA2, 1)),
    P_BOOL("moduleDetectedConfigurationDataError", BIT(0xA2, 2)),
    P_BOOL("moduleDetectedNoEnergySourcePresent", BIT(0xA2, 3)),
    P_BOOL("moduleDetectedEnergySourcePolicyNotSet", BIT(0xA2, 4)),
    P_BOOL("moduleDetectedEnergySourceHardwareFailure", BIT(0xA2, 5)),
    P_BOOL("moduleDetectedEnergySourceHealthAssessmentFailure", BIT(0xA2, 6)),
    P_BOOL("nonVolatileModuleLifetimeError", BIT(0xA5, 0)),
    P_BOOL("energySourceLifetimeError", BIT(0xA5, 1)),
    P_BOOL("energySourceTemperatureError", BIT(0xA5, 2)),
    P_BOOL("nonVolatileModuleLifetimeWarning", BIT(0xA7, 0)),
    P_BOOL("energySourceLifetimeWarning", BIT(0xA7, 1)),
    P_BOOL("energySourceTemperatureWarning", BIT(0xA7, 2)),
    P_INT("nonVolatileModuleLifetime", BYTE(0xC0)),
};

/* A controller firmware revision of AgigA: six nibbles, high before low. */
#define AGIGA_NIBBLES(a, b, c)                                                                                 \
    FIELD((a), 0xF0, -4), FIELD((a), 0x0F, 0), FIELD((b), 0xF0, -4), FIELD((b), 0x0F, 0), FIELD((c), 0xF0, -4), \
        FIELD((c), 0x0F, 0)

/* Keys repeat those of page0_props, which is why these rows need a table of their own:
   decode_table rejects a key that occurs twice in one table. The decoder picks nibbles by
   position, so their order must stay. With 0x2A at 0x07, 0x31 at 0x08 and 0x04 at 0x0B, slot 0
   reads "3.1 RC02 A Subcomponent 0.4". */
static const nvdimm_prop_t agiga_page0_props[] = {
    P_VENDOR("slot0FirmwareRevision", agiga_ctlr_fwrev_json, NULL, AGIGA_NIBBLES(0x07, 0x08, 0x0B)),
    P_VENDOR("slot1FirmwareRevision", agiga_ctlr_fwrev_json, NULL, AGIGA_NIBBLES(0x09, 0x0A, 0x0C)),
};

/* The revisions here have two fields, without the extra byte that page 0 adds. The flags at 0x14
   and 0x15 are separate bits, so several may be true at once. Temperature and run time are 16-bit
   values at odd offsets, 0x71 and 0x73, so the bytes 0x72 and 0x74 belong to them as well. */
static const nvdimm_prop_t page1_props[] = {
    P_INT("revision", BYTE(0x04)),
    P_FWREV("firmwareRevision", 0x06),
    P_FWREV("slot0FirmwareRevision", 0x08),
    P_FWREV("slot1FirmwareRevision", 0x0A),
    P_INT("chargeTimeout", LE16(0x10)),
    P_BOOL("onModule", BIT(0x14, 0)),
    P_BOOL("tethered", BIT(0x14, 1)),
    P_BOOL("shared", BIT(0x14, 2)),
    P_BOOL("usesUndefinedTechnology", BIT(0x15, 0)),
    P_BOOL("usesSuperCapacitorTechnology", BIT(0x15, 1)),
    P_BOOL("usesBatteryTechnology", BIT(0x15, 2)),
    P_BOOL("usesHybridCapacitorTechnology", BIT(0x15, 3)),
    P_TEMP("minimumOperatingTemperature", 0x16),
    P_TEMP("maximumOperatingTemperature", 0x18),
    P_INT("energySourceLifetime", BYTE(0x70)),
    P_TEMP("energySourceTemperature", 0x71),
    P_INT("energySourceRunTime", LE16(0x73)),
};

/* Only the low nibble of the first byte and the high nibble of the second count: 0x03 at 0x06 and
   0x50 at 0x07 read "3.5", and two zero nibbles give JSON null. Slot 1 has no fields, for which
   the decoder also answers null; the row still matters, because merging it over the standard table
   replaces the value that page1_props decoded. */
static const nvdimm_prop_t agiga_page1_props[] = {
    P_VENDOR("firmwareRevision", agiga_es_fwrev_json, NULL, FIELD(0x06, 0x0F, 0), FIELD(0x07, 0xF0, -4)),
    P_VENDOR("slot0FirmwareRevision", agiga_es_fwrev_json, NULL, FIELD(0x08, 0x0F, 0), FIELD(0x09, 0xF0, -4)),
    P_VENDOR_NONE("slot1FirmwareRevision", agiga_es_fwrev_json),
};

/* A 15-bit duration at off and its units in bit 7 of the byte above. */
#define P_DURATION(key, off)                                                                                   \
    P_INT(key, BYTE(off), FIELD((off) + 1, 0x7F, 8)),                                                          \
        P_ENUM(key "Units", duration_units_enum, "Unknown unit %d", FIELD((off) + 1, 0x80, -7))
/* Counts are 16-bit with the low byte first: 0x34 at 0x0A and 0x12 at 0x0B make 0x1234, or 4660. */
#define P_COUNT(key, off) P_INT(key, LE16(off))

/* P_DURATION expands to two properties, the number and a second key ending in "Units". With 0xF4
   at 0x04 and 0x81 at 0x05, the duration is (0x01 << 8) | 0xF4 = 500, and bit 7 selects "s". The
   number is not scaled, so a reader of the JSON needs both keys. */
static const nvdimm_prop_t page2_ctlr_props[] = {
    P_DURATION("lastSaveDuration", 0x04),
    P_DURATION("lastRestoreDuration", 0x06),
    P_DURATION("lastEraseDuration", 0x08),
    P_COUNT("catastrophicSaveSuccessCount", 0x0A),
    P_COUNT("restoreSuccessCount", 0x0C),
    P_COUNT("eraseSuccessCount", 0x0E),
    P_COUNT("powerCycleSuccessCount", 0x10),
    P_COUNT("catastrophicSaveFailureCount", 0x12),
    P_COUNT("restoreFailureCount", 0x14),
    P_COUNT("eraseFailureCount", 0x16),
    P_DURATION("lastArmDuration", 0x18),
    P_DURATION("lastFactoryDefaultDuration", 0x1A),
    P_DURATION("lastFirmwareOperationsDuration", 0x1C),
    P_DURATION("lastOperationalUnitOperationsDuration", 0x1E),
    P_COUNT("armSuccessCount", 0x20),
    P_COUNT("factoryDefaultSuccessCount", 0x22),
    P_COUNT("firmwareOperationsSuccessCount", 0x24),
    P_COUNT("operationalUnitOperationsSuccessCount", 0x26),
    P_COUNT("armFailureCount", 0x28),
    P_COUNT("factoryDefaultFailureCount", 0x2A),
    P_COUNT("firmwareOperationsFailureCount", 0x2C),
    P_COUNT("operationalUnitOperationsFailureCount", 0x2E),
    P_BOOL("csaveFailureInjected", BIT(0x60, 0)),
    P_BOOL("restoreFailureInjected", BIT(0x60, 1)),
    P_BOOL("eraseFailureInjected", BIT(0x60, 2)),
    P_BOOL("armFailureInjected", BIT(0x60, 3)),
    P_BOOL("controllerFailureInjected", BIT(0x60, 4)),
    P_BOOL("nvmLifetimeWarningInjected", BIT(0x60, 5)),
    P_BOOL("nvmLifetimeErrorInjected", BIT(0x60, 6)),
    P_BOOL("badBlocksInjected", BIT(0x60, 7)),
    P_BOOL("permanentHardwareFailureInjected", BIT(0x61, 0)),
    P_BOOL("factoryDefaultFailureInjected", BIT(0x61, 1)),
    P_BOOL("setEventNotioficationFailureInjected", BIT(0x61, 2)),
    P_BOOL("setESPolicyFailureInjected", BIT(0x61, 3)),
    P_BOOL("firmwareOpsFailureInjected", BIT(0x61, 4)),
    P_BOOL("operationalUnitOpsFailureInjected", BIT(0x61, 5)),
    P_BOOL("fwCommitFailureInjected", BIT(0x65, 0)),
    P_BOOL("fwChecksumFailureInjected", BIT(0x65, 1)),
    P_BOOL("invalidFirmwareInjected", BIT(0x65, 2)),
};

/* Comes from page 2 like the table above, but is kept apart because a page_props row names a
   single target object and these flags belong to the energy source. */
static const nvdimm_prop_t page2_es_props[] = {
    P_BOOL("esFailureInjected", BIT(0x64, 0)),
    P_BOOL("esAssessmentFailureInjected", BIT(0x64, 1)),
    P_BOOL("esLifetimeWarningInjected", BIT(0x64, 2)),
    P_BOOL("esLifetimeErrorInjected", BIT(0x64, 3)),
    P_BOOL("esTempWarningInjected", BIT(0x64, 4)),
    P_BOOL("esTempErrorInjected", BIT(0x64, 5)),
};

/* One byte holds both slots: 0x21 at 0x42 means slot 1 is selected and slot 2 is running. */
static const nvdimm_prop_t page3_props[] = {
    P_INT("selectedFirmwareSlot", FIELD(0x42, 0x0F, 0)),
    P_INT("runningFirmwareSlot", FIELD(0x42, 0xF0, -4)),
};

/* PowerGem EEPROM contents, by EEPROM address. */
static const nvdimm_prop_t agiga_ee_legacy_pgem_props[] = {
    P_STRING("pgemCapPartNumber", 16, 0x4C),
    P_STRING("pgemSerialNumber", 8, 0x5C),
    P_STRING("pgemManufDate", 4, 0x66),
    P_ENUM("pgemType", agiga_pgem_type_enum, "Unknown Type 0x%x", FIELD(0x7C, 0x03, 0)),
    P_STRING("pgemPartNumber", 11, 0xF2),
};

/* Arguments are length, then address: the model number fills 0x00 to 0x0F. The layout differs from
   the legacy one, where the capacitor part number sits at 0x4C instead of 0x20, so decoding with
   the wrong table yields text from unrelated bytes. Unprintable bytes show as '?', and the length
   stays fixed. */
static const nvdimm_prop_t agiga_ee_univ_pgem_props[] = {
    P_STRING("pgemModelNumber", 16, 0x00),
    P_STRING("pgemCapPartNumber", 16, 0x20),
    P_STRING("pgemSerialNumber", 8, 0x30),
    P_STRING("pgemPCBVersion", 2, 0x40),
    P_STRING("pgemManufDate", 4, 0x42),
};

#define CTLR "controllerProperties"
#define ES "energySourceProperties"
/* The table argument has to be the array itself, not a pointer to it, because N_OF takes its
   element count. */
#define ROW(key, manu, page, sel, table) {(key), (manu), (page), (sel), (table), N_OF(table), NULL}
/* One row per AgigA manufacturer code. */
#define AGIGA_ROWS(key, page, sel, table)                                                                      \
    ROW(key, 0x2c80, page, sel, table), ROW(key, 0x3400, page, sel, table), ROW(key, 0x3480, page, sel, table), \
        ROW(key, 0xc180, page, sel, table), ROW(key, 0xce01, page, sel, table)

/* A manufacturer of 0 marks the standard rows. For pages 0 and 1 the standard row stands before
   the AgigA rows that reuse its keys; keep that order, so that a walk from the top merges the
   vendor values last. Page 10 appears twice per AgigA code, and only the EEPROM selector tells the
   two layouts apart. */
const jesd245_page_props_t page_props[] = {
    ROW(CTLR, 0, 0, EEPROM_NONE, page0_props),
    AGIGA_ROWS(CTLR, 0, EEPROM_NONE, agiga_page0_props),
    ROW(ES, 0, 1, EEPROM_NONE, page1_props),
    AGIGA_ROWS(ES, 1, EEPROM_NONE, agiga_page1_props),
    ROW(CTLR, 0, 2, EEPROM_NONE, page2_ctlr_props),
    ROW(ES, 0, 2, EEPROM_NONE, page2_es_props),
    ROW(CTLR, 0, 3, EEPROM_NONE, page3_props),
    AGIGA_ROWS(ES, 10, EEPROM_PGEM_LEGACY, agiga_ee_legacy_pgem_props),
    AGIGA_ROWS(ES, 10, EEPROM_PGEM_UNIV, agiga_ee_univ_pgem_props),
};
/* Computed here because the element count is known only where the array is defined with its
   initializer. */
const size_t n_page_props = N_OF(page_props);
