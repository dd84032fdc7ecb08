// The event source of a content object: its connection-point container, its one connection
// point for IVrexLogContentEvents with the list of connected sinks, and the firing operations.
//
// The content object derives from ContentEvents and hands it its object root:
//
//   class CVrexLogContent : public vrex::FreeThreadedObjectRoot<CVrexLogContent>,
//                           public IVrexLogContent, public ContentEvents {
//       // The cast picks the owner: a bare *this would also match the deleted copy constructor.
//       CVrexLogContent() : ContentEvents(static_cast<vrex::ObjectRoot&>(*this)) {}
//       VREX_BEGIN_INTERFACE_MAP(CVrexLogContent) ...
//           VREX_INTERFACE_ENTRY(IConnectionPointContainer)
//
// The container's IUnknown is the content object's own (its QueryInterface, its count). The
// connection point is a sub-object: its QueryInterface answers IConnectionPoint and IUnknown
// only, but its AddRef and Release count on the content object, so a reference held on the
// point or the container keeps the content object, and with it the open log, alive. The sink
// list is guarded by the owner's object lock, the same lock as the content object's operations.
//
// Sinks. The list is an ordered list of slots, each empty or holding one sink's
// IVrexLogContentEvents with one reference. A connection takes the first empty slot, or a new
// one at the end; a disconnection empties its slot and moves nobody. Slots are never removed,
// so a position names the same connection for as long as it lasts. Each connection gets a
// nonzero cookie that no other live connection has: a cookie handed back by Unadvise is never
// confused with the connection that reuses its slot.
//
// Firing walks the slots in place and allocates nothing: it reads the number of slots without
// the lock, then for each slot takes the lock only to fetch the sink and add a reference, and
// calls the sink with no lock held, through its method table. A sink may therefore call back
// into the content object, fire nested events, or connect and disconnect, from inside its
// event. What a sink returns is ignored; a sink that raises an exception stops the loop, and
// the firing operation reports E_FAIL so that the caller can say what its contract says.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "VrexLog.h"
#include "vrex/com_ptr.h"
#include "vrex/connpoint.h"
#include "vrex/object.h"

namespace vrexlog {

class ContentEvents : public IConnectionPointContainer {
  public:
    // Cookies are 32-bit and unique among live connections, so there can never be more.
    static constexpr size_t kMaxConnections = 0xFFFF0000u;

    // `owner` is the object whose lock guards the list; it must be the object this is a base
    // of. `maxConnections` bounds the list, beyond which Advise answers CONNECT_E_ADVISELIMIT.
    explicit ContentEvents(vrex::ObjectRoot& owner, size_t maxConnections = kMaxConnections);
    ContentEvents(const ContentEvents&) = delete;
    ContentEvents& operator=(const ContentEvents&) = delete;

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    // The connection point, without a reference added.
    IConnectionPoint* ConnectionPoint() noexcept { return &point_; }

    // Fire one event to every connected sink on the calling thread. The caller must not hold
    // the object lock (a debug build asserts it). S_OK, or E_FAIL when a sink raised an
    // exception and the loop stopped.
    HRESULT FireAddLogRecord(LONG Index) noexcept VREX_EXCLUDES(ownerLock_);
    HRESULT FireDeleteLogRecord(LONG Index) noexcept VREX_EXCLUDES(ownerLock_);
    HRESULT FireClearLog() noexcept VREX_EXCLUDES(ownerLock_);
    HRESULT FireDestroyLog() noexcept VREX_EXCLUDES(ownerLock_);

  protected:
    // Every sink still connected is released.
    ~ContentEvents();

  private:
    class Point final : public IConnectionPoint {
      public:
        explicit Point(ContentEvents& events) : events_(events) {}
        HRESULT QueryInterface(REFIID riid, void** object) override;
        ULONG AddRef() override;
        ULONG Release() override;
        HRESULT GetConnectionInterface(IID* pIID) override;
        HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
        HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
        HRESULT Unadvise(DWORD dwCookie) override;
        HRESULT EnumConnections(IEnumConnections** ppEnum) override;

      private:
        ContentEvents& events_;
    };

    struct Slot {
        vrex::ComPtr<IVrexLogContentEvents> sink;  // null: the slot is empty
        DWORD cookie = 0;
    };

    HRESULT Advise(IUnknown* sink, DWORD* cookie) noexcept;
    HRESULT Unadvise(DWORD cookie) noexcept;
    HRESULT EnumConnections(IEnumConnections** out) noexcept;
    DWORD NewCookie() noexcept VREX_REQUIRES(ownerLock_);
    template <class Call>
    HRESULT Fire(Call call) noexcept VREX_EXCLUDES(ownerLock_);

    // The owner's object lock.
    vrex::CriticalSection& ownerLock_;
    Point point_{*this};
    const size_t maxConnections_;

    std::vector<Slot> slots_ VREX_GUARDED_BY(ownerLock_);
    DWORD nextCookie_ VREX_GUARDED_BY(ownerLock_) = 1;
    bool cookiesWrapped_ VREX_GUARDED_BY(ownerLock_) = false;
    // slots_.size(), published for the firing loop's first, unlocked read.
    std::atomic<size_t> slotCount_{0};
};

}  // namespace vrexlog
