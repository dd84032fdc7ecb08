// VrexLog's automation contract: the interfaces, their identifiers, the class and the type
// library, as a compiled client sees them.
//
// Every interface is dual: it derives from IDispatch, so its method table holds the three
// IUnknown slots, the four IDispatch slots, then the methods below in declaration order. A
// client built by another compiler may call the methods by slot number (8th slot = index 7).
// `long` in the automation types is 32 bits wide, hence LONG. The GUIDs are fixed forever:
// registrations and compiled clients depend on them.
//
// A client needs only this header and libvrexplatform.
#pragma once

#include "vrex/dispatch.h"

// Action type of a log record. Carried as a signed 32-bit number and never checked: any value
// is stored and returned unchanged.
enum tagVorexLog_ActionType : LONG {
    VLAT_CHANGE = 0,
    VLAT_DELETE = 1,
};
using VorexLog_ActionType = tagVorexLog_ActionType;
static_assert(sizeof(tagVorexLog_ActionType) == 4);

struct IVrexLogAM;
struct IVrexLogContent;

// The type library VREXLOGLib 1.0 and its one creatable class.
inline constexpr GUID LIBID_VREXLOGLib = {
    0x4EA68B0D, 0xB21D, 0x4B0F, {0xA0, 0x4B, 0xFD, 0x09, 0x67, 0x60, 0x97, 0x64}};
inline constexpr WORD VREXLOGLib_MajorVersion = 1;
inline constexpr WORD VREXLOGLib_MinorVersion = 0;
inline constexpr CLSID CLSID_VrexLog = {
    0xEF20B4DF, 0xBBD8, 0x465A, {0xAA, 0x74, 0xA4, 0xCF, 0xC8, 0xA3, 0x80, 0xEB}};

// The root object: a door to action managers and dictionary logs.
struct IVrexLog : IDispatch {
    static constexpr IID kIid = {
        0xD7B6E8CD, 0x1801, 0x4A7C, {0xBA, 0x22, 0xAB, 0xED, 0x90, 0x91, 0x90, 0xA6}};
    // DISPID 1, property get.
    virtual HRESULT get_ActionMan(BSTR User, LONG DirID, IVrexLogAM** pVal) = 0;
    // DISPID 2, property get.
    virtual HRESULT get_DictionaryLog(LONG DirID, BSTR DictUUID, IVrexLogContent** pVal) = 0;
    // DISPID 3, method.
    virtual HRESULT DestroyDictionaryLog(LONG DirID, BSTR DictUUID) = 0;
};

// Appends records to any dictionary's log on behalf of one user.
struct IVrexLogAM : IDispatch {
    static constexpr IID kIid = {
        0x719B6245, 0xC977, 0x4100, {0xBB, 0xD8, 0xF5, 0xE2, 0xE9, 0x15, 0xD1, 0x1B}};
    // DISPID 1, method. `Data` is passed by value (24 bytes, in memory).
    virtual HRESULT AddLogRecord(BSTR DictUUID, tagVorexLog_ActionType Type, BSTR SDescription,
                                 BSTR FDescription, VARIANT Data) = 0;
};

// One dictionary's log.
struct IVrexLogContent : IDispatch {
    static constexpr IID kIid = {
        0x902259C9, 0x168F, 0x4EB5, {0x99, 0x6C, 0xD9, 0xA2, 0xB1, 0x64, 0x09, 0xDA}};
    // DISPID 1, property get.
    virtual HRESULT get_Count(LONG* pVal) = 0;
    // DISPID 2, method.
    virtual HRESULT ReadLogRecord(LONG Item, BSTR* pUser, BSTR* pDictUUID, DATE* pDate,
                                  BSTR* pSDescription, BSTR* pFDescription,
                                  tagVorexLog_ActionType* pType, VARIANT* pData) = 0;
    // DISPID 3, method.
    virtual HRESULT DeleteRecord(LONG Item) = 0;
    // DISPID 4, method.
    virtual HRESULT ClearLog() = 0;
};

// Events of a dictionary's log. Clients implement it; the log calls these slots directly, never
// through Invoke, so a sink must implement the method table.
struct IVrexLogContentEvents : IDispatch {
    static constexpr IID kIid = {
        0x67A6890C, 0x5B0E, 0x4659, {0xB8, 0x3C, 0x15, 0x2D, 0xEE, 0xB0, 0x74, 0x2D}};
    // DISPID 1: the count after the append.
    virtual HRESULT AddLogRecord(LONG Index) = 0;
    // DISPID 2: the zero-based position that was deleted.
    virtual HRESULT DeleteLogRecord(LONG Index) = 0;
    // DISPID 3.
    virtual HRESULT ClearLog() = 0;
    // DISPID 4.
    virtual HRESULT DestroyLog() = 0;
};

inline constexpr const IID& IID_IVrexLog = IVrexLog::kIid;
inline constexpr const IID& IID_IVrexLogAM = IVrexLogAM::kIid;
inline constexpr const IID& IID_IVrexLogContent = IVrexLogContent::kIid;
inline constexpr const IID& IID_IVrexLogContentEvents = IVrexLogContentEvents::kIid;
