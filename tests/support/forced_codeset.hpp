// Forcing the character-set name that nl_langinfo(CODESET) reports.
//
// The C library never reports a missing, empty or oddly written name for a
// locale it has loaded, so an executable that compiles in forced_codeset.cpp
// has its own nl_langinfo() in front of the C library's, and a test can make
// it answer CODESET with any string, or with null. Every other item, and
// CODESET while nothing is forced, is the C library's answer.
#pragma once

namespace testcodeset {

// From now on CODESET is answered with name (which may be null or empty);
// the string must stay alive while it is forced.
void force(const char *name);

// Back to the C library's answers.
void release();

} // namespace testcodeset
