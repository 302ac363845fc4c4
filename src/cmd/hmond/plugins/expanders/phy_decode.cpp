// Decoding SMP responses into phy members, and the code tables. Every
// reader takes the frame with its length and checks the length before the
// first byte it reads. SAS addresses become texts through the daemon's
// sas_address_json().

#include "phy_decode.h"

#include <hmond.h>

namespace {

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters. Like be32() and be64() it checks nothing: the caller must know that the bytes lie
// inside the frame.
uint16_t be16(const uint8_t *p)
{
    // Bytes 01 23 give 0x0123, which is 291.
    return (uint16_t)(p[0] << 8 | p[1]);
}

uint32_t be32(const uint8_t *p)
{
    // Each byte is widened before its shift. Left as a promoted int, a first byte of 0x80 or more
    // would be shifted into the sign bit.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint64_t be64(const uint8_t *p)
{
    // The high half must be 64 bits wide before the shift, because shifting a 32-bit value by 32
    // is undefined.
    return (uint64_t)be32(p) << 32 | be32(p + 4);
}

const char *reason_text(uint8_t reason)
{
    // The code is the index, so the order of the entries matters. Entry 0 is a null pointer, which
    // sends reason 0 to "Unknown".
    static const char *const texts[] = {nullptr, "Power on", "Hard reset", "Link reset", "Loss of dword sync",
                                        "MUX received in logical link 1/0", "I_T nexus loss timer expired",
                                        "Break timer expired", "PHY test stopped", "Expander reduced functionality"};
    // The bound is tested before the entry is read. A reason from a 4-bit field can be as high as
    // 15, while the table ends at 9.
    return reason < sizeof(texts) / sizeof(texts[0]) && texts[reason] != nullptr ? texts[reason] : "Unknown";
}

// A boolean of one bit.
json_t *bit(uint8_t byte, int n)
{
    // Bit 0 is the least significant: for byte 0x0a, bits 3 and 1 are true and bits 2 and 0 are
    // false.
    return json_boolean((byte >> n) & 1);
}

} // namespace

json_t *smp_attached_reason_json(uint8_t reason)
{
    return json_string(reason_text(reason));
}

json_t *smp_attached_device_type_json(uint8_t type)
{
    static const char *const texts[] = {"None", "SAS/SATA", "Expander", "Expander (old)"};
    // smp_phy_json() passes a 3-bit field, so 4 to 7 can arrive here and must not index the table.
    return json_string(type < 4 ? texts[type] : "Unknown");
}

json_t *smp_link_rate_json(uint8_t rate)
{
    // The "Unknown" at index 7 holds a place: without it code 8 would no longer land on "1.5GBps"
    // and the faster rates would shift too.
    static const char *const texts[] = {"Unchanged",        "Disabled", "Reset problem", "Spinup hold",
                                        "Port selector",    "Rate reset", "Rate unsupported", "Unknown",
                                        "1.5GBps",          "3GBps",    "6GBps",         "12GBps"};
    return json_string(rate < 12 ? texts[rate] : "Unknown");
}

const char *smp_result_str(uint8_t result)
{
    // The codes have gaps, 7 to 15 and 27 to 31, which fall to the default along with everything
    // from 42 up. The result is a string literal, so nobody frees it.
    switch (result) {
    case 0: return "Function accepted";
    case 1: return "Unknown function";
    case 2: return "Function failed";
    case 3: return "Invalid request frame length";
    case 4: return "Invalid expander change count";
    case 5: return "Busy";
    case 6: return "Incomplete descriptor list";
    case 16: return "PHY does not exist";
    case 17: return "Index does not exist";
    case 18: return "PHY does not support SATA";
    case 19: return "Unknown PHY operation";
    case 20: return "Unknown PHY test function";
    case 21: return "PHY test in progress";
    case 22: return "PHY vacant";
    case 23: return "Unknown PHY event source";
    case 24: return "Unknown descriptor type";
    case 25: return "Unknown PHY filter";
    case 26: return "Affiliation violation";
    case 32: return "Zone violation";
    case 33: return "No management access rights";
    case 34: return "Unknown enable/disable zoning value";
    case 35: return "Zone lock violation";
    case 36: return "Not activated";
    case 37: return "Zone group out of range";
    case 38: return "No physical presence";
    case 39: return "Saving not supported";
    case 40: return "Source zone group does not exist";
    case 41: return "Disabled password not supported";
    default: return "Unknown";
    }
}

const char *smp_event_source_str(uint8_t source)
{
    // Sources are sparse, and a number without a case still gets a text, so an event from an
    // unlisted source is reported rather than dropped. The four "Peak" sources, 43 to 46, must
    // stay in step with the range test in phy_events_decode().
    switch (source) {
    case 0: return "No event";
    case 1: return "Invalid DWORD count";
    case 2: return "Running disparity error count";
    case 3: return "Loss of DWORD sync count";
    case 4: return "PHY reset problem count";
    case 5: return "Elasticity buffer overflow count";
    case 6: return "Received ERROR count";
    case 32: return "Received address frame error count";
    case 33: return "Transmitted abandon-class OPEN_REJECT count";
    case 34: return "Received abandon-class OPEN_REJECT count";
    case 35: return "Transmitted retry-class OPEN_REJECT count";
    case 36: return "Received retry-class OPEN_REJECT count";
    case 37: return "Received AIP (WAITING ON PARTIAL) count";
    case 38: return "Received AIP (WAITING ON CONNECTION) count";
    case 39: return "Transmitted BREAK count";
    case 40: return "Received BREAK count";
    case 41: return "BREAK timeout count";
    case 42: return "Connection count";
    case 43: return "Peak transmitted pathway blocked count";
    case 44: return "Peak transmitted arbitration wait time";
    case 45: return "Peak arbitration time";
    case 46: return "Peak connection time";
    case 64: return "Transmitted SSP frame count";
    case 65: return "Received SSP frame count";
    case 66: return "Transmitted SSP frame error count";
    case 67: return "Received SSP frame error count";
    case 68: return "Transmitted CREDIT_BLOCKED count";
    case 69: return "Received CREDIT_BLOCKED count";
    case 80: return "Transmitted SATA frame count";
    case 81: return "Received SATA frame count";
    case 82: return "SATA flow control buffer overflow count";
    case 96: return "Transmitted SMP frame count";
    case 97: return "Received SMP frame count";
    case 99: return "Received SMP frame error count";
    default: return "Unknown";
    }
}

json_t *smp_phy_json(const uint8_t *r, size_t len)
{
    // The last byte read below is number 94, hence the minimum of 95. A new field beyond it needs
    // a larger DISCOVER_RESPONSE_MIN.
    if (r == nullptr || len < DISCOVER_RESPONSE_MIN)
        return nullptr;
    // The type is in bits 4 to 6 and the mask drops bit 7. Byte 12 of 0x12 gives type 1,
    // "SAS/SATA", and its low half gives attached reason 2, "Hard reset".
    uint8_t type = (r[12] >> 4) & 7;
    bool attached = type != 0;
    // The value is already built when this is called, so with nothing attached its reference is
    // released here before a JSON null takes its place; otherwise it would leak.
    auto or_null = [attached](json_t *v) { return attached ? v : (json_decref(v), json_null()); };
    // Keys and values must follow the format string exactly; the two closing "s:n" take a key and
    // no value. "s:o" hands the reference over to the object, and a NULL value makes the whole
    // pack fail, so a phy is never returned with a member missing. Several bytes carry two fields:
    // 0x4b in byte 94 is reason 4, "Loss of dword sync", and negotiated rate 11, "12GBps".
    return json_pack("{s:i, s:o, s:i, s:o, s:o, s:o, s:o, s:o, s:o, s:o, s:o, s:o, s:o, s:o,"
                     " s:o, s:o, s:o, s:o, s:o, s:o, s:o, s:o, s:n, s:n}",
                     "changeCount", (int)be16(r + 4), "address", sas_address_json(be64(r + 16)), "identifier", (int)r[9],
                     "reason", smp_attached_reason_json(r[94] >> 4),
                     "minimumPhysicalLinkRate", smp_link_rate_json(r[40] & 0xf),
                     "maximumPhysicalLinkRate", smp_link_rate_json(r[41] & 0xf),
                     "programmedMinimumPhysicalLinkRate", smp_link_rate_json(r[40] >> 4),
                     "programmedMaximumPhysicalLinkRate", smp_link_rate_json(r[41] >> 4),
                     "attachedAddress", or_null(sas_address_json(be64(r + 24))),
                     "attachedIdentifier", or_null(json_integer(r[32])),
                     "attachedReason", or_null(smp_attached_reason_json(r[12] & 0xf)),
                     "attachedDeviceType", smp_attached_device_type_json(type),
                     "negotiatedLogicalLinkRate", or_null(smp_link_rate_json(r[13] & 0xf)),
                     "negotiatedPhysicalLinkRate", or_null(smp_link_rate_json(r[94] & 0xf)),
                     "attachedSSPInitiatorPort", bit(r[14], 3), "attachedSTPInitiatorPort", bit(r[14], 2),
                     "attachedSMPInitiatorPort", bit(r[14], 1), "attachedSATAHost", bit(r[14], 0),
                     "attachedSSPTargetPort", bit(r[15], 3), "attachedSTPTargetPort", bit(r[15], 2),
                     "attachedSMPTargetPort", bit(r[15], 1), "attachedSATADevice", bit(r[15], 0),
                     "events", "errorCounters");
}

json_t *phy_error_counters_json(const uint8_t *r, size_t len)
{
    // The last counter starts at byte 24 and takes four bytes, hence the minimum of 28.
    if (r == nullptr || len < ERROR_LOG_RESPONSE_MIN)
        return nullptr;
    // "I" reads a json_int_t from the variable arguments, so each 32-bit counter has to be cast.
    // The wider type also keeps counters above 2147483647 positive.
    return json_pack("{s:I, s:I, s:I, s:I}", "invalidDWordCount", (json_int_t)be32(r + 12),
                     "runningDisparityErrorCount", (json_int_t)be32(r + 16), "lossOfDWordSyncCount",
                     (json_int_t)be32(r + 20), "phyResetProblemCount", (json_int_t)be32(r + 24));
}

json_t *phy_events_decode(const uint8_t *r, size_t len, const char **why)
{
    // The array is made before the frame is looked at, so a short or absent frame gives an empty
    // array. NULL is left to mean an allocation failure, and *why is set only then.
    json_t *events = json_array();
    if (events == nullptr) {
        *why = "Failed to allocate PHY events array";
        return nullptr;
    }
    // Byte 15 is the descriptor count, and it may be read only once the frame is known to hold 16
    // bytes.
    size_t count = r != nullptr && len >= PHY_EVENT_RESPONSE_MIN ? r[15] : 0;
    // Descriptor i ends at 16 + 12 * (i + 1). In a frame of 46 bytes the second ends at 40 and is
    // read; the third would end at 52, so the loop stops whatever the count claims.
    for (size_t i = 0; i < count && 16 + 12 * (i + 1) <= len; i++) {
        const uint8_t *d = r + 16 + 12 * i;
        uint8_t source = d[3];
        // Only these sources report their threshold. For the others the member is null even when
        // the frame has a number there.
        bool peak = source >= 43 && source <= 46;
        json_t *ev = json_pack("{s:s, s:o, s:I}", "name", smp_event_source_str(source), "peakDetectorThreshold",
                               peak ? json_integer((json_int_t)be32(d + 8)) : json_null(), "value",
                               (json_int_t)be32(d + 4));
        // Appending a NULL value fails as well, so this one test covers both a failed pack and a
        // failed append. Releasing the array also releases the events already in it.
        if (json_array_append_new(events, ev) != 0) {
            *why = "Failed to create PHY events array";
            json_decref(events);
            return nullptr;
        }
    }
    return events;
}
