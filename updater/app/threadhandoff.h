#pragma once

// Qt hands queued calls and signals from one thread to another under its own locks, which
// ThreadSanitizer cannot see while Qt itself is not built with it. Marking each hand-over
// of ours at both ends lets the sanitizer check our threads against what Qt really
// guarantees, instead of flagging every queued call. Elsewhere these compile to nothing.

#if defined(__SANITIZE_THREAD__)
#define VANTOR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTOR_TSAN 1
#endif
#endif

#ifdef VANTOR_TSAN
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

// Before posting work or a result that the thread of `channel` will pick up.
inline void markHandoffSent(const void *channel)
{
#ifdef VANTOR_TSAN
    __tsan_release(const_cast<void *>(channel));
#else
    (void)channel;
#endif
}

// On receipt, before touching what was handed over through `channel`.
inline void markHandoffReceived(const void *channel)
{
#ifdef VANTOR_TSAN
    __tsan_acquire(const_cast<void *>(channel));
#else
    (void)channel;
#endif
}
