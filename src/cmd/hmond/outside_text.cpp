// Texts from outside the daemon, as JSON strings: what a device, a firmware
// table or a machine file reports. Such bytes need not be UTF-8 (an
// unprogrammed EEPROM field reads 0xFF, a fixed-width field may cut a
// character in two), while a JSON string must be, and the JSON library
// refuses to make one from other bytes. Every such text goes through the
// conversion here, which cannot refuse: valid UTF-8 passes unchanged but
// for the backslash, which becomes two ("\\"), and each byte outside a
// valid sequence becomes the four characters "\xhh". So the conversion is
// one-to-one: the same bytes always give the same text, and different
// bytes never do (a name of the byte 0xFF reads "\xff", one of the four
// characters \xff reads "\\xff"). A text a device left out (NULL) stays
// left out: no value, and so no member. The daemon's own messages, which
// may quote such texts, escape only the bytes outside UTF-8 and so read as
// they were written.

#include "hmond.h"
#include "outside_text.h"

#include <daemon_support.h>

#include <cstring>
#include <new>
#include <string>

namespace {

// Whether the n bytes of text are valid UTF-8 (without a backslash when
// backslash is set): the text as it stands.
bool passes_unchanged(const char *text, size_t n, bool backslash)
{
    size_t i = 0;
    while (i < n) {
        size_t len = daemon_support::utf8_sequence_length(text + i, n - i);
        if (len == 0 || (backslash && text[i] == '\\'))
            return false;
        i += len;
    }
    return true;
}

// The n bytes of text with every byte outside a valid sequence escaped, and
// the backslash too when keys are made of it.
std::string escaped(const char *text, size_t n, bool backslash)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n + 16);
    for (size_t i = 0; i < n;) {
        size_t len = daemon_support::utf8_sequence_length(text + i, n - i);
        if (len == 0) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
            i++;
        } else if (backslash && text[i] == '\\') {
            out += "\\\\";
            i++;
        } else {
            out.append(text + i, len);
            i += len;
        }
    }
    return out;
}

// The JSON string of the n bytes of text, escaped as above; NULL when memory ran out.
json_t *converted(const char *text, size_t n, bool backslash)
{
    if (passes_unchanged(text, n, backslash))
        return json_stringn(text, n);
    try {
        std::string out = escaped(text, n, backslash);
        return json_stringn(out.data(), out.size());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

} // namespace

extern "C" {

json_t *json_textn(const char *text, size_t len)
{
    if (text == nullptr)
        return nullptr;
    return converted(text, strnlen(text, len), true);
}

json_t *json_text(const char *text)
{
    return text != nullptr ? json_textn(text, strlen(text)) : nullptr;
}

int json_object_set_text(json_t *object, const char *key, const char *text)
{
    if (text == nullptr)
        return json_is_object(object) ? 0 : -1;
    return json_object_set_new(object, key, json_text(text));
}

int json_object_set_text_key_new(json_t *object, const char *key, json_t *value)
{
    json_t *name = json_text(key);
    int rc = name != nullptr ? json_object_set_new(object, json_string_value(name), value) : -1;
    if (name == nullptr)
        json_decref(value);
    json_decref(name);
    return rc;
}

} // extern "C"

json_t *json_message(const char *text)
{
    return text != nullptr ? converted(text, strlen(text), false) : nullptr;
}
