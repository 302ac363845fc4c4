// Safe forms of request texts for the log: no trace or line ever shows an
// authority or a hidden argument, whatever the request's shape, and parser
// messages are cut before the input they quote.
//
// A decoded request has every member named "authority" masked, at any
// depth (a request may be an array of objects, or nest them), and every
// "argv" array, at any depth, masked at the hidden positions of the
// description its first entry names. Text that did not parse names no
// description that can be trusted: every string of each "argv" member
// that a tolerant scan finds is masked (and anything else between its
// brackets but the punctuation), and when the scan finds none, every
// quoted string of the text. The value after every key that decodes to
// "authority" is masked as well. What is masked shows as one quoted mask.
// String tokens are decoded as JSON would decode them, so a key written
// with escapes ("\u0061uthority") is found too; keys are tried at every
// quote, because in broken text the closing quote of one string can open
// the next.

#include "xecd_internal.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

const char mask[] = XECD_HIDDEN_TEXT;
const char quoted_mask[] = "\"" XECD_HIDDEN_TEXT "\"";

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

// Masks every "authority" member of value and of everything it holds, and
// every "argv" array at the positions that hidden_of gives for it.
void mask_members(json_t *value, const hidden_positions_of &hidden_of)
{
    if (json_is_object(value)) {
        const char *name;
        json_t *member;
        json_object_foreach(value, name, member) {
            if (strcmp(name, "authority") == 0) {
                json_object_set_new(value, name, json_string(mask));
                continue;
            }
            if (strcmp(name, "argv") == 0 && json_is_array(member) && hidden_of)
                mask_argv(member, hidden_of(json_string_value(json_array_get(member, 0))));
            mask_members(member, hidden_of);
        }
    } else if (json_is_array(value)) {
        size_t i;
        json_t *element;
        json_array_foreach(value, i, element) mask_members(element, hidden_of);
    }
}

// The character that a \u escape at s[p] stands for, or -1. Other
// escapes stand for no letter, so they never spell a key.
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

// When the string token that opens at s[at] ('"') decodes to key, the
// index just past its closing quote; else npos.
size_t key_end(const std::string &s, size_t at, const char *key)
{
    size_t key_len = strlen(key), matched = 0;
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

// The end of the string token that opens at s[at]: past its closing quote,
// or the end of the text.
size_t string_end(const std::string &s, size_t at)
{
    size_t p = at + 1;
    while (p < s.size() && s[p] != '"')
        p += s[p] == '\\' ? 2 : 1;
    return std::min(p + 1, s.size());
}

size_t skip_blanks(const std::string &s, size_t p)
{
    while (p < s.size() && isspace((unsigned char)s[p]))
        p++;
    return p;
}

// The parts of a text to show as the mask: [begin, end) ranges.
typedef std::vector<std::pair<size_t, size_t>> spans;

// The value after each key "authority" and its colon: a string to its
// closing quote, anything else to the next separator.
void authority_values(const std::string &s, spans *out)
{
    for (size_t at = s.find('"'); at != std::string::npos; at = s.find('"', at + 1)) {
        size_t p = key_end(s, at, "authority");
        if (p == std::string::npos)
            continue;
        p = skip_blanks(s, p);
        if (p >= s.size() || s[p] != ':')
            continue;
        p = skip_blanks(s, p + 1);
        size_t end = p;
        if (end < s.size() && s[end] == '"')
            end = string_end(s, end);
        else
            while (end < s.size() && s[end] != ',' && s[end] != '}' && s[end] != ']')
                end++;
        out->push_back({p, end});
    }
}

// The strings of the array that opens at s[at], and whatever else stands
// between its brackets but punctuation and blanks, up to its closing
// bracket (or the end of the text).
void array_contents(const std::string &s, size_t at, spans *out)
{
    int depth = 0;
    for (size_t p = at; p < s.size();) {
        char c = s[p];
        if (c == '"') {
            size_t end = string_end(s, p);
            out->push_back({p, end});
            p = end;
        } else if (c == '[' || c == ']') {
            depth += c == '[' ? 1 : -1;
            p++;
            if (depth == 0)
                return;
        } else if (isspace((unsigned char)c) || strchr(",:{}", c) != nullptr) {
            p++;
        } else {
            size_t end = p;
            while (end < s.size() && !isspace((unsigned char)s[end]) && strchr(",:{}[]\"", s[end]) == nullptr)
                end++;
            out->push_back({p, end});
            p = end;
        }
    }
}

// The value of each "argv" member (a string, or an array's contents),
// its colon optional; false when there is none.
bool argv_values(const std::string &s, spans *out)
{
    bool found = false;
    for (size_t at = s.find('"'); at != std::string::npos; at = s.find('"', at + 1)) {
        size_t p = key_end(s, at, "argv");
        if (p == std::string::npos)
            continue;
        p = skip_blanks(s, p);
        if (p < s.size() && s[p] == ':')
            p = skip_blanks(s, p + 1);
        if (p < s.size() && s[p] == '[') {
            array_contents(s, p, out);
            found = true;
        } else if (p < s.size() && s[p] == '"') {
            out->push_back({p, string_end(s, p)});
            found = true;
        }
    }
    return found;
}

// Every string token of the text, read from its start.
void every_string(const std::string &s, spans *out)
{
    for (size_t at = s.find('"'); at != std::string::npos; at = s.find('"', at)) {
        size_t end = string_end(s, at);
        out->push_back({at, end});
        at = end;
    }
}

// The text with each run of overlapping spans as one quoted mask.
std::string with_masks(const std::string &s, spans masked)
{
    std::sort(masked.begin(), masked.end());
    std::string out;
    size_t shown = 0;
    for (size_t i = 0; i < masked.size();) {
        size_t begin = masked[i].first, end = masked[i].second;
        for (i++; i < masked.size() && masked[i].first < end; i++)
            end = std::max(end, masked[i].second);
        out.append(s, shown, begin - shown);
        out += quoted_mask;
        shown = end;
    }
    return out + s.substr(shown);
}

} // namespace

json_t *masked_request(json_t *request, const hidden_positions_of &hidden_of)
{
    json_t *copy = structural_copy(request);
    mask_members(copy, hidden_of);
    return copy;
}

std::string masked_text(const char *text, size_t size)
{
    std::string s(text, size);
    spans masked;
    authority_values(s, &masked);
    if (!argv_values(s, &masked))
        every_string(s, &masked);
    return with_masks(s, masked);
}

std::string parser_message(const char *text)
{
    std::string s(text != nullptr ? text : "");
    size_t near = s.find(" near '");
    if (near != std::string::npos)
        s.erase(near);
    return s;
}
