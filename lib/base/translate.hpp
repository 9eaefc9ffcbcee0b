// Message lookup in the catalogue of the program's text domain.
//
// Every text the program prints goes through _() so that a translation can
// replace it; N_() marks a text for extraction where the lookup happens
// later. The lookup uses the current text domain (set once at start-up) and
// the LC_MESSAGES category; a text without a translation comes back as it is.
#pragma once

#include <libintl.h>
#include <locale.h>

#define _(msgid) dcgettext(nullptr, (msgid), LC_MESSAGES)
#define N_(msgid) msgid
