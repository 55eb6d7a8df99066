// Small helpers around the operating system's calls, shared by the library
// and the programs built on it.
//
// errnoText: the system's text for an errno value with its first letter in
// lower case ("connection refused"), as network error texts read.
// openRetrying: open(2) with O_CLOEXEC added, repeated while a signal
// interrupts it; the descriptor, or -1 with errno set.
// makeDirs: creates `path` and every missing parent with mode 0755 (less the
// umask). Every failure is ignored: whoever uses the directory meets it in
// its own way.
//
// No state; safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace fix {

std::string errnoText(int err);

int openRetrying(const char* path, int flags, mode_t mode);

void makeDirs(const std::string& path);

}  // namespace fix
