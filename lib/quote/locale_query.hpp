// Queries about the current locale.
//
// Thin, stateless functions over the C library's locale interfaces, for the
// quoting module: the name of the current character set, whether a category
// is set to a real locale rather than "C" or "POSIX", a bounded copy of a
// category's locale name, a multibyte-to-wide conversion that, in the C and
// POSIX locales, takes every byte for a character of its own whatever the C
// library thinks of bytes above 0x7F, and the quotation marks the locale
// offers: a translation in the message catalogue first, else the single
// quotation marks of the character set where it has them. Error results are
// error numbers returned as values; none of these functions sets the C
// library's error variable on purpose (only decode_mb_char passes on what
// the conversion does to it).
#pragma once

#include <cstddef>
#include <cwchar>

// Size of the buffer locale_is_real() copies a name into: a name of up to 256
// bytes and its NUL.
constexpr std::size_t LOCALE_NAME_BUFFER_SIZE = 257;

// Name of the current locale's character set as the C library reports it
// (owned by the C library, valid until the locale changes), or the constant
// "ASCII" when the C library has no name. No alias mapping, no case change.
[[nodiscard]] const char *current_charset();

// Copies the locale name of category into buffer, NUL-terminated. Returns 0
// when the whole name fitted; ERANGE when it did not, after storing as much
// as fits (size - 1 bytes and a NUL; nothing when size is 0); EINVAL when the
// category has no name (an unknown category), after storing an empty string
// when size is not 0.
[[nodiscard]] int locale_name_query(int category, char *buffer, std::size_t size);

// The C library's own string naming the locale of category, or null. Valid
// only until the next locale change.
[[nodiscard]] const char *locale_name_peek(int category);

// Whether category is set to a locale other than "C" and "POSIX" (compared
// exactly). A name that cannot be queried or needs more than
// LOCALE_NAME_BUFFER_SIZE bytes counts as not real.
[[nodiscard]] bool locale_is_real(int category);

// As mbrtowc(out, bytes, n, state); out may be null. When the C library
// reports an invalid or incomplete sequence, n > 0, and LC_CTYPE is not a
// real locale, the first byte stands for itself: its unsigned value is
// stored in *out and 1 is returned (the conversion state is left as the C
// library left it). Every other result is the C library's.
[[nodiscard]] std::size_t decode_mb_char(wchar_t *out, const char *bytes, std::size_t n,
                                         std::mbstate_t *state);

// The quotation mark that key names: "`" for the opening mark, "'" for the
// closing one. The catalogue's translation of key (in the current text
// domain) if it has one, whatever its bytes; else, when the character set is
// UTF-8 or GB18030 (letters in any case, the rest exactly, nothing after
// it), that set's single quotation mark; else fallback. The string is key's
// translation, a constant, or fallback itself.
[[nodiscard]] const char *locale_quotation_mark(const char *key, const char *fallback);
