// Field filters of the parsable output: "name,status(state,since),ports(id)".
//
// A filter is a comma-separated list of selectors; a selector is
// a member name, optionally followed by a parenthesised list of
// selectors for the members of that member's value. Commas inside
// parentheses do not separate. str2args() splits one level, checking the
// parentheses of the whole text before it cuts anything, so a refused text
// is left as it was; get_sub_args() separates a selector's name from
// its sub-list. The lists are plain NULL-terminated arrays of malloc'ed
// texts, freed with free_args().

#include "hmonc.h"

#include <stdlib.h>
#include <string.h>

namespace {

// The number of items of text, or -1 when its parentheses do not match.
long count_items(const char *text, char delim)
{
    long items = 1;
    int depth = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '(') {
            depth++;
        } else if (*p == ')') {
            if (--depth < 0) {
                INFO_MSG(INFO_ERROR, "Malformed argument: () mismatch\n");
                return -1;
            }
        } else if (*p == delim && depth == 0) {
            items++;
        }
    }
    if (depth != 0) {
        INFO_MSG(INFO_ERROR, "Failed to convert string to args: bracket mismatch.\n");
        return -1;
    }
    return items;
}

// Replaces every delimiter outside parentheses by a terminator.
void cut_items(char *text, char delim)
{
    int depth = 0;
    for (char *p = text; *p != '\0'; p++) {
        if (*p == '(')
            depth++;
        else if (*p == ')')
            depth--;
        else if (*p == delim && depth == 0)
            *p = '\0';
    }
}

} // namespace

char **str2args(char *text, char delim)
{
    if (text == nullptr || *text == '\0')
        return nullptr;
    long items = count_items(text, delim);
    if (items < 0)
        return nullptr;
    size_t len = strlen(text);
    cut_items(text, delim);

    char **args = static_cast<char **>(calloc((size_t)items + 1, sizeof(char *)));
    if (args == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to convert string to args: allocation failure.\n");
        return nullptr;
    }
    const char *item = text;
    for (long i = 0; i < items; i++) {
        args[i] = strdup(item);
        if (args[i] == nullptr) {
            INFO_MSG(INFO_ERROR, "Failed to convert string to args: allocation failure.\n");
            free_args(args);
            return nullptr;
        }
        item += strlen(item) + 1;
        if (item > text + len)
            break;
    }
    return args;
}

void free_args(char **args)
{
    if (args == nullptr)
        return;
    for (char **a = args; *a != nullptr; a++)
        free(*a);
    free(args);
}

char **get_sub_args(char *sel)
{
    if (sel == nullptr)
        return nullptr;
    char *sub = nullptr;
    int depth = 0;
    for (char *p = sel; *p != '\0'; p++) {
        if (*p == '(') {
            if (depth == 0 && sub == nullptr) {
                *p = '\0';
                sub = p + 1;
            }
            depth++;
        } else if (*p == ')') {
            if (depth == 0) {
                INFO_MSG(INFO_ERROR, "Mismatched ) in sub-field string\n");
                return nullptr;
            }
            if (depth == 1) {
                *p = '\0';
                break;
            }
            depth--;
        }
    }
    return sub != nullptr ? str2args(sub, ',') : nullptr;
}
