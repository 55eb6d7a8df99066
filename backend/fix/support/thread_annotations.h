// Clang thread-safety annotations.
//
// Under Clang with -Wthread-safety these attributes let the compiler check
// that every member marked GUARDED_BY(m) is only touched with m held, that a
// function marked REQUIRES(m) is only called with m held, and that a function
// marked EXCLUDES(m) is never called with m held (the gateway's locks are not
// re-entrant). Under other compilers they expand to nothing.
#pragma once

#if defined(__clang__)
#define FIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FIX_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(x) FIX_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY FIX_THREAD_ANNOTATION(scoped_lockable)
// The member may only be read or written with the lock held (shared hold is
// enough for reads).
#define GUARDED_BY(x) FIX_THREAD_ANNOTATION(guarded_by(x))
// The pointee may only be accessed with the lock held.
#define PT_GUARDED_BY(x) FIX_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock ordering: this lock is taken after / before the named ones. Checked
// with -Wthread-safety-beta where both locks are taken in one function; an
// ACQUIRED_BEFORE on the earlier lock is checked in every function, while an
// ACQUIRED_AFTER counts once the analysis has met the later lock.
#define ACQUIRED_AFTER(...) FIX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) FIX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// The caller must hold the lock exclusively / at least shared.
#define REQUIRES(...) FIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) FIX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes the lock itself; the caller must not hold it.
#define EXCLUDES(...) FIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Acquire / release annotations for lock types and guards.
#define ACQUIRE(...) FIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) FIX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) FIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) FIX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) FIX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) FIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) FIX_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) FIX_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) FIX_THREAD_ANNOTATION(lock_returned(x))
// Opt a function out of the analysis; every use carries a comment saying why.
#define NO_THREAD_SAFETY_ANALYSIS FIX_THREAD_ANNOTATION(no_thread_safety_analysis)
