// Connection points: the interfaces through which a source object tells connected sinks of its
// events, and enumerators over snapshots for them.
//
// A source answers IConnectionPointContainer; FindConnectionPoint gives the connection point of
// one event interface, whose Advise connects a sink and hands out a cookie that Unadvise takes
// back. The enumerators below own a snapshot taken once: each element holds its own reference,
// the snapshot is shared by an enumerator and its clones, and the last of them to go releases it.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "vrex/object.h"

struct IConnectionPoint;
struct IConnectionPointContainer;

struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
};
using LPCONNECTDATA = CONNECTDATA*;

struct IEnumConnections : IUnknown {
    static constexpr IID kIid = {
        0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
    // The caller releases each returned pUnk.
    virtual HRESULT Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;
};
inline constexpr const IID& IID_IEnumConnections = IEnumConnections::kIid;

struct IConnectionPoint : IUnknown {
    static constexpr IID kIid = {
        0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
    virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
    virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    virtual HRESULT Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;
};
inline constexpr const IID& IID_IConnectionPoint = IConnectionPoint::kIid;

struct IEnumConnectionPoints : IUnknown {
    static constexpr IID kIid = {
        0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
    // The caller releases each returned connection point.
    virtual HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;
};
inline constexpr const IID& IID_IEnumConnectionPoints = IEnumConnectionPoints::kIid;

struct IConnectionPointContainer : IUnknown {
    static constexpr IID kIid = {
        0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;
};
inline constexpr const IID& IID_IConnectionPointContainer = IConnectionPointContainer::kIid;

namespace vrex {

// How an element of a snapshot is handed out (one more reference) and given up.
template <class Itf>
struct InterfaceElement {
    static void AddRef(Itf* p) noexcept {
        if (p) p->AddRef();
    }
    static void Release(Itf* p) noexcept {
        if (p) p->Release();
    }
};
struct ConnectDataElement {
    static void AddRef(const CONNECTDATA& c) noexcept {
        InterfaceElement<IUnknown>::AddRef(c.pUnk);
    }
    static void Release(const CONNECTDATA& c) noexcept {
        InterfaceElement<IUnknown>::Release(c.pUnk);
    }
};

// Elements that hold one reference each, released when the last owner lets go.
template <class Elem, class Policy>
class ElementSnapshot {
  public:
    explicit ElementSnapshot(std::vector<Elem>&& items) noexcept : items_(std::move(items)) {}
    ElementSnapshot(const ElementSnapshot&) = delete;
    ElementSnapshot& operator=(const ElementSnapshot&) = delete;
    ~ElementSnapshot() {
        for (const Elem& e : items_) Policy::Release(e);
    }
    const std::vector<Elem>& Items() const noexcept { return items_; }

  private:
    std::vector<Elem> items_;
};

// An IEnumXxx over a snapshot, after the documented rules of the enumerator interfaces: Next
// gives S_OK when it returned all it was asked for and S_FALSE when fewer were left; a null
// count is allowed only when one element is asked for; Skip beyond the end gives S_FALSE and
// stays at the end; a clone shares the snapshot and starts at the same position. Safe to call
// from several threads at once.
template <class EnumItf, class Elem, class Policy>
class SnapshotEnum : public ObjectRoot, public EnumItf {
  public:
    using Snapshot = ElementSnapshot<Elem, Policy>;

    VREX_BEGIN_INTERFACE_MAP(SnapshotEnum)
    VREX_INTERFACE_ENTRY(EnumItf)
    VREX_END_INTERFACE_MAP()

    SnapshotEnum(std::shared_ptr<const Snapshot> snapshot, size_t pos) noexcept
        : snapshot_(std::move(snapshot)), pos_(pos) {}

    // Builds an enumerator that takes over `items`, whose references the caller already holds.
    // On failure (E_POINTER, E_OUTOFMEMORY) those references are released.
    static HRESULT Create(std::vector<Elem>&& items, EnumItf** out) noexcept {
        std::shared_ptr<const Snapshot> snapshot;
        try {
            snapshot = std::make_shared<const Snapshot>(std::move(items));
        } catch (...) {
            for (const Elem& e : items) Policy::Release(e);
            items.clear();
            if (out) *out = nullptr;
            return E_OUTOFMEMORY;
        }
        return Make(std::move(snapshot), 0, out);
    }

    HRESULT Next(ULONG count, Elem* elements, ULONG* fetched) override {
        if (fetched) *fetched = 0;
        if (!elements) return E_POINTER;
        if (count == 0 || (!fetched && count != 1)) return E_INVALIDARG;
        const std::vector<Elem>& items = snapshot_->Items();
        ScopedLock lock(*this);
        ULONG n = 0;
        while (n < count && pos_ < items.size()) {
            elements[n] = items[pos_++];
            Policy::AddRef(elements[n]);
            ++n;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }

    HRESULT Skip(ULONG count) override {
        const size_t size = snapshot_->Items().size();
        ScopedLock lock(*this);
        if (size - pos_ < count) {
            pos_ = size;
            return S_FALSE;
        }
        pos_ += count;
        return S_OK;
    }

    HRESULT Reset() override {
        ScopedLock lock(*this);
        pos_ = 0;
        return S_OK;
    }

    HRESULT Clone(EnumItf** out) override {
        size_t pos;
        {
            ScopedLock lock(*this);
            pos = pos_;
        }
        return Make(snapshot_, pos, out);
    }

  private:
    static HRESULT Make(std::shared_ptr<const Snapshot> snapshot, size_t pos,
                        EnumItf** out) noexcept {
        return ComObject<SnapshotEnum>::CreateAndQuery(
            IidOf<EnumItf>(), reinterpret_cast<void**>(out), std::move(snapshot), pos);
    }

    std::shared_ptr<const Snapshot> snapshot_;
    size_t pos_;  // under the object lock
};

using ConnectionsEnum = SnapshotEnum<IEnumConnections, CONNECTDATA, ConnectDataElement>;
using ConnectionPointsEnum =
    SnapshotEnum<IEnumConnectionPoints, IConnectionPoint*, InterfaceElement<IConnectionPoint>>;

}  // namespace vrex
