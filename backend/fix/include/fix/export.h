// FIX_EXPORT marks what the shared library exports: the public interface of
// these headers and nothing else. The library is compiled with hidden
// symbol visibility, so an engine function or class without this mark is
// not visible outside it (scripts/check_exports.sh checks the list).
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define FIX_EXPORT __attribute__((visibility("default")))
#else
#define FIX_EXPORT
#endif
