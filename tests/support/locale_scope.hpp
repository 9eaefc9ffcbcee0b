// Switching the test process to one of the locales built for the tests.
#pragma once

#include <clocale>
#include <cstdlib>
#include <libintl.h>

#include "config.h"

namespace testlocale {

// Sets LC_ALL to a locale of TEST_LOCPATH for the life of the object, and
// back to C afterwards. ok() tells whether the locale could be set. Given a
// catalogue directory, the process also speaks through the catalogues there,
// in the locale's language alone (LANGUAGE is unset).
class ScopedLocale {
public:
    explicit ScopedLocale(const char *name, const char *catalogue_dir = nullptr)
    {
        setenv("LOCPATH", TEST_LOCPATH, 1);
        if (catalogue_dir != nullptr)
            unsetenv("LANGUAGE");
        ok_ = setlocale(LC_ALL, name) != nullptr;
        if (catalogue_dir != nullptr) {
            bindtextdomain(MESSAGE_DOMAIN, catalogue_dir);
            textdomain(MESSAGE_DOMAIN);
        }
    }
    ~ScopedLocale() { setlocale(LC_ALL, "C"); }
    ScopedLocale(const ScopedLocale &) = delete;
    ScopedLocale &operator=(const ScopedLocale &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

} // namespace testlocale
