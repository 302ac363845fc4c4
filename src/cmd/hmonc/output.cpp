// The three output formats of answers and published messages.
//
// JSON is jansson's own dump with the chosen indentation. The indented form
// is for people: "name = value" lines, nested objects and arrays of objects
// indented one width further, arrays of scalars on one line. The parsable
// form is for scripts: tab-terminated columns, one line per element of a
// top-level array, optionally reduced and ordered by a field filter (see
// field_filter.cpp) whose header line names the leaf columns. Every printer
// takes any JSON value a server can send; none trusts its shape.
//
// The filter lists are cut in place by get_sub_args(), so each printer
// works on its own copy of a selector and the caller's list stays
// whole for the next element.

#include "hmonc.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

namespace {

struct args_deleter {
    void operator()(char **args) const { free_args(args); }
};
using args_ptr = std::unique_ptr<char *, args_deleter>;

// One selector split into its name and its sub-list.
struct field_spec {
    std::string name;
    args_ptr sub;

    explicit field_spec(const char *sel) : name(sel)
    {
        sub.reset(get_sub_args(name.data()));
        name.resize(strlen(name.c_str()));
    }
};

void print_text(FILE *stream, const json_t *str)
{
    fwrite(json_string_value(str), 1, json_string_length(str), stream);
}

void print_indent(FILE *stream, int indent)
{
    if (indent > 0)
        fprintf(stream, "%*s", indent, "");
}

void print_json(const hmonc_print_opts_t *opts, json_t *value)
{
    int width = opts->indent_width < 0 ? 0 : opts->indent_width % 32;
    json_dumpf(value, opts->out_file, JSON_INDENT(width) | JSON_ENCODE_ANY);
    fputc('\n', opts->out_file);
}

void print_parsable(const hmonc_print_opts_t *opts, json_t *value)
{
    std::string filter = opts->print_fields_str != nullptr ? opts->print_fields_str : "";
    args_ptr fields(str2args(filter.data(), ','));
    if (fields)
        hmonc_print_parsable_headers(opts->out_file, fields.get());
    hmonc_print_parsable_data(opts->out_file, value, fields.get());
    fputc('\n', opts->out_file);
}

// An object's members in the filter's order; missing ones as "-".
void print_filtered_object(FILE *stream, json_t *value, char **fields)
{
    for (char **f = fields; *f != nullptr; f++) {
        field_spec sel(*f);
        json_t *member = json_object_get(value, sel.name.c_str());
        if (member != nullptr) {
            hmonc_print_parsable_fields(stream, member, sel.sub.get());
        } else if (sel.sub) {
            for (char **s = sel.sub.get(); *s != nullptr; s++)
                fputs("-\t", stream);
        } else {
            fputc('-', stream);
        }
        fputc('\t', stream);
    }
}

bool has_compound_element(const json_t *array)
{
    size_t i;
    json_t *elem;
    json_array_foreach(array, i, elem) {
        if (json_is_object(elem) || json_is_array(elem))
            return true;
    }
    return false;
}

void print_pretty_object(FILE *stream, const char *name, json_t *value, int indent, int width)
{
    if (name != nullptr) {
        indent += width;
        fputc('\n', stream);
    }
    const char *key;
    json_t *member;
    json_object_foreach(value, key, member) {
        hmonc_print_pretty_data(stream, key, member, indent, width);
    }
}

void print_pretty_array(FILE *stream, const char *name, json_t *value, int indent, int width)
{
    bool several_lines = name == nullptr || has_compound_element(value);
    if (name != nullptr) {
        indent += width;
        if (several_lines)
            fputc('\n', stream);
    }
    size_t i;
    json_t *elem;
    json_array_foreach(value, i, elem) {
        if (several_lines) {
            char label[20];
            snprintf(label, sizeof(label), "[%d]", (int)i);
            hmonc_print_pretty_data(stream, label, elem, indent, width);
        } else {
            if (i > 0)
                fputs(", ", stream);
            hmonc_print_pretty_data(stream, nullptr, elem, indent, width);
        }
    }
    if (!several_lines)
        fputc('\n', stream);
}

void print_pretty_scalar(FILE *stream, const char *name, json_t *value)
{
    switch (json_typeof(value)) {
    case JSON_STRING: print_text(stream, value); break;
    case JSON_INTEGER: fprintf(stream, "%lld", (long long)json_integer_value(value)); break;
    case JSON_REAL: fprintf(stream, "%lf", json_real_value(value)); break;
    case JSON_TRUE: fputs("True", stream); break;
    case JSON_FALSE: fputs("False", stream); break;
    default: fputs("Null", stream); break;
    }
    if (name != nullptr)
        fputc('\n', stream);
}

} // namespace

void print_data(const hmonc_print_opts_t *opts, json_t *value)
{
    if (value == nullptr)
        return;
    switch (opts->type) {
    case HMONC_OUTPUT_JSON:
        print_json(opts, value);
        break;
    case HMONC_OUTPUT_PARSABLE:
        print_parsable(opts, value);
        break;
    default:
        hmonc_print_pretty_data(opts->out_file, nullptr, value, 0, opts->indent_width);
        break;
    }
}

void hmonc_print_parsable_headers(FILE *stream, char **fields)
{
    if (fields == nullptr)
        return;
    for (char **f = fields; *f != nullptr; f++)
        hmonc_print_parsable_field_name(stream, *f);
    fputc('\n', stream);
}

void hmonc_print_parsable_field_name(FILE *stream, const char *field)
{
    field_spec sel(field);
    if (!sel.sub) {
        fprintf(stream, "%s\t", sel.name.c_str());
        return;
    }
    for (char **s = sel.sub.get(); *s != nullptr; s++)
        hmonc_print_parsable_field_name(stream, *s);
}

void hmonc_print_parsable_data(FILE *stream, json_t *value, char **fields)
{
    if (!json_is_array(value)) {
        hmonc_print_parsable_fields(stream, value, fields);
        return;
    }
    size_t i;
    json_t *elem;
    json_array_foreach(value, i, elem) {
        hmonc_print_parsable_fields(stream, elem, fields);
        fputc('\n', stream);
    }
}

void hmonc_print_parsable_fields(FILE *stream, json_t *value, char **fields)
{
    if (value == nullptr)
        return;
    switch (json_typeof(value)) {
    case JSON_OBJECT:
        if (fields != nullptr) {
            print_filtered_object(stream, value, fields);
        } else {
            const char *key;
            json_t *member;
            json_object_foreach(value, key, member) {
                hmonc_print_parsable_fields(stream, member, nullptr);
                fputc('\t', stream);
            }
        }
        break;
    case JSON_ARRAY: {
        size_t i;
        json_t *elem;
        json_array_foreach(value, i, elem) {
            if (i > 0)
                fputc(',', stream);
            hmonc_print_parsable_fields(stream, elem, fields);
        }
        break;
    }
    case JSON_STRING: print_text(stream, value); break;
    case JSON_INTEGER: fprintf(stream, "%lld", (long long)json_integer_value(value)); break;
    case JSON_TRUE: fputs("True", stream); break;
    case JSON_FALSE: fputs("False", stream); break;
    case JSON_NULL: fputs("Null", stream); break;
    default: {
        char *text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
        fputs(text != nullptr ? text : "???", stream);
        free(text);
        break;
    }
    }
}

void hmonc_print_pretty_data(FILE *stream, const char *name, json_t *value, int indent, int width)
{
    if (value == nullptr)
        return;
    if (name != nullptr) {
        print_indent(stream, indent);
        fprintf(stream, "%s = ", name);
    }
    if (json_is_object(value))
        print_pretty_object(stream, name, value, indent, width);
    else if (json_is_array(value))
        print_pretty_array(stream, name, value, indent, width);
    else
        print_pretty_scalar(stream, name, value);
}
