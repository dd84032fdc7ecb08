// The event source of a content object (rules in content_events.h).
#include "access/content_events.h"

#include <cassert>
#include <new>
#include <utility>

#include "vrex/com_ptr.h"
#include "vrex/sync.h"

namespace vrexlog {

ContentEvents::ContentEvents(vrex::ObjectRoot& owner, size_t maxConnections)
    : ownerLock_(owner.ObjectLock()),
      maxConnections_(maxConnections < kMaxConnections ? maxConnections : kMaxConnections) {}

// The owner is being destroyed: nobody else can reach the list any more, and the slots give
// their sinks back.
ContentEvents::~ContentEvents() = default;

HRESULT ContentEvents::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    std::vector<IConnectionPoint*> points;
    try {
        points.reserve(1);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // The enumerator takes over the reference.
    points.push_back(vrex::ComPtr<IConnectionPoint>(&point_).Detach());
    return vrex::ConnectionPointsEnum::Create(std::move(points), ppEnum);
}

HRESULT ContentEvents::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    if (!(riid == IID_IVrexLogContentEvents)) return CONNECT_E_NOCONNECTION;
    *ppCP = vrex::ComPtr<IConnectionPoint>(&point_).Detach();
    return S_OK;
}

HRESULT ContentEvents::Advise(IUnknown* sink, DWORD* cookie) noexcept {
    if (cookie) *cookie = 0;
    if (!sink || !cookie) return E_POINTER;

    vrex::ComPtr<IVrexLogContentEvents> events;
    HRESULT hr;
    try {
        hr = sink->QueryInterface(IID_IVrexLogContentEvents, events.PutVoid());
    } catch (...) {
        return E_FAIL;
    }
    if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
    if (FAILED(hr)) return hr;
    if (!events) return CONNECT_E_CANNOTCONNECT;

    // `events` is declared before the lock, so a refused sink is released after leaving it.
    vrex::ScopedLock lock(ownerLock_);
    size_t i = 0;
    while (i < slots_.size() && slots_[i].sink) ++i;
    if (i == slots_.size()) {
        if (slots_.size() >= maxConnections_) return CONNECT_E_ADVISELIMIT;
        try {
            slots_.emplace_back();
        } catch (const std::bad_alloc&) {
            return CONNECT_E_ADVISELIMIT;
        }
        slotCount_.store(slots_.size(), std::memory_order_release);
    }
    slots_[i].cookie = NewCookie();
    slots_[i].sink = std::move(events);
    *cookie = slots_[i].cookie;
    return S_OK;
}

DWORD ContentEvents::NewCookie() noexcept {
    for (;;) {
        const DWORD cookie = nextCookie_++;
        if (nextCookie_ == 0) {
            nextCookie_ = 1;
            cookiesWrapped_ = true;
        }
        if (!cookiesWrapped_) return cookie;
        // After 2^32 - 1 connections, skip the cookies still in use. One is free: there are
        // fewer connections than cookies.
        bool inUse = false;
        for (const Slot& slot : slots_)
            if (slot.sink && slot.cookie == cookie) inUse = true;
        if (!inUse) return cookie;
    }
}

HRESULT ContentEvents::Unadvise(DWORD cookie) noexcept {
    if (cookie == 0) return CONNECT_E_NOCONNECTION;
    vrex::ComPtr<IVrexLogContentEvents> released;  // let go of after leaving the lock
    vrex::ScopedLock lock(ownerLock_);
    for (Slot& slot : slots_) {
        if (slot.sink && slot.cookie == cookie) {
            released = std::move(slot.sink);
            slot.cookie = 0;
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

HRESULT ContentEvents::EnumConnections(IEnumConnections** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::vector<CONNECTDATA> items;
    {
        vrex::ScopedLock lock(ownerLock_);
        size_t filled = 0;
        for (const Slot& slot : slots_)
            if (slot.sink) ++filled;
        try {
            items.reserve(filled);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        // The enumerator takes over a reference on each sink.
        for (const Slot& slot : slots_)
            if (slot.sink)
                items.push_back(
                    CONNECTDATA{vrex::ComPtr<IUnknown>(slot.sink).Detach(), slot.cookie});
    }
    return vrex::ConnectionsEnum::Create(std::move(items), out);
}

template <class Call>
HRESULT ContentEvents::Fire(Call call) noexcept {
    // No sink runs under the object lock: one that waits for a thread that needs the lock
    // would never return.
    assert(!ownerLock_.HeldByThisThread() && "an event fired under the object lock");
    const size_t n = slotCount_.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) {
        // The reference keeps the sink alive through its call even if it is disconnected
        // meanwhile, by itself or by another thread; it is let go of with no lock held.
        vrex::ComPtr<IVrexLogContentEvents> sink;
        {
            vrex::ScopedLock lock(ownerLock_);
            if (i < slots_.size()) sink = slots_[i].sink;
        }
        if (!sink) continue;
        try {
            (void)call(sink.Get());
        } catch (...) {
            return E_FAIL;
        }
    }
    return S_OK;
}

HRESULT ContentEvents::FireAddLogRecord(LONG Index) noexcept {
    return Fire([Index](IVrexLogContentEvents* sink) { return sink->AddLogRecord(Index); });
}

HRESULT ContentEvents::FireDeleteLogRecord(LONG Index) noexcept {
    return Fire([Index](IVrexLogContentEvents* sink) { return sink->DeleteLogRecord(Index); });
}

HRESULT ContentEvents::FireClearLog() noexcept {
    return Fire([](IVrexLogContentEvents* sink) { return sink->ClearLog(); });
}

HRESULT ContentEvents::FireDestroyLog() noexcept {
    return Fire([](IVrexLogContentEvents* sink) { return sink->DestroyLog(); });
}

// The connection point: its own identity, the owner's reference count.

HRESULT ContentEvents::Point::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(riid == IID_IUnknown) && !(riid == IID_IConnectionPoint)) return E_NOINTERFACE;
    *object = vrex::ComPtr<IConnectionPoint>(this).Detach();
    return S_OK;
}

ULONG ContentEvents::Point::AddRef() {
    return static_cast<IConnectionPointContainer&>(events_).AddRef();
}

ULONG ContentEvents::Point::Release() {
    return static_cast<IConnectionPointContainer&>(events_).Release();
}

HRESULT ContentEvents::Point::GetConnectionInterface(IID* pIID) {
    if (!pIID) return E_POINTER;
    *pIID = IID_IVrexLogContentEvents;
    return S_OK;
}

HRESULT ContentEvents::Point::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
    if (!ppCPC) return E_POINTER;
    *ppCPC = vrex::ComPtr<IConnectionPointContainer>(&events_).Detach();
    return S_OK;
}

HRESULT ContentEvents::Point::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
    return events_.Advise(pUnkSink, pdwCookie);
}

HRESULT ContentEvents::Point::Unadvise(DWORD dwCookie) {
    return events_.Unadvise(dwCookie);
}

HRESULT ContentEvents::Point::EnumConnections(IEnumConnections** ppEnum) {
    return events_.EnumConnections(ppEnum);
}

}  // namespace vrexlog
