// Safe forms of request texts for the log: no trace or line ever shows an
// authority, and parser messages are cut before the input they quote.
//
// A decoded request has every member named "authority" masked, at any
// depth (a request may be an array of objects, or nest them). In text that
// did not parse, every string token is decoded as JSON would decode it, so
// a key written with escapes ("\u0061uthority") is found too; tokens are
// tried at every quote, because in broken text the closing quote of one
// string can open the next.

#include "xecd_internal.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

const char mask[] = XECD_HIDDEN_TEXT;
const char key[] = "authority";
const size_t key_len = sizeof(key) - 1;

// A copy of value's objects and arrays that shares its other values, which
// are never changed in place: cheap for a request with large texts.
json_t *structural_copy(json_t *value)
{
    if (json_is_object(value)) {
        json_t *copy = json_object();
        const char *name;
        json_t *member;
        json_object_foreach(value, name, member) json_object_set_new(copy, name, structural_copy(member));
        return copy;
    }
    if (json_is_array(value)) {
        json_t *copy = json_array();
        size_t i;
        json_t *element;
        json_array_foreach(value, i, element) json_array_append_new(copy, structural_copy(element));
        return copy;
    }
    return json_incref(value);
}

// Masks every "authority" member of value and of everything it holds.
void mask_authorities(json_t *value)
{
    if (json_is_object(value)) {
        const char *name;
        json_t *member;
        json_object_foreach(value, name, member) {
            if (strcmp(name, key) == 0)
                json_object_set_new(value, name, json_string(mask));
            else
                mask_authorities(member);
        }
    } else if (json_is_array(value)) {
        size_t i;
        json_t *element;
        json_array_foreach(value, i, element) mask_authorities(element);
    }
}

// Masks the entries of an argument array at the positions set in hidden.
void mask_argv(json_t *argv, uint32_t hidden)
{
    size_t i;
    json_t *arg;
    json_array_foreach(argv, i, arg) {
        if (xecd_argument_hidden(hidden, i))
            json_array_set_new(argv, i, json_string(mask));
    }
}

// The character that a \u escape at s[p] stands for, or -1. Other
// escapes stand for no letter, so they never spell the key.
long unicode_escape(const std::string &s, size_t p)
{
    if (p + 6 > s.size() || s[p + 1] != 'u')
        return -1;
    char hex[5] = {s[p + 2], s[p + 3], s[p + 4], s[p + 5], '\0'};
    for (int i = 0; i < 4; i++)
        if (!isxdigit((unsigned char)hex[i]))
            return -1;
    return strtol(hex, nullptr, 16);
}

// When the string token that opens at s[at] ('"') decodes to "authority",
// the index just past its closing quote; else npos.
size_t authority_key_end(const std::string &s, size_t at)
{
    size_t matched = 0;
    for (size_t p = at + 1; p < s.size();) {
        if (s[p] == '"')
            return matched == key_len ? p + 1 : std::string::npos;
        bool escaped = s[p] == '\\';
        long c = escaped ? unicode_escape(s, p) : (unsigned char)s[p];
        if (matched == key_len || c != (unsigned char)key[matched])
            return std::string::npos;
        matched++;
        p += escaped ? 6 : 1;
    }
    return std::string::npos;
}

} // namespace

json_t *masked_request(json_t *request, uint32_t hidden_argv)
{
    json_t *copy = structural_copy(request);
    mask_authorities(copy);
    if (hidden_argv != 0)
        mask_argv(json_object_get(json_object_get(copy, "args"), "argv"), hidden_argv);
    return copy;
}

json_t *masked_args(json_t *args, uint32_t hidden_argv)
{
    json_t *copy = structural_copy(args);
    mask_authorities(copy);
    mask_argv(json_object_get(copy, "argv"), hidden_argv);
    return copy;
}

std::string masked_text(const char *text, size_t size)
{
    std::string s(text, size);
    for (size_t at = s.find('"'); at != std::string::npos; at = s.find('"', at + 1)) {
        size_t p = authority_key_end(s, at);
        if (p == std::string::npos)
            continue;
        while (p < s.size() && isspace((unsigned char)s[p]))
            p++;
        if (p >= s.size() || s[p] != ':')
            continue;
        p++;
        while (p < s.size() && isspace((unsigned char)s[p]))
            p++;
        // The value runs to its closing quote (a string) or to the next
        // separator (anything else); either way it becomes the mask.
        size_t end = p;
        if (end < s.size() && s[end] == '"') {
            end++;
            while (end < s.size() && s[end] != '"')
                end += s[end] == '\\' ? 2 : 1;
            end = end < s.size() ? end + 1 : s.size();
        } else {
            while (end < s.size() && s[end] != ',' && s[end] != '}' && s[end] != ']')
                end++;
        }
        s.replace(p, end - p, std::string("\"") + mask + "\"");
    }
    return s;
}

std::string parser_message(const char *text)
{
    std::string s(text != nullptr ? text : "");
    size_t near = s.find(" near '");
    if (near != std::string::npos)
        s.erase(near);
    return s;
}
