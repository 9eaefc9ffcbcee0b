// The help text and the hint after a usage error.
#pragma once

// With status 0 writes the complete help text on standard output; with any
// other status writes the one-line hint on standard error. Either way the
// process then ends through exit(status), so the exit-time stream check
// reports a text that could not be written.
[[noreturn]] void print_usage_and_exit(int status);
