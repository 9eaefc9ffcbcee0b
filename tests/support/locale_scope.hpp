// Switching the test process to one of the locales built for the tests.
#pragma once

#include <clocale>
#include <cstdlib>

namespace testlocale {

// Sets LC_ALL to a locale of TEST_LOCPATH for the life of the object, and
// back to C afterwards. ok() tells whether the locale could be set.
class ScopedLocale {
public:
    explicit ScopedLocale(const char *name)
    {
        setenv("LOCPATH", TEST_LOCPATH, 1);
        ok_ = setlocale(LC_ALL, name) != nullptr;
    }
    ~ScopedLocale() { setlocale(LC_ALL, "C"); }
    ScopedLocale(const ScopedLocale &) = delete;
    ScopedLocale &operator=(const ScopedLocale &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

} // namespace testlocale
