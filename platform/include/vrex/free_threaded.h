// The root of a free-threaded object: ObjectRoot plus the aggregated free-threaded marshaler.
//
//   class CThing : public vrex::FreeThreadedObjectRoot<CThing>, public IThing {
//   public:
//       VREX_BEGIN_INTERFACE_MAP(CThing)
//           VREX_INTERFACE_ENTRY(IThing)
//           VREX_INTERFACE_ENTRY_FREE_THREADED_MARSHALER()
//       VREX_END_INTERFACE_MAP()
//   };
//
// FinalConstruct aggregates the marshaler on the object's identity (the first entry of its map)
// while ComObject holds the count at 1; FinalRelease releases it. A class with its own
// FinalConstruct or FinalRelease calls AggregateMarshaler() / ReleaseMarshaler() from them.
#pragma once

#include "vrex/marshal.h"
#include "vrex/object.h"

namespace vrex {

template <class Derived>
class FreeThreadedObjectRoot : public ObjectRoot {
  public:
    HRESULT FinalConstruct() { return AggregateMarshaler(); }
    void FinalRelease() { ReleaseMarshaler(); }

  protected:
    FreeThreadedObjectRoot() = default;
    ~FreeThreadedObjectRoot() = default;

    HRESULT AggregateMarshaler() noexcept {
        using MapClass = typename Derived::InterfaceMapClass;
        auto* self = static_cast<MapClass*>(static_cast<Derived*>(this));
        auto* identity = static_cast<IUnknown*>(Derived::InterfaceMap()->cast(self));
        return CoCreateFreeThreadedMarshaler(identity, marshaler_.Put());
    }
    void ReleaseMarshaler() noexcept { marshaler_.Reset(); }

    // The inner object's non-delegating IUnknown.
    ComPtr<IUnknown> marshaler_;
};

}  // namespace vrex

#define VREX_INTERFACE_ENTRY_FREE_THREADED_MARSHALER() \
    VREX_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, marshaler_)
