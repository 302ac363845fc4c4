/*
 * Messages of the daemon's own as JSON strings; internal to hmond (the
 * conversion of outside texts, json_text(), is in hmond.h).
 */
#ifndef HMOND_OUTSIDE_TEXT_H
#define HMOND_OUTSIDE_TEXT_H

#include <jansson.h>

/*
 * A message for people (an error's text, which may quote what a device
 * reported and what a client asked for, such as its expression) as a JSON
 * string: each byte outside a valid UTF-8 sequence becomes "\xhh" as in
 * json_text(), everything else stands as written, a backslash included, so
 * the message reads as it was written. Unlike json_text() it is no key: two
 * messages may read the same. The string (new reference), or NULL when text
 * is NULL or memory ran out.
 */
json_t *json_message(const char *text);

#endif
