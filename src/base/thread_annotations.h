#pragma once
// Clang's thread-safety attributes. A clang build checks them with
// -Werror=thread-safety: state marked GUARDED_BY(lock) is touched only with
// that lock held, and a function marked REQUIRES(lock) is called only with
// it held. Other compilers ignore them.
#if defined(__clang__)
#define VX_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VX_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(name) VX_THREAD_ATTRIBUTE(capability(name))
#define SCOPED_CAPABILITY VX_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(lock) VX_THREAD_ATTRIBUTE(guarded_by(lock))
#define PT_GUARDED_BY(lock) VX_THREAD_ATTRIBUTE(pt_guarded_by(lock))
#define REQUIRES(...) VX_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VX_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VX_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VX_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) VX_THREAD_ATTRIBUTE(lock_returned(x))
#define EXCLUDES(...) VX_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VX_THREAD_ATTRIBUTE(no_thread_safety_analysis)
