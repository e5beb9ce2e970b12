// Darwin's <xlocale.h> as libc++ reads it on Apple targets, over glibc's locale
// functions: the check compiles the sources for an Apple target against libc++ on a
// glibc machine. Declarations only; nothing is linked.
#pragma once
#include <ctype.h>
#include <locale.h>
#include <stdarg.h>
#include <stddef.h>
#include <wchar.h>

// glibc spells these as macros reading its own locale structure; libc++ passes
// Darwin's C locale (a null pointer) and needs the functions.
#undef isdigit_l
#undef isxdigit_l

#define LC_C_LOCALE ((locale_t)0)

#ifdef __cplusplus
extern "C" {
#endif
int sscanf_l(const char*, locale_t, const char*, ...);
int snprintf_l(char*, size_t, locale_t, const char*, ...);
int asprintf_l(char**, locale_t, const char*, ...);
#ifdef __cplusplus
}
#endif
