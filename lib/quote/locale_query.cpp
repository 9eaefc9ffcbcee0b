#include "locale_query.hpp"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <langinfo.h>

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
