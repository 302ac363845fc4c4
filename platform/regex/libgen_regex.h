/*
 * libgen regular expressions: regcmp compiles, regex matches.
 *
 * Expressions are POSIX extended regular expressions and select exactly the
 * subjects that the C library's regcomp(REG_EXTENDED) and regexec select in
 * the C locale (posix_ere.h lists the meanings): bytes are characters, "."
 * and negated brackets match any byte, newline included, and "^" and "$"
 * anchor at the start and end of the subject only. An expression the C
 * library refuses does not compile, and neither do the forms whose matching
 * could not stay linear or that the matcher cannot express: back-references
 * ("\1"), "\<" or "\>" that is not next to a part that always begins (ends)
 * with a letter, digit or underscore, and "^" or "$" next to a part that
 * may consume a newline (".^a", "$."). So regex costs time linear in
 * the subject's length for every expression regcmp accepts, with a factor
 * that the bounds below keep small, whatever the expression (callers match
 * expressions that clients send).
 *
 * regcmp concatenates its arguments up to a terminating null pointer (as
 * in regcmp(expr, (char *)0)) and compiles the result into a handle of its
 * own; regex tells whether a subject matches a compiled handle. A handle is
 * read-only once compiled, so several threads may match with it at once.
 * Release a handle with regcmp_free (plain free would leak the compiled
 * form).
 */
#ifndef LIBGEN_REGEX_H
#define LIBGEN_REGEX_H

#ifdef __cplusplus
extern "C" {
#endif

/* Longest expression regcmp accepts, in characters; longer ones fail with EINVAL. */
#define REGCMP_MAX_EXPRESSION 1024

/*
 * Deepest nesting of groups regcmp accepts ("((a))" nests two deep); deeper
 * ones fail with EINVAL. It bounds the stack that compiling takes, about
 * 2 KB a level (8 KB with AddressSanitizer).
 */
#define REGCMP_MAX_NESTING 64

/*
 * Largest compiled form regcmp accepts, in matching steps (instructions of
 * the automaton); an expression that compiles to more (nested counted
 * repetitions such as "((.?){1,20}){1,20}") fails with EINVAL. A subject
 * costs at most this many steps per byte. Any expression of plain text and
 * alternatives within REGCMP_MAX_EXPRESSION fits.
 */
#define REGCMP_MAX_PROGRAM 2048

/*
 * The compiled form of the concatenated arguments (a malloc'd handle), or
 * NULL with errno EINVAL when the expression does not compile, is too long
 * or compiles too large, ENOMEM when memory runs out.
 */
char *regcmp(const char *string1, ...);

/*
 * A non-NULL pointer into subject (its start) when subject matches the
 * compiled expression re, NULL when it does not or either is NULL. No
 * subexpressions are reported; further arguments are ignored.
 */
char *regex(const char *re, const char *subject, ...);

/* Releases a handle from regcmp; NULL is ignored. */
void regcmp_free(char *re);

#ifdef __cplusplus
}
#endif

#endif /* LIBGEN_REGEX_H */
