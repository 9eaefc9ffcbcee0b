// The name under which the program was started.
//
// remember_program_name() is the first call of the entry point. It records
// argv[0] for the usage lines of the help text (invoked_program_name) and for
// every diagnostic written with the C library's error(), which prefixes its
// messages with program_invocation_name. A name that an uninstalled build
// left behind ("<dir>/.libs/lt-<name>" or "<dir>/.libs/<name>") is reduced to
// the bare name; any other name is kept as it is, directory included.
// Nothing is copied: every recorded name points into argv[0].
#pragma once

// The recorded name; null until remember_program_name() has run.
extern const char *invoked_program_name;

// Records argv0 in invoked_program_name and program_invocation_name, and in
// program_invocation_short_name when an "lt-" prefix was removed. A null
// argv0 (a program started with an empty argument vector by a kernel that
// passes it on) is reported on standard error and ends the process with
// abort(); the empty string is an ordinary, empty name.
void remember_program_name(const char *argv0);
