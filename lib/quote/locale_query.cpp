#include "locale_query.hpp"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <langinfo.h>

#include "translate.hpp"

const char *current_charset()
{
    const char *name = nl_langinfo(CODESET);
    if (name == nullptr || name[0] == '\0')
        return "ASCII";
    return name;
}

const char *locale_name_peek(int category)
{
    // setlocale() sets the error variable for an unknown category; a query
    // must not disturb the caller's error number.
    const int saved_errno = errno;
    const char *name = setlocale(category, nullptr);
    errno = saved_errno;
    return name;
}

int locale_name_query(int category, char *buffer, std::size_t size)
{
    const char *name = locale_name_peek(category);
    if (name == nullptr) {
        if (size > 0)
            buffer[0] = '\0';
        return EINVAL;
    }
    const std::size_t name_len = strlen(name);
    if (name_len < size) {
        memcpy(buffer, name, name_len + 1);
        return 0;
    }
    if (size > 0) {
        memcpy(buffer, name, size - 1);
        buffer[size - 1] = '\0';
    }
    return ERANGE;
}

bool locale_is_real(int category)
{
    // The name is copied because the C library's string may be replaced by
    // the next locale change.
    char name[LOCALE_NAME_BUFFER_SIZE];
    if (locale_name_query(category, name, sizeof name) != 0)
        return false;
    return strcmp(name, "C") != 0 && strcmp(name, "POSIX") != 0;
}

std::size_t decode_mb_char(wchar_t *out, const char *bytes, std::size_t n, std::mbstate_t *state)
{
    wchar_t local;
    if (out == nullptr)
        out = &local;
    const std::size_t r = mbrtowc(out, bytes, n, state);
    if ((r == static_cast<std::size_t>(-1) || r == static_cast<std::size_t>(-2)) && n > 0
        && !locale_is_real(LC_CTYPE)) {
        // In the C and POSIX locales every byte is a character of its own.
        *out = static_cast<unsigned char>(bytes[0]);
        return 1;
    }
    return r;
}

// Letters are compared without regard to case, everything else exactly; the
// short-circuit stops at the name's NUL.
static bool letter_is(char c, char upper)
{
    return c == upper || c == upper + ('a' - 'A');
}

static bool names_utf8(const char *s)
{
    return letter_is(s[0], 'U') && letter_is(s[1], 'T') && letter_is(s[2], 'F') && s[3] == '-'
           && s[4] == '8' && s[5] == '\0';
}

static bool names_gb18030(const char *s)
{
    return letter_is(s[0], 'G') && letter_is(s[1], 'B') && strcmp(s + 2, "18030") == 0;
}

const char *locale_quotation_mark(const char *key, const char *fallback)
{
    // The C library hands back the key itself when there is no translation.
    const char *translation = _(key);
    if (translation != key)
        return translation;

    const bool opening = key[0] == '`';
    const char *charset = current_charset();
    if (names_utf8(charset))
        return opening ? "\xE2\x80\x98" : "\xE2\x80\x99";
    if (names_gb18030(charset))
        return opening ? "\xA1\xAE" : "\xA1\xAF";
    return fallback;
}
