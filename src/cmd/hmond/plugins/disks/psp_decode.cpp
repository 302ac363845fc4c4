// Decoding the SAS protocol-specific port log page. The walk keeps three
// limits: the end of the page (4 + its page length, never past the bytes
// given), the end of each parameter for the phys it begins, and the end of
// each phy descriptor for its events. A parameter's 8-byte header, a phy's
// 52 fixed bytes and each 12-byte event are read only when they lie wholly
// inside their limits.

#include "disk_decode.h"

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>

namespace {

// Turns the raw bytes of a log page into a JSON array, one object per parameter, with nested phys
// and events. psp_log_json() walks the parameters, psp_log_parameter_json() the phys in each, and
// phy_descriptor_json() the events through add_events(). Each level hands down a pointer with the
// end it must respect, and hands back a new JSON reference that its caller attaches or releases.
// Messages go through the caller's reporter. Running out of memory discards the result, while
// malformed data keeps what was decoded before it.
uint16_t be16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The high word is widened before the shift; shifted as 32 bits it would be lost.
uint64_t be64(const uint8_t *p)
{
    return (uint64_t)be32(p) << 32 | be32(p + 4);
}

json_t *bit(uint8_t byte, int n)
{
    return json_boolean((byte >> n) & 1);
}

// Null means the code has no text here, and phy_event_json() then builds one from the number.
const char *event_source_text(uint8_t source)
{
    switch (source) {
    case 1: return "Invalid word count";
    case 2: return "Running disparity error count";
    case 3: return "Loss of dword synchronization count";
    case 4: return "Phy reset problem count";
    case 5: return "Elasticity buffer overflow count";
    case 6: return "Received ERROR count";
    case 32: return "Received address frame error count";
    case 33: return "Transmitted abandon-class OPEN_REJECT count";
    case 34: return "Received abandon-class OPEN_REJECT count";
    case 35: return "Transmitted retry-class OPEN_REJECT count";
    case 36: return "Received retry-class OPEN_REJECT count";
    case 37: return "Received AIP (WATING ON PARTIAL) count";
    case 38: return "Received AIP (WAITING ON CONNECTION) count";
    case 39: return "Transmitted BREAK count";
    case 40: return "Received BREAK count";
    case 41: return "Break timeout count";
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
    default: return nullptr;
    }
}

// The events of a phy whose event descriptors have the expected length, up to limit.
int add_events(json_t *events, const uint8_t *phy, const uint8_t *limit)
{
    const uint8_t *ev = phy + PHY_DESCRIPTOR_FIXED_SIZE;
    // Both the stated count and the space left bound the loop. With a length byte of 100 the
    // descriptor is 104 bytes, leaving 52 after the fixed part: four 12-byte events fit, even if
    // byte 51 says six.
    for (int i = 0; i < phy[51] && limit - ev >= PHY_EVENT_DESCRIPTOR_SIZE; i++, ev += PHY_EVENT_DESCRIPTOR_SIZE) {
        json_t *e = phy_event_json(ev);
        // A null event, as returned for source 0, is passed over and the walk goes on with the
        // next one.
        if (e != nullptr && json_array_append_new(events, e) != 0)
            return -1;
    }
    return 0;
}

} // namespace

// Text beyond 1023 characters is cut by vsnprintf(), which still terminates it. A null reporter or
// a null error callback drops the message.
void disk_report(const disk_reporter_t *r, info_level_t level, int code, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (r != nullptr && r->error != nullptr)
        r->error(r->ctx, level, code, text);
}

void disk_debug(const disk_reporter_t *r, const char *format, ...)
{
    // Tested before formatting, so debug calls cost little when no callback is set.
    if (r == nullptr || r->debug == nullptr)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    r->debug(r->ctx, text);
}

// The type comes from a three-bit field, so 4 to 7 can occur and must not index the table.
json_t *sas_attached_device_type_json(uint8_t type)
{
    static const char *const texts[] = {"None", "SAS/SATA", "Expander", "Expander (old)"};
    return json_string(type < 4 ? texts[type] : "Unknown");
}

// The caller passes a four-bit value while the table has ten texts, so 10 to 15 fall back to
// "Unknown", the same text as reason 0.
json_t *sas_reason_json(uint8_t reason)
{
    static const char *const texts[] = {"Unknown",
                                        "Power on",
                                        "Hard reset",
                                        "Link reset",
                                        "Loss of dword sync",
                                        "MUX received in logical link 1/0",
                                        "I_T nexus loss timer expired",
                                        "Break timer expired",
                                        "PHY test stopped",
                                        "Expander reduced functionality"};
    return json_string(reason < sizeof(texts) / sizeof(texts[0]) ? texts[reason] : "Unknown");
}

// Codes 8 to 11 map to indexes 0 to 3, so 10 gives "6GBps"; the lower bound keeps the subtraction
// from going negative.
json_t *sas_link_rate_json(uint8_t rate)
{
    static const char *const texts[] = {"1.5GBps", "3GBps", "6GBps", "12GBps"};
    return json_string(rate >= 8 && rate <= 11 ? texts[rate - 8] : "Unknown");
}

// Reads the 12 bytes at ev, which the caller must have checked. Source 0 yields null rather than
// an object.
json_t *phy_event_json(const uint8_t *ev)
{
    uint8_t source = ev[3];
    if (source == 0)
        return nullptr;
    const char *known = event_source_text(source);
    char unknown[32];
    // The longest result, "Unknown event 0xff", fits the 32 bytes. json_pack() copies the string,
    // so the local array may go out of scope.
    if (known == nullptr)
        snprintf(unknown, sizeof(unknown), "Unknown event 0x%x", source);
    // Only the four peak sources, 43 to 46, report the second word as a threshold; for the others
    // the key is present with null.
    bool peak = source >= 43 && source <= 46;
    return json_pack("{s:s, s:I, s:o}", "name", known != nullptr ? known : unknown, "value", (json_int_t)be32(ev + 4),
                     "peakDetectorThreshold", peak ? json_integer((json_int_t)be32(ev + 8)) : json_null());
}

// The caller guarantees the 52 fixed bytes at d; only the events need a further limit. The result
// is a new reference, or null when memory ran out.
json_t *phy_descriptor_json(const uint8_t *d, const uint8_t *end, const disk_reporter_t *r)
{
    bool attached = ((d[4] >> 4) & 7) != 0;
    // The value is already built when this runs, so with nothing attached its reference must be
    // dropped before null takes its place.
    auto or_null = [attached](json_t *v) { return attached ? v : (json_decref(v), json_null()); };
    // Several bytes hold two fields. A byte 4 of 0x13 is type 1, "SAS/SATA", with attached reason
    // 3, "Link reset"; a byte 5 of 0x2a is reason 2, "Hard reset", with rate 10, "6GBps".
    json_t *phy = json_pack(
        "{s:o, s:o, s:o, s:o, s:o, s:o, s:o, s:o, s:o, s:o, s:o, s:i, s:o, s:o, s:{s:I, s:I, s:I, s:I}, s:[]}",
        "attachedDeviceType", sas_attached_device_type_json((d[4] >> 4) & 7), "attachedReason",
        or_null(sas_reason_json(d[4] & 0xf)), "reason", sas_reason_json(d[5] >> 4), "negotiatedPhysicalLinkRate",
        or_null(sas_link_rate_json(d[5] & 0xf)), "attachedSSPInitiatorPort", bit(d[6], 3),
        "attachedSTPInitiatorPort", bit(d[6], 2), "attachedSMPInitiatorPort", bit(d[6], 1), "attachedSSPTargetPort",
        bit(d[7], 3), "attachedSTPTargetPort", bit(d[7], 2), "attachedSMPTargetPort", bit(d[7], 1), "address",
        sas_address_json(be64(d + 8)), "identifier", (int)d[1], "attachedAddress",
        or_null(sas_address_json(be64(d + 16))), "attachedIdentifier", or_null(json_integer(d[24])), "errorCounters",
        "invalidDWordCount", (json_int_t)be32(d + 32), "runningDisparityErrorCount", (json_int_t)be32(d + 36),
        "lossOfDWordSyncCount", (json_int_t)be32(d + 40), "phyResetProblemCount", (json_int_t)be32(d + 44), "events");
    if (phy == nullptr) {
        disk_report(r, INFO_ERROR, ENOMEM, "Failed to create PHY");
        return nullptr;
    }
    // Events of another size cannot be stepped through with a fixed stride, so the phy is returned
    // with an empty events array.
    if (d[50] != PHY_EVENT_DESCRIPTOR_SIZE) {
        disk_report(r, INFO_WARN, EIO, "Omitting phy events due to size mismatch (%d) != %d)", d[50],
                    PHY_EVENT_DESCRIPTOR_SIZE);
        return phy;
    }
    // The length byte does not count the four bytes up to and including itself, and it may claim
    // more than the page holds, so the nearer end wins.
    const uint8_t *limit = std::min(end, d + 4 + d[3]);
    if (add_events(json_object_get(phy, "events"), d, limit) != 0) {
        disk_report(r, INFO_ERROR, ENOMEM, "Failed to create PHY");
        json_decref(phy);
        return nullptr;
    }
    return phy;
}

// Needs the 8 header bytes at p to be readable. Null means memory ran out; a phy out of range ends
// the walk but returns the parameter with the phys found so far.
json_t *psp_log_parameter_json(const uint8_t *p, const uint8_t *end, const disk_reporter_t *r)
{
    json_t *param = json_pack("{s:i, s:i, s:i, s:[]}", "generationCode", (int)p[6], "RTP", (int)be16(p), "nPhys",
                              (int)p[7], "phys");
    if (param == nullptr) {
        disk_report(r, INFO_ERROR, ENOMEM, "Failed to create log paramater");
        return nullptr;
    }
    json_t *phys = json_object_get(param, "phys");
    const uint8_t *param_end = p + 4 + p[3];
    const uint8_t *d = p + PSP_PARAMETER_HEADER_SIZE;
    for (int i = 0; i < p[7]; i++) {
        // Suppose p[3] is 56 and p[7] is 2: the parameter ends at p + 60. A first phy with length
        // byte 48 takes bytes 8 to 59, so the second would begin right at the end and is reported
        // as out of range.
        if (d >= param_end || end - d < PHY_DESCRIPTOR_FIXED_SIZE) {
            disk_report(r, INFO_ERROR, EIO, "PHY %d is out of range", i);
            return param;
        }
        json_t *phy = phy_descriptor_json(d, end, r);
        if (phy == nullptr) {
            json_decref(param);
            return nullptr;
        }
        if (json_array_append_new(phys, phy) != 0) {
            disk_report(r, INFO_ERROR, ENOMEM, "Failed to add PHY to array");
            json_decref(param);
            return nullptr;
        }
        d += 4 + d[3];
    }
    return param;
}

json_t *psp_log_json(const uint8_t *page, size_t len, int target_ports, const disk_reporter_t *r)
{
    json_t *params = json_array();
    if (params == nullptr) {
        disk_report(r, INFO_ERROR, ENOMEM, "Failed to allocate PSP array");
        return nullptr;
    }
    // A missing or too short page gives an empty array, so null keeps the single meaning of an
    // allocation failure.
    if (page == nullptr || len < LOG_PAGE_HEADER_SIZE)
        return params;
    // The stated length can exceed the bytes given, or fall short of them; the smaller of the two
    // sets the end.
    const uint8_t *end = page + std::min(len, (size_t)LOG_PAGE_HEADER_SIZE + be16(page + 2));
    const uint8_t *p = page + LOG_PAGE_HEADER_SIZE;
    // Parameters of length zero count as visited too. The step is at least 4 bytes, so the walk
    // always advances, and once p has passed the end the difference is negative and the loop
    // stops.
    for (int visited = 0; visited < target_ports && end - p >= PSP_PARAMETER_HEADER_SIZE; visited++) {
        const uint8_t *next = p + 4 + p[3];
        disk_debug(r, "log_parameter == %p\n", (const void *)p);
        disk_debug(r, "next log_parameter == %p\n", (const void *)next);
        if (p[3] != 0) {
            json_t *param = psp_log_parameter_json(p, end, r);
            if (param == nullptr) {
                json_decref(params);
                return nullptr;
            }
            if (json_array_append_new(params, param) != 0) {
                disk_report(r, INFO_ERROR, ENOMEM, "Failed to add log parameter to array");
                json_decref(params);
                return nullptr;
            }
        }
        p = next;
    }
    return params;
}
