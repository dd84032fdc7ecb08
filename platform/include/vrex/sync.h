// Critical sections and the scoped lock guard.
#pragma once

#include <mutex>

namespace vrex {

// A re-entrant lock: the thread that holds it may enter again, and must leave once per entry.
class CriticalSection {
  public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }
    bool TryLock() { return mutex_.try_lock(); }

  private:
    std::recursive_mutex mutex_;
};

// Holds a pointer to its owner (a critical section, or any object with Lock and Unlock) and an
// acquired flag. Unlock() releases only when the flag is set and then clears it, so a guard may
// be released early, for instance before an event is fired, and its destruction does not release
// twice.
class ScopedLock {
  public:
    template <class Owner>
    explicit ScopedLock(Owner& owner, bool lockNow = true)
        : owner_(&owner),
          lock_([](void* o) { static_cast<Owner*>(o)->Lock(); }),
          unlock_([](void* o) { static_cast<Owner*>(o)->Unlock(); }) {
        if (lockNow) Lock();
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
    virtual ~ScopedLock() { Unlock(); }

    void Lock() {
        if (!acquired_) {
            lock_(owner_);
            acquired_ = true;
        }
    }
    void Unlock() {
        if (acquired_) {
            unlock_(owner_);
            acquired_ = false;
        }
    }
    bool IsLocked() const { return acquired_; }

  private:
    void* owner_;
    void (*lock_)(void*);
    void (*unlock_)(void*);
    bool acquired_ = false;
};

}  // namespace vrex
