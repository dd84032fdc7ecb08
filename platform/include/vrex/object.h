// The object base: an atomic reference count, the object lock, and QueryInterface driven by a
// table of interface entries, so no class hand-writes reference counting or interface casts.
//
//   class CThing : public vrex::ObjectRoot, public IThing {
//   public:
//       VREX_BEGIN_INTERFACE_MAP(CThing)
//           VREX_INTERFACE_ENTRY(IThing)
//           VREX_INTERFACE_ENTRY2(IDispatch, IThing)
//           VREX_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, marshaler_)
//       VREX_END_INTERFACE_MAP()
//       ...
//   };
//   vrex::ComPtr<vrex::ComObject<CThing>> thing;
//   HRESULT hr = vrex::ComObject<CThing>::Create(thing);   // built, `thing` holds the one ref
//
// ComObject<T> is the most derived class: it supplies QueryInterface, AddRef and Release once for
// every interface T derives from. The first entry of the map answers IUnknown, which makes it
// the object's identity.
#pragma once

#include <atomic>
#include <cassert>
#include <new>
#include <type_traits>
#include <utility>

#include "vrex/com_ptr.h"
#include "vrex/sync.h"

namespace vrex {

struct InterfaceEntry {
    const IID* iid;  // null ends the table
    // Plain entry: the interface pointer of the object.
    void* (*cast)(void* self);
    // Aggregate entry: hands the request to an inner object.
    HRESULT (*delegate)(void* self, REFIID riid, void** object);
};

class ObjectRoot {
  public:
    ObjectRoot() = default;
    ObjectRoot(const ObjectRoot&) = delete;
    ObjectRoot& operator=(const ObjectRoot&) = delete;

    // The count itself: one reference taken or given back, the new count returned. No class
    // declares its own (ComObject refuses one that does); a class that must act on particular
    // counts defines the count hooks described at ComObject.
    ULONG InternalAddRef() noexcept { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG InternalRelease() noexcept {
        const ULONG before = refs_.fetch_sub(1, std::memory_order_acq_rel);
        assert(before != 0 && "a reference was released that nobody held");
        return before - 1;
    }
    // Gives back one reference, in one atomic step, unless exactly `held` are held now: true
    // with the count left in `left`, or false with nothing changed.
    bool InternalReleaseUnless(ULONG held, ULONG& left) noexcept {
        ULONG n = refs_.load(std::memory_order_relaxed);
        do {
            if (n == held) return false;
            assert(n != 0 && "a reference was released that nobody held");
        } while (!refs_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel,
                                              std::memory_order_relaxed));
        left = n - 1;
        return true;
    }
    ULONG RefCount() const noexcept { return refs_.load(std::memory_order_acquire); }

    // Called with the count held at 1 right after construction; a failure destroys the object.
    HRESULT FinalConstruct() { return S_OK; }
    // Called once when the count reaches 0, before the object is deleted.
    void FinalRelease() {}

    // The object lock. A ScopedLock over ObjectLock() is what the thread-safety analysis sees
    // (fields marked VREX_GUARDED_BY(critSec_)); Lock and Unlock serve a ScopedLock over the
    // object itself, which the analysis does not follow.
    CriticalSection& ObjectLock() noexcept VREX_RETURN_CAPABILITY(critSec_) { return critSec_; }
    void Lock() { critSec_.Lock(); }
    void Unlock() { critSec_.Unlock(); }

    static HRESULT InternalQueryInterface(void* self, const InterfaceEntry* map, REFIID riid,
                                          void** object) noexcept {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!map || !map->iid) return E_NOINTERFACE;
        if (riid == IID_IUnknown) {
            auto* unknown = static_cast<IUnknown*>(map->cast(self));
            unknown->AddRef();
            *object = unknown;
            return S_OK;
        }
        for (const InterfaceEntry* e = map; e->iid; ++e) {
            if (!(*e->iid == riid)) continue;
            if (e->delegate) return e->delegate(self, riid, object);
            auto* itf = static_cast<IUnknown*>(e->cast(self));
            itf->AddRef();
            *object = itf;
            return S_OK;
        }
        return E_NOINTERFACE;
    }

  protected:
    ~ObjectRoot() = default;

    CriticalSection critSec_;

  private:
    std::atomic<ULONG> refs_{0};
};

#define VREX_BEGIN_INTERFACE_MAP(Class)                   \
    using InterfaceMapClass = Class;                      \
    static const ::vrex::InterfaceEntry* InterfaceMap() { \
        static const ::vrex::InterfaceEntry entries[] = {
#define VREX_INTERFACE_ENTRY(Itf)                                                                  \
    {&::vrex::IidOf<Itf>(),                                                                        \
     [](void* self) -> void* { return static_cast<Itf*>(static_cast<InterfaceMapClass*>(self)); }, \
     nullptr},
// An interface reached through one of its derived interfaces (IDispatch through IThing).
#define VREX_INTERFACE_ENTRY2(Itf, Via)                                                      \
    {&::vrex::IidOf<Itf>(),                                                                  \
     [](void* self) -> void* {                                                               \
         return static_cast<Itf*>(static_cast<Via*>(static_cast<InterfaceMapClass*>(self))); \
     },                                                                                      \
     nullptr},
// A request handed to an inner object held in `member` (a ComPtr<IUnknown>).
#define VREX_INTERFACE_ENTRY_AGGREGATE(iid, member)                                    \
    {&(iid), nullptr, [](void* self, REFIID riid, void** object) -> HRESULT {          \
         auto* me = static_cast<InterfaceMapClass*>(self);                             \
         return me->member ? me->member->QueryInterface(riid, object) : E_NOINTERFACE; \
     }},
#define VREX_END_INTERFACE_MAP()  \
    { nullptr, nullptr, nullptr } \
    }                             \
    ;                             \
    return entries;               \
    }

// The most derived class of every object. T may define static ObjectCreated() and
// ObjectDestroyed() (for a module's count of live objects), and the count hooks, for a class
// that must act on particular counts:
//
//   ULONG AddRefPolicy() noexcept;    // stands in for InternalAddRef in AddRef
//   ULONG ReleasePolicy() noexcept;   // stands in for InternalRelease in Release
//
// A hook takes or gives back exactly one reference, through ObjectRoot::InternalAddRef,
// InternalRelease or InternalReleaseUnless, itself or through a holder it hands the release to,
// and may do more around it (take a lock, change a module count). It returns the count it left.
// Release deletes the object when ReleasePolicy returns 0 and touches nothing of it after any
// other answer, so a holder that was handed the release may destroy the object itself, and the
// hook then returns what the holder's release left (nonzero). The first reference, Create's,
// is the plain count and never reaches a hook.
template <class T>
class ComObject final : public T {
    // Hiding the count's own members would bypass nothing here (they are called qualified)
    // and only mislead: the hooks are the one way to act on a count.
    static_assert(
        std::is_same_v<decltype(&T::InternalAddRef), decltype(&ObjectRoot::InternalAddRef)>,
        "define AddRefPolicy instead of hiding ObjectRoot::InternalAddRef");
    static_assert(
        std::is_same_v<decltype(&T::InternalRelease), decltype(&ObjectRoot::InternalRelease)>,
        "define ReleasePolicy instead of hiding ObjectRoot::InternalRelease");

  public:
    template <class... Args>
    explicit ComObject(Args&&... args) : T(std::forward<Args>(args)...) {
        if constexpr (requires { T::ObjectCreated(); }) T::ObjectCreated();
    }
    ~ComObject() {
        if constexpr (requires { T::ObjectDestroyed(); }) T::ObjectDestroyed();
    }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        using MapClass = typename T::InterfaceMapClass;
        return ObjectRoot::InternalQueryInterface(static_cast<MapClass*>(this), T::InterfaceMap(),
                                                  riid, object);
    }
    ULONG AddRef() override {
        if constexpr (requires(T & t) { t.AddRefPolicy(); })
            return T::AddRefPolicy();
        else
            return ObjectRoot::InternalAddRef();
    }
    ULONG Release() override {
        ULONG n;
        if constexpr (requires(T & t) { t.ReleasePolicy(); })
            n = T::ReleasePolicy();
        else
            n = ObjectRoot::InternalRelease();
        if (n == 0) {
            this->FinalRelease();
            delete this;
        }
        return n;
    }

    // Builds an object and hands `out` its first reference: the count is 1, FinalConstruct has
    // succeeded. On failure `out` is null and nothing is left behind. Whatever `out` held before
    // is released first.
    template <class... Args>
    static HRESULT Create(ComPtr<ComObject>& out, Args&&... args) noexcept {
        out.Reset();
        ComObject* p = nullptr;
        try {
            p = new ComObject(std::forward<Args>(args)...);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        // The first reference is the plain count, not an AddRef: a count hook sees only the
        // references taken after construction.
        p->ObjectRoot::InternalAddRef();
        HRESULT hr;
        try {
            hr = p->FinalConstruct();
        } catch (...) {
            hr = E_FAIL;
        }
        if (FAILED(hr)) {
            p->FinalRelease();
            delete p;
            return hr;
        }
        out = ComPtr<ComObject>::Adopt(p);
        return S_OK;
    }

    // Builds an object and asks it for `riid`; the object is destroyed again when that fails.
    template <class... Args>
    static HRESULT CreateAndQuery(REFIID riid, void** object, Args&&... args) noexcept {
        if (!object) return E_POINTER;
        *object = nullptr;
        ComPtr<ComObject> built;
        HRESULT hr = Create(built, std::forward<Args>(args)...);
        if (FAILED(hr)) return hr;
        return built->QueryInterface(riid, object);
    }
};

}  // namespace vrex
