/*
 * One form for the argument errors of every program a user starts by hand: the program's name
 * and the problem on standard error ("tkrtc-cast: unknown option --colour"), then the usage,
 * and exit status 2. --help (or -h) prints the usage on standard output and exits with 0.
 * Plain C, so that the C tools use it too.
 */
#ifndef TKRTC_USAGE_H
#define TKRTC_USAGE_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Whether an argument asks for the usage. */
static inline int tkrtc_is_help(const char *arg) { return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0; }

/* Prints the usage on standard output and ends the program with status 0. */
__attribute__((noreturn)) static inline void tkrtc_usage_help(const char *usage) {
  fputs(usage, stdout);
  exit(0);
}

/* Prints "<program>: <problem>" and the usage on standard error and ends the program with
 * status 2. */
__attribute__((noreturn)) static inline void tkrtc_usage_error(const char *program, const char *problem,
                                                               const char *usage) {
  fprintf(stderr, "%s: %s\n%s", program, problem, usage);
  exit(2);
}

/* The same for an option the program does not know: "<program>: unknown option <option>". */
__attribute__((noreturn)) static inline void tkrtc_unknown_option(const char *program, const char *option,
                                                                  const char *usage) {
  fprintf(stderr, "%s: unknown option %s\n%s", program, option, usage);
  exit(2);
}

#endif /* TKRTC_USAGE_H */
