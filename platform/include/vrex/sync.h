// Critical sections and the scoped lock guard.
//
// Clang's thread-safety analysis (-Wthread-safety) checks the locking at compile time: a field
// marked VREX_GUARDED_BY(lock) may be touched only where a ScopedLock over that CriticalSection
// is visibly held, a function marked VREX_REQUIRES(lock) only be called there, and one marked
// VREX_EXCLUDES(lock) not be called there. The analysis follows locks taken by a ScopedLock over
// a CriticalSection, and through an accessor marked VREX_RETURN_CAPABILITY, such as
// ObjectRoot::ObjectLock(); it does not follow one taken over another owner (any class with
// Lock and Unlock) or by calling Lock and Unlock by hand. Other compilers ignore the marks.
#pragma once

#include <mutex>

#ifndef NDEBUG
#include <atomic>
#include <cassert>
#include <thread>
#endif

#if defined(__clang__)
#define VREX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VREX_THREAD_ANNOTATION(x)
#endif

#define VREX_CAPABILITY(x) VREX_THREAD_ANNOTATION(capability(x))
#define VREX_SCOPED_CAPABILITY VREX_THREAD_ANNOTATION(scoped_lockable)
#define VREX_GUARDED_BY(x) VREX_THREAD_ANNOTATION(guarded_by(x))
#define VREX_REQUIRES(...) VREX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VREX_ACQUIRE(...) VREX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VREX_RELEASE(...) VREX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VREX_TRY_ACQUIRE(...) VREX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VREX_EXCLUDES(...) VREX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VREX_RETURN_CAPABILITY(x) VREX_THREAD_ANNOTATION(lock_returned(x))
#define VREX_NO_THREAD_SAFETY_ANALYSIS VREX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vrex {

// A re-entrant lock: the thread that holds it may enter again, and must leave once per entry.
//
// Lock, Unlock and TryLock are what an owner's own Lock and Unlock forward to, and carry no
// marks: an owner forwarding to them without marks of its own would be told it leaves the lock
// held. Code that the analysis checks takes the lock through a ScopedLock over it.
//
// A debug build also knows which thread holds it, for asserting a rule of the form "the caller
// must not hold this lock" where the rule is stated (HeldByThisThread).
class VREX_CAPABILITY("mutex") CriticalSection {
  public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Lock() {
        mutex_.lock();
        NoteEntered();
    }
    void Unlock() {
        NoteLeaving();
        mutex_.unlock();
    }
    bool TryLock() {
        if (!mutex_.try_lock()) return false;
        NoteEntered();
        return true;
    }

#ifndef NDEBUG
    // Whether the calling thread holds the lock now. Debug builds only: use it in assert.
    bool HeldByThisThread() const noexcept {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
#endif

  private:
#ifndef NDEBUG
    // Written only by the holder, under the mutex; read by any thread, which can only see its
    // own id there if it holds the lock.
    void NoteEntered() noexcept {
        if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void NoteLeaving() noexcept {
        assert(HeldByThisThread() && "a lock was left by a thread that does not hold it");
        if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    }
    std::atomic<std::thread::id> owner_{};
    unsigned depth_ = 0;
#else
    void NoteEntered() noexcept {}
    void NoteLeaving() noexcept {}
#endif
    std::recursive_mutex mutex_;
};

// Holds a pointer to its owner (a critical section, or any object with Lock and Unlock) and an
// acquired flag. Unlock() releases only when the flag is set and then clears it, so a guard may
// be released early, for instance before an event is fired, and its destruction does not release
// twice. Over a CriticalSection the analysis sees what the guard holds; over another owner it
// sees nothing (see the top of this file).
class VREX_SCOPED_CAPABILITY ScopedLock {
  public:
    explicit ScopedLock(CriticalSection& lock) VREX_ACQUIRE(lock) VREX_NO_THREAD_SAFETY_ANALYSIS
        : ScopedLock(lock, 0) {}
    template <class Owner>
    explicit ScopedLock(Owner& owner) VREX_NO_THREAD_SAFETY_ANALYSIS : ScopedLock(owner, 0) {}
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
    virtual ~ScopedLock() VREX_RELEASE() VREX_NO_THREAD_SAFETY_ANALYSIS { Unlock(); }

    void Lock() VREX_ACQUIRE() VREX_NO_THREAD_SAFETY_ANALYSIS {
        if (!acquired_) {
            lock_(owner_);
            acquired_ = true;
        }
    }
    void Unlock() VREX_RELEASE() VREX_NO_THREAD_SAFETY_ANALYSIS {
        if (acquired_) {
            unlock_(owner_);
            acquired_ = false;
        }
    }
    bool IsLocked() const { return acquired_; }

  private:
    template <class Owner>
    ScopedLock(Owner& owner, int) VREX_NO_THREAD_SAFETY_ANALYSIS
        : owner_(&owner),
          lock_([](void* o) { static_cast<Owner*>(o)->Lock(); }),
          unlock_([](void* o) { static_cast<Owner*>(o)->Unlock(); }) {
        Lock();
    }

    void* owner_;
    void (*lock_)(void*);
    void (*unlock_)(void*);
    bool acquired_ = false;
};

}  // namespace vrex
