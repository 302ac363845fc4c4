// Safe forms of requests for the log: no trace or line ever shows an
// authority or a hidden argument, whatever the request's shape, and parser
// messages are cut before the input they quote.
//
// Text is shown only once it has parsed and the hidden positions of every
// argument vector in it are known: every member named "authority", at any
// depth (a request may be an array of objects, or nest them), shows the
// mask, and every argument vector, at any depth, is masked at the hidden
// positions of the description its first entry names. An argument vector
// is an "argv" member, and an "args" member that is an array. Arguments
// given in any other shape have no positions (an "argv" that is a string
// or an object, an "args" that is neither an object nor an array, a vector
// with an entry that is no string or whose first entry names no
// description): no description could say which parts of them are secret,
// so the request is traced by its size alone, as is text that does not
// parse (with the parser's message), never by its text.

#include "xecd_internal.h"

#include <cstring>

namespace {

const char mask[] = XECD_HIDDEN_TEXT;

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

// Masks an argument vector at its hidden positions; false when they
// cannot be known (an entry is no string, or the first names no description).
bool mask_vector(json_t *vector, const hidden_positions_of &hidden_of)
{
    size_t i;
    json_t *arg;
    json_array_foreach(vector, i, arg) {
        if (!json_is_string(arg))
            return false;
    }
    std::optional<uint32_t> hidden;
    if (hidden_of)
        hidden = hidden_of(json_string_value(json_array_get(vector, 0)));
    if (!hidden)
        return false;
    mask_argv(vector, *hidden);
    return true;
}

// Masks value, which stands under the member name (NULL for a whole
// request or an element of an array), and everything it holds: every
// "authority" member and every argument vector; false when the hidden
// positions of arguments in it cannot be known.
bool mask_member(const char *name, json_t *value, const hidden_positions_of &hidden_of)
{
    if (name != nullptr && strcmp(name, "argv") == 0)
        return json_is_array(value) && mask_vector(value, hidden_of);
    if (name != nullptr && strcmp(name, "args") == 0 && !json_is_object(value))
        return json_is_array(value) && mask_vector(value, hidden_of);
    bool known = true;
    if (json_is_object(value)) {
        const char *member_name;
        json_t *member;
        json_object_foreach(value, member_name, member) {
            if (strcmp(member_name, "authority") == 0)
                json_object_set_new(value, member_name, json_string(mask));
            else
                known = mask_member(member_name, member, hidden_of) && known;
        }
    } else if (json_is_array(value)) {
        size_t i;
        json_t *element;
        json_array_foreach(value, i, element) known = mask_member(nullptr, element, hidden_of) && known;
    }
    return known;
}

} // namespace

json_t *masked_request(json_t *request, const hidden_positions_of &hidden_of, const char *name)
{
    json_t *copy = structural_copy(request);
    if (!mask_member(name, copy, hidden_of)) {
        json_decref(copy);
        return nullptr;
    }
    return copy;
}

void trace_request(uint32_t category, const char *label, json_t *request, const hidden_positions_of &hidden_of,
                   int json_flags, const char *name)
{
    if (get_info_level() <= INFO_INFO || (global_debug_mask & category) == 0)
        return;
    json_t *shown = masked_request(request, hidden_of, name);
    if (shown != nullptr) {
        json_trace(global_debug_mask, category, shown, json_flags, "%s", label);
        json_decref(shown);
        return;
    }
    size_t size = json_dumpb(request, nullptr, 0, JSON_COMPACT | JSON_ENCODE_ANY);
    size_t label_len = strlen(label);
    while (label_len > 0 && label[label_len - 1] == ' ')
        label_len--;
    DEBUG_MSG(category, "%.*s %zu bytes, not shown: the hidden arguments of its argv are not known\n", (int)label_len,
              label, size);
}

void trace_unparsed_request(size_t size, const json_error_t &error)
{
    DEBUG_MSG(XECD_DEBUG_PROTOCOL, "          %zu bytes, not shown: %s (line %d)\n", size,
              parser_message(error.text).c_str(), error.line);
}

std::string parser_message(const char *text)
{
    std::string s(text != nullptr ? text : "");
    size_t near = s.find(" near '");
    if (near != std::string::npos)
        s.erase(near);
    return s;
}
