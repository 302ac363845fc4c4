// Laying out JSON the way the bundled machine descriptions are written:
// short arrays and objects on one line, long ones one member per line. A
// value's one-line form is tried first; only when it does not fit in the
// width at its column are its members spread over lines, each laid out
// the same way in turn.

#include "plat_fileio.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace plat {

namespace {

struct Freed {
    void operator()(char *p) const { std::free(p); }
};

std::string dumped(const json_t *v, size_t flags)
{
    std::unique_ptr<char, Freed> text(json_dumps(v, flags | JSON_ENCODE_ANY));
    return text ? text.get() : "null";
}

// The shortest form of a real that reads back as the same number, written
// as a real ("40.0", not "4e+01", for whole numbers of ordinary size).
std::string real_text(const json_t *v)
{
    double d = json_real_value(v);
    char text[40];
    for (int precision = 1; precision <= 17; precision++) {
        std::snprintf(text, sizeof(text), "%.*g", precision, d);
        if (std::strtod(text, nullptr) == d)
            break;
    }
    std::string t = text;
    if (t.find_first_of(".e") == std::string::npos)
        return t + ".0";
    if (t.find('e') != std::string::npos && d == std::floor(d) && std::fabs(d) < 1e16) {
        std::snprintf(text, sizeof(text), "%.1f", d);
        return text;
    }
    return t;
}

std::string key_text(const char *key)
{
    json_t *k = json_string(key);
    std::string t = dumped(k, 0);
    json_decref(k);
    return t;
}

std::string one_line(const json_t *v)
{
    if (json_is_real(v))
        return real_text(v);
    std::string out;
    if (json_is_array(v)) {
        out = "[";
        for (size_t i = 0; i < json_array_size(v); i++)
            out += (i ? ", " : "") + one_line(json_array_get(v, i));
        return out + "]";
    }
    if (json_is_object(v)) {
        out = "{";
        const char *key;
        json_t *member;
        bool first = true;
        json_object_foreach(const_cast<json_t *>(v), key, member) {
            out += (first ? "" : ", ") + key_text(key) + ": " + one_line(member);
            first = false;
        }
        return out + "}";
    }
    return dumped(v, 0);
}

// The value starting at column `col` of a line indented by `indent`.
std::string laid_out(const json_t *v, size_t indent, size_t col, size_t width)
{
    std::string line = one_line(v);
    bool empty = (json_is_array(v) && json_array_size(v) == 0) || (json_is_object(v) && json_object_size(v) == 0);
    if ((!json_is_array(v) && !json_is_object(v)) || empty || col + line.size() <= width)
        return line;
    std::string pad(indent + 2, ' ');
    std::string out;
    if (json_is_array(v)) {
        out = "[\n";
        for (size_t i = 0; i < json_array_size(v); i++) {
            out += pad + laid_out(json_array_get(v, i), indent + 2, indent + 2, width);
            out += i + 1 < json_array_size(v) ? ",\n" : "\n";
        }
        return out + std::string(indent, ' ') + "]";
    }
    out = "{\n";
    const char *key;
    json_t *member;
    size_t left = json_object_size(v);
    json_object_foreach(const_cast<json_t *>(v), key, member) {
        std::string head = key_text(key) + ": ";
        out += pad + head + laid_out(member, indent + 2, indent + 2 + head.size(), width);
        out += --left > 0 ? ",\n" : "\n";
    }
    return out + std::string(indent, ' ') + "}";
}

} // namespace

std::string format_json(const json_t *value, size_t width)
{
    return laid_out(value, 0, 0, width) + "\n";
}

} // namespace plat
