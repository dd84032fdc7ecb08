// The free-threaded marshaler (format and rules in vrex/marshal.h).
#include "vrex/marshal.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

namespace {

constexpr std::uint32_t kMagic = 0x4D544656;  // "VFTM" read as little-endian bytes
constexpr ULONG kPacketSize = 24;
constexpr DWORD kTableMask = MSHLFLAGS_TABLESTRONG | MSHLFLAGS_TABLEWEAK;
constexpr DWORD kKnownFlags = kTableMask | MSHLFLAGS_NOPING;

bool InProcess(DWORD context) {
    return context == MSHCTX_INPROC || context == MSHCTX_CROSSCTX;
}

bool ValidFlags(DWORD flags) {
    return (flags & ~kKnownFlags) == 0 && (flags & kTableMask) != kTableMask;
}

// Whether the data holds a reference of its own on the pointer.
bool HoldsReference(DWORD flags) {
    return (flags & MSHLFLAGS_TABLEWEAK) == 0;
}

std::uint64_t ProcessId() {
    return static_cast<std::uint64_t>(::getpid());
}

struct Packet {
    DWORD flags = 0;
    IUnknown* pointer = nullptr;
};

HRESULT WritePacket(IStream* stream, const Packet& packet) {
    unsigned char bytes[kPacketSize];
    const std::uint64_t pid = ProcessId();
    const auto pointer = reinterpret_cast<std::uintptr_t>(packet.pointer);
    const std::uint64_t pointerBits = pointer;
    std::memcpy(bytes, &kMagic, 4);
    std::memcpy(bytes + 4, &packet.flags, 4);
    std::memcpy(bytes + 8, &pid, 8);
    std::memcpy(bytes + 16, &pointerBits, 8);
    ULONG written = 0;
    HRESULT hr = stream->Write(bytes, kPacketSize, &written);
    if (FAILED(hr)) return hr;
    return written == kPacketSize ? S_OK : STG_E_MEDIUMFULL;
}

// Reads one packet and checks it before anything trusts the pointer in it.
HRESULT ReadPacket(IStream* stream, Packet* packet) {
    unsigned char bytes[kPacketSize];
    ULONG read = 0;
    HRESULT hr = stream->Read(bytes, kPacketSize, &read);
    if (FAILED(hr)) return hr;
    if (read != kPacketSize) return STG_E_READFAULT;
    std::uint32_t magic;
    DWORD flags;
    std::uint64_t pid, pointerBits;
    std::memcpy(&magic, bytes, 4);
    std::memcpy(&flags, bytes + 4, 4);
    std::memcpy(&pid, bytes + 8, 8);
    std::memcpy(&pointerBits, bytes + 16, 8);
    if (magic != kMagic || !ValidFlags(flags) || pid != ProcessId() || pointerBits == 0)
        return E_UNEXPECTED;
    packet->flags = flags;
    packet->pointer = reinterpret_cast<IUnknown*>(static_cast<std::uintptr_t>(pointerBits));
    return S_OK;
}

class FreeThreadedMarshaler final : public IMarshal {
  public:
    explicit FreeThreadedMarshaler(IUnknown* outer) : outer_(outer ? outer : &inner_) {}
    FreeThreadedMarshaler(const FreeThreadedMarshaler&) = delete;
    FreeThreadedMarshaler& operator=(const FreeThreadedMarshaler&) = delete;

    IUnknown* Inner() { return &inner_; }

    // IMarshal's IUnknown belongs to the outer object.
    HRESULT QueryInterface(REFIID riid, void** object) override {
        return outer_->QueryInterface(riid, object);
    }
    ULONG AddRef() override { return outer_->AddRef(); }
    ULONG Release() override { return outer_->Release(); }

    HRESULT GetUnmarshalClass(REFIID, void*, DWORD context, void*, DWORD flags,
                              CLSID* cid) override {
        if (!cid) return E_POINTER;
        *cid = CLSID_NULL;
        if (!InProcess(context)) return E_NOTIMPL;
        if (!ValidFlags(flags)) return E_INVALIDARG;
        *cid = CLSID_InProcFreeMarshaler;
        return S_OK;
    }

    HRESULT GetMarshalSizeMax(REFIID, void*, DWORD context, void*, DWORD flags,
                              DWORD* size) override {
        if (!size) return E_POINTER;
        *size = 0;
        if (!InProcess(context)) return E_NOTIMPL;
        if (!ValidFlags(flags)) return E_INVALIDARG;
        *size = kPacketSize;
        return S_OK;
    }

    // pv may be null: the outer object is then asked for riid.
    HRESULT MarshalInterface(IStream* stream, REFIID riid, void* pv, DWORD context, void*,
                             DWORD flags) override {
        if (!stream) return E_INVALIDARG;
        if (!InProcess(context)) return E_NOTIMPL;
        if (!ValidFlags(flags)) return E_INVALIDARG;
        try {
            auto* source = pv ? static_cast<IUnknown*>(pv) : outer_;
            // Asking for riid checks that the pointer serves it and takes the data's reference.
            IUnknown* itf = nullptr;
            HRESULT hr = source->QueryInterface(riid, reinterpret_cast<void**>(&itf));
            if (FAILED(hr)) return hr;
            if (!itf) return E_NOINTERFACE;
            hr = WritePacket(stream, Packet{flags, itf});
            if (FAILED(hr) || !HoldsReference(flags)) itf->Release();
            return hr;
        } catch (...) {
            return E_FAIL;
        }
    }

    HRESULT UnmarshalInterface(IStream* stream, REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!stream) return E_INVALIDARG;
        try {
            Packet packet;
            HRESULT hr = ReadPacket(stream, &packet);
            if (FAILED(hr)) return hr;
            hr = packet.pointer->QueryInterface(riid, object);
            // Normal data is used up by its one unmarshal, whether or not riid was served:
            // nobody can unmarshal it again, so its reference must not outlive this call.
            if ((packet.flags & kTableMask) == MSHLFLAGS_NORMAL) packet.pointer->Release();
            return hr;
        } catch (...) {
            return E_FAIL;
        }
    }

    HRESULT ReleaseMarshalData(IStream* stream) override {
        if (!stream) return E_INVALIDARG;
        try {
            Packet packet;
            HRESULT hr = ReadPacket(stream, &packet);
            if (FAILED(hr)) return hr;
            if (HoldsReference(packet.flags)) packet.pointer->Release();
            return S_OK;
        } catch (...) {
            return E_FAIL;
        }
    }

    // There are no proxies to cut off: callers hold the object itself.
    HRESULT DisconnectObject(DWORD) override { return S_OK; }

  private:
    // The non-delegating IUnknown: the inner object's own count and identity.
    class Unknown final : public IUnknown {
      public:
        explicit Unknown(FreeThreadedMarshaler* owner) : owner_(owner) {}
        HRESULT QueryInterface(REFIID riid, void** object) override {
            if (!object) return E_POINTER;
            *object = nullptr;
            if (riid == IID_IUnknown) {
                AddRef();
                *object = static_cast<IUnknown*>(this);
                return S_OK;
            }
            if (riid == IID_IMarshal) {
                IMarshal* marshal = owner_;
                marshal->AddRef();  // counted on the outer object
                *object = marshal;
                return S_OK;
            }
            return E_NOINTERFACE;
        }
        ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
        ULONG Release() override {
            ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
            if (n == 0) delete owner_;
            return n;
        }

      private:
        FreeThreadedMarshaler* owner_;
        std::atomic<ULONG> refs_{1};
    };

    Unknown inner_{this};
    IUnknown* outer_;
};

}  // namespace

VREX_C_API HRESULT CoCreateFreeThreadedMarshaler(IUnknown* punkOuter,
                                                 IUnknown** ppunkMarshal) noexcept {
    if (!ppunkMarshal) return E_INVALIDARG;
    *ppunkMarshal = nullptr;
    auto* marshaler = new (std::nothrow) FreeThreadedMarshaler(punkOuter);
    if (!marshaler) return E_OUTOFMEMORY;
    *ppunkMarshal = marshaler->Inner();
    return S_OK;
}
