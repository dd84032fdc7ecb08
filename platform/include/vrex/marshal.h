// IMarshal and the free-threaded marshaler.
//
// This platform has no apartments and no remoting: an interface pointer is valid on every thread
// of its process and nowhere else. The free-threaded marshaler therefore serves the in-process
// destination contexts (MSHCTX_INPROC, MSHCTX_CROSSCTX) by writing the pointer itself into the
// stream, and refuses the others with E_NOTIMPL, where the original platform would hand them to
// its standard marshaler.
//
// Marshal data written by MarshalInterface (24 bytes, little-endian, read back by any
// free-threaded marshaler of the same process):
//
//   offset 0   uint32  magic "VFTM"
//   offset 4   uint32  the marshal flags (MSHLFLAGS_*)
//   offset 8   uint64  the id of the writing process
//   offset 16  uint64  the interface pointer
//
// The data owns one reference on the pointer unless it was written MSHLFLAGS_TABLEWEAK.
// UnmarshalInterface of MSHLFLAGS_NORMAL data hands that reference over (the data is used up);
// table data keeps it until ReleaseMarshalData. Data from another process, or anything that is
// not such a packet, is refused (E_UNEXPECTED) and never dereferenced.
//
// Aggregation: CoCreateFreeThreadedMarshaler(outer, &inner) gives the inner object's own,
// non-delegating IUnknown, which the outer object keeps and releases in its final release. The
// inner's IMarshal delegates QueryInterface, AddRef and Release to the outer object, so a client
// holding IMarshal holds the outer object, and QueryInterface from IMarshal reaches the outer's
// identity. The inner holds no reference on its outer (that would be a cycle). A null outer gives
// a marshaler that stands alone (its IMarshal's IUnknown is its own), as unmarshalers are made.
#pragma once

#include "vrex/stream.h"

// Destination contexts.
inline constexpr DWORD MSHCTX_LOCAL = 0;
inline constexpr DWORD MSHCTX_NOSHAREDMEM = 1;
inline constexpr DWORD MSHCTX_DIFFERENTMACHINE = 2;
inline constexpr DWORD MSHCTX_INPROC = 3;
inline constexpr DWORD MSHCTX_CROSSCTX = 4;

// Marshal flags.
inline constexpr DWORD MSHLFLAGS_NORMAL = 0;
inline constexpr DWORD MSHLFLAGS_TABLESTRONG = 1;
inline constexpr DWORD MSHLFLAGS_TABLEWEAK = 2;
inline constexpr DWORD MSHLFLAGS_NOPING = 4;

struct IMarshal : IUnknown {
    static constexpr IID kIid = {0x00000003, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    virtual HRESULT GetUnmarshalClass(REFIID riid, void* pv, DWORD dwDestContext,
                                      void* pvDestContext, DWORD mshlflags, CLSID* pCid) = 0;
    virtual HRESULT GetMarshalSizeMax(REFIID riid, void* pv, DWORD dwDestContext,
                                      void* pvDestContext, DWORD mshlflags, DWORD* pSize) = 0;
    virtual HRESULT MarshalInterface(IStream* pStm, REFIID riid, void* pv, DWORD dwDestContext,
                                     void* pvDestContext, DWORD mshlflags) = 0;
    virtual HRESULT UnmarshalInterface(IStream* pStm, REFIID riid, void** ppv) = 0;
    virtual HRESULT ReleaseMarshalData(IStream* pStm) = 0;
    virtual HRESULT DisconnectObject(DWORD dwReserved) = 0;
};
inline constexpr const IID& IID_IMarshal = IMarshal::kIid;
using LPMARSHAL = IMarshal*;

// The class that GetUnmarshalClass names for in-process data.
inline constexpr CLSID CLSID_InProcFreeMarshaler = {
    0x0000033A, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Creates a free-threaded marshaler aggregated on punkOuter (or standing alone when it is null)
// and returns its non-delegating IUnknown with one reference. E_INVALIDARG for a null
// ppunkMarshal, E_OUTOFMEMORY when it cannot be allocated.
VREX_C_API HRESULT CoCreateFreeThreadedMarshaler(IUnknown* punkOuter,
                                                 IUnknown** ppunkMarshal) noexcept;
