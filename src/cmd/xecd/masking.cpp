// Safe forms of request texts for the log: no trace or line ever shows an
// authority, and parser messages are cut before the input they quote.

#include "xecd_internal.h"

#include <cctype>

json_t *masked_request(json_t *request)
{
    json_t *copy = json_copy(request);
    if (json_is_object(copy) && json_object_get(copy, "authority") != nullptr)
        json_object_set_new(copy, "authority", json_string("********"));
    return copy;
}

std::string masked_text(const char *text, size_t size)
{
    std::string s(text, size);
    // Keys are searched at every position: in broken text the closing
    // quote of one "authority" can open the next.
    const std::string key = "\"authority\"";
    for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
        size_t p = at + key.size();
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
        s.replace(p, end - p, "\"********\"");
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
