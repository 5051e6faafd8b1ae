// Clang thread-safety annotations; empty on other compilers. Checked by the
// clang build with -Wthread-safety (QUARN_THREAD_SAFETY).
#ifndef QUARN_INTERNAL_BASE_THREAD_ANNOTATIONS_H_
#define QUARN_INTERNAL_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
// The argument lands inside the double parentheses, so GUARDED_BY(mu) on a field becomes
// __attribute__((guarded_by(mu))).
#define QUARN_TSA(x) __attribute__((x))
#else
#define QUARN_TSA(x)
#endif

#define CAPABILITY(x) QUARN_TSA(capability(x))
#define SCOPED_CAPABILITY QUARN_TSA(scoped_lockable)
#define GUARDED_BY(x) QUARN_TSA(guarded_by(x))
// Covers the data a pointer points to, whereas GUARDED_BY covers the pointer variable itself.
#define PT_GUARDED_BY(x) QUARN_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QUARN_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUARN_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUARN_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUARN_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QUARN_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUARN_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUARN_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUARN_TSA(release_shared_capability(__VA_ARGS__))
// Matches a capability held in either mode, shared or exclusive.
#define RELEASE_GENERIC(...) QUARN_TSA(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means success: TRY_ACQUIRE(true, mu) marks a
// function that holds mu only after returning true.
#define TRY_ACQUIRE(...) QUARN_TSA(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QUARN_TSA(try_acquire_shared_capability(__VA_ARGS__))
// Callers must not already hold the capability, which catches self-deadlock on a non-recursive
// mutex.
#define EXCLUDES(...) QUARN_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUARN_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) QUARN_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUARN_TSA(no_thread_safety_analysis)

#endif  // QUARN_INTERNAL_BASE_THREAD_ANNOTATIONS_H_
