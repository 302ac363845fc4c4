/*
 * POSIX extended regular expressions in RE2's syntax (C++ only).
 *
 * RE2 matches in time linear in the subject, but its own syntax, even in
 * its POSIX mode, reads several POSIX forms otherwise: a backslash inside a
 * bracket, collating symbols and equivalence classes, "{,m}", "\<" and "\>",
 * escapes such as "\n" or "\d". ere_to_re2 therefore parses the expression
 * with the grammar of the C library's regcomp(REG_EXTENDED) in the C locale
 * and writes an RE2 expression (Perl syntax, Latin-1, every character
 * consuming atom spelled as an explicit byte set) that selects exactly the
 * subjects the POSIX expression selects.
 *
 * What the C library refuses is refused, and so are the forms RE2 has no
 * equivalent for: back-references ("\1" to "\9"); "\<" or "\>" unless the
 * part after "\<" (before "\>") always begins (ends) with a letter, digit
 * or underscore, as in "\<sensor" or "(fan|psu)[0-9]\>"; and a "^" right
 * after a part that may end with a newline, or a "$" right before one that
 * may begin with a newline (".^a", "$."): the C library's matcher lets "^"
 * hold after a newline the match consumed and "$" before a newline it
 * consumes next, which no RE2 anchor does.
 *
 * Meanings kept from the C library: bytes are characters; "." and negated
 * brackets match any byte, newline included; "^" and "$" hold at the ends
 * of the subject (elsewhere only in the refused cases above); a backslash
 * inside a bracket is an ordinary character; "[[.x.]]" and "[[=x=]]" name
 * the single character x; "{,m}" is "{0,m}"; "\w", "\W", "\s", "\S", "\b",
 * "\B", "\`" and "\'" are the GNU operators; a backslash before any other
 * character makes it ordinary ("\n" is "n"); a ")" without "(" is
 * ordinary; "*", "+", "?" and "{" at the start of an expression, a branch
 * or a group, or after an anchor, are errors.
 */
#ifndef PLAT_POSIX_ERE_H
#define PLAT_POSIX_ERE_H

#include <cstddef>
#include <string>

namespace plat {

/*
 * Writes the RE2 form of the len bytes at expr to *re2 and returns true, or
 * returns false when the expression does not compile as POSIX extended
 * syntax, has no RE2 equivalent, or nests groups more than max_nesting deep
 * (the parse descends once per group, so this bounds the stack it takes).
 * Requires no NUL among the bytes. Throws std::bad_alloc when memory runs
 * out.
 */
bool ere_to_re2(const char *expr, size_t len, int max_nesting, std::string *re2);

} // namespace plat

#endif /* PLAT_POSIX_ERE_H */
