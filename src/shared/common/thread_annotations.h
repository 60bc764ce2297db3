// Locking rules that the compiler checks: Clang's thread-safety annotations.
//
// A member that a mutex guards says so in its declaration, and a function
// that needs a mutex held (or must not be called with it held) says so in
// its own; Clang's -Wthread-safety then checks every access and every call
// (scripts/check-threads runs that check over the whole project):
//
//   common::Mutex mu_;
//   int64_t count_ GUARDED_BY(mu_) = 0;
//   void addLocked(int64_t n) REQUIRES(mu_);
//   void Add(int64_t n) EXCLUDES(mu_);
//
// The mutex types that carry the capability are in common/mutex.h. A lambda
// that runs with the mutex held (a condition variable's predicate) says so
// too: `[&]() REQUIRES(mu_) { return !queue_.empty(); }`.
// NO_THREAD_SAFETY_ANALYSIS turns the check off for one function whose
// locking the analysis cannot follow; its comment says why it is safe.
//
// Under other compilers (g++ builds the service) every macro expands to
// nothing. The names and meanings are Clang's, as in LevelDB's
// port/thread_annotations.h and Abseil's absl/base/thread_annotations.h.
#pragma once

#if defined(__clang__)
#define KORVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KORVEL_THREAD_ANNOTATION(x)
#endif

// A type whose objects are capabilities (a mutex): CAPABILITY("mutex").
#define CAPABILITY(x) KORVEL_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a capability for their scope (a lock guard).
#define SCOPED_CAPABILITY KORVEL_THREAD_ANNOTATION(scoped_lockable)

// The member is read and written only with the capability held.
#define GUARDED_BY(x) KORVEL_THREAD_ANNOTATION(guarded_by(x))
// What the (smart) pointer member points to is used only with the capability held.
#define PT_GUARDED_BY(x) KORVEL_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this capability is taken before / after the given ones.
#define ACQUIRED_BEFORE(...) KORVEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KORVEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller must hold the capabilities.
#define REQUIRES(...) KORVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))

// The function takes / lets go of the capabilities (no argument: `this`).
#define ACQUIRE(...) KORVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KORVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

// The caller must not hold the capabilities (the function takes them itself).
#define EXCLUDES(...) KORVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function returns only when the calling thread holds the capability.
#define ASSERT_CAPABILITY(x) KORVEL_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the capability.
#define RETURN_CAPABILITY(x) KORVEL_THREAD_ANNOTATION(lock_returned(x))

// The function's body is not checked (its callers still are).
#define NO_THREAD_SAFETY_ANALYSIS KORVEL_THREAD_ANNOTATION(no_thread_safety_analysis)
