// Names of sensor and indicator values: fixed tables indexed by value. A
// value the tables do not name is written as its hexadecimal form, so a new
// sensor type still shows as something a person can look up. Sensor states
// are bit sets whose meaning depends on the sensor type: reading sensors
// (temperature, voltage, ...) share the threshold bits, the discrete types
// have bits of their own.

#include "libtopo.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char *const sensor_types[] = {
    nullptr,      "TEMP",       "VOLTAGE", "CURRENT", "FAN",    "PHYSICAL", "PLATFORM", "PROCESSOR",
    "POWER_SUPPLY", "POWER_UNIT", "COOLING", "POWER",   "MEMORY", "BAY",      "BATTERY",  "PRESENCE",
};

const char *const units[] = {
    "UNSPECIFIED", "DEGREES_C", "DEGREES_F", "DEGREES_K", "VOLTS",   "AMPS",     "WATTS",
    "JOULES",      "COULOMBS",  "VA",        "NITS",      "LUMEN",   "LUX",      "CANDELA",
    "KPA",         "PSI",       "NEWTON",    "CFM",       "RPM",     "HZ",       "MICROSEC",
    "MILLISEC",    "SEC",       "MIN",       "HOUR",      "DAY",     "WEEK",     "PERCENT",
};

const char *const led_types[] = {"SERVICE", "LOCATE", "OK2RM", "PRESENT", "ACTIVITY", "POWER"};
const char *const led_states[] = {"OFF", "ON", "BLINK"};

// State bits, lowest first; a null entry has no name.
struct StateBits {
    const char *bits[8];
};

const StateBits threshold_bits = {{"LOWER_NON_CRITICAL", "LOWER_CRITICAL", "LOWER_NON_RECOVERABLE",
                                   "UPPER_NON_CRITICAL", "UPPER_CRITICAL", "UPPER_NON_RECOVERABLE"}};
const StateBits power_supply_bits = {
    {"PRESENT", "FAILURE", "PREDICTIVE_FAILURE", "INPUT_LOST", "INPUT_OUT_OF_RANGE"}};
const StateBits physical_bits = {{"INTRUSION"}};
const StateBits bay_bits = {{"PRESENT", "FAULT", "PREDICTIVE_FAILURE", "HOT_SPARE", "REBUILDING"}};
const StateBits battery_bits = {{"LOW", "FAILED", "PRESENT"}};
const StateBits presence_bits = {{"ABSENT", "PRESENT"}};
const StateBits no_bits = {{}};

const StateBits &bits_for(uint32_t sensor_type)
{
    switch (sensor_type) {
    case TOPO_SENSOR_TYPE_TEMP:
    case TOPO_SENSOR_TYPE_VOLTAGE:
    case TOPO_SENSOR_TYPE_CURRENT:
    case TOPO_SENSOR_TYPE_FAN:
    case TOPO_SENSOR_TYPE_COOLING:
    case TOPO_SENSOR_TYPE_POWER:
        return threshold_bits;
    case TOPO_SENSOR_TYPE_POWER_SUPPLY: return power_supply_bits;
    case TOPO_SENSOR_TYPE_PHYSICAL: return physical_bits;
    case TOPO_SENSOR_TYPE_BAY: return bay_bits;
    case TOPO_SENSOR_TYPE_BATTERY: return battery_bits;
    case TOPO_SENSOR_TYPE_PRESENCE: return presence_bits;
    default: return no_bits;
    }
}

void put(char *buf, size_t len, const std::string &text)
{
    if (buf == nullptr || len == 0)
        return;
    std::snprintf(buf, len, "%s", text.c_str());
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%02x", value);
    return text;
}

template <size_t N> void from_table(const char *const (&table)[N], uint32_t value, char *buf, size_t len)
{
    put(buf, len, value < N && table[value] != nullptr ? table[value] : hex(value));
}

} // namespace

extern "C" {

void topo_sensor_type_name(uint32_t type, char *buf, size_t len)
{
    from_table(sensor_types, type, buf, len);
}

void topo_sensor_units_name(uint8_t u, char *buf, size_t len)
{
    from_table(units, u, buf, len);
}

void topo_led_type_name(uint8_t type, char *buf, size_t len)
{
    from_table(led_types, type, buf, len);
}

void topo_led_state_name(uint8_t state, char *buf, size_t len)
{
    from_table(led_states, state, buf, len);
}

void topo_sensor_state_name(uint32_t sensor_type, uint8_t state, char *buf, size_t len)
{
    if (state == 0) {
        put(buf, len, "OK");
        return;
    }
    const StateBits &names = bits_for(sensor_type);
    std::string text;
    for (unsigned bit = 0; bit < 8; bit++) {
        if ((state & (1u << bit)) == 0)
            continue;
        if (!text.empty())
            text += "|";
        text += names.bits[bit] != nullptr ? names.bits[bit] : hex(1u << bit);
    }
    put(buf, len, text);
}

} // extern "C"
