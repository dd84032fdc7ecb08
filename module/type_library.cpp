#include "module/type_library.h"

#include "VrexLog.h"

namespace vrexlog {
namespace {

using vrex::TypeLibFunc;
using vrex::TypeLibParam;
using vrex::TypeLibType;
using vrex::TypeLibTypeInfo;

constexpr USHORT kIn = PARAMFLAG_FIN;
constexpr USHORT kOut = PARAMFLAG_FOUT;
constexpr USHORT kRetval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;

TypeLibType Scalar(VARTYPE vt, BYTE pointers = 0) {
    return {vt, pointers, 0};
}
TypeLibType Ref(UINT type, BYTE pointers) {
    return {VT_USERDEFINED, pointers, type};
}
TypeLibParam Param(const char16_t* name, USHORT flags, TypeLibType type) {
    return {name, flags, type};
}
TypeLibFunc Func(MEMBERID memid, INVOKEKIND kind, const char16_t* name, const char16_t* doc,
                 std::vector<TypeLibParam> params) {
    TypeLibFunc f;
    f.memid = memid;
    f.invkind = kind;
    f.name = name;
    f.doc = doc;
    f.params = std::move(params);
    return f;
}
TypeLibTypeInfo DualInterface(const IID& iid, const char16_t* name, const char16_t* doc,
                              std::vector<TypeLibFunc> funcs) {
    TypeLibTypeInfo t;
    t.kind = TKIND_INTERFACE;
    t.guid = iid;
    t.typeFlags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
    t.name = name;
    t.doc = doc;
    t.base = vrex::TypeLibBase::kDispatch;
    t.funcs = std::move(funcs);
    return t;
}

}  // namespace

vrex::TypeLibData VrexLogTypeLibrary() {
    vrex::TypeLibData lib;
    lib.guid = LIBID_VREXLOGLib;
    lib.lcid = LCID_EN_US;
    lib.syskind = SYS_WIN64;
    lib.major = VREXLOGLib_MajorVersion;
    lib.minor = VREXLOGLib_MinorVersion;
    lib.name = u"VREXLOGLib";
    lib.doc = u"VrexLog 1.0 Type Library";

    TypeLibTypeInfo coclass;
    coclass.kind = TKIND_COCLASS;
    coclass.guid = CLSID_VrexLog;
    coclass.typeFlags = TYPEFLAG_FCANCREATE;
    coclass.name = u"VrexLog";
    coclass.doc = u"VrexLog Class";
    coclass.impls = {{kTypeIVrexLog, IMPLTYPEFLAG_FDEFAULT}};
    lib.types.push_back(std::move(coclass));

    lib.types.push_back(DualInterface(
        IID_IVrexLog, u"IVrexLog", u"IVrexLog Interface",
        {Func(1, INVOKE_PROPERTYGET, u"ActionMan", u"property ActionMan",
              {Param(u"User", kIn, Scalar(VT_BSTR)), Param(u"DirID", kIn, Scalar(VT_I4)),
               Param(u"pVal", kRetval, Ref(kTypeIVrexLogAM, 2))}),
         Func(2, INVOKE_PROPERTYGET, u"DictionaryLog", u"property DictionaryLog",
              {Param(u"DirID", kIn, Scalar(VT_I4)), Param(u"DictUUID", kIn, Scalar(VT_BSTR)),
               Param(u"pVal", kRetval, Ref(kTypeIVrexLogContent, 2))}),
         Func(3, INVOKE_FUNC, u"DestroyDictionaryLog", u"method DestroyDictionaryLog",
              {Param(u"DirID", kIn, Scalar(VT_I4)), Param(u"DictUUID", kIn, Scalar(VT_BSTR))})}));

    lib.types.push_back(DualInterface(IID_IVrexLogAM, u"IVrexLogAM", u"IVrexLogAM Interface",
                                      {Func(1, INVOKE_FUNC, u"AddLogRecord", u"method AddLogRecord",
                                            {Param(u"DictUUID", kIn, Scalar(VT_BSTR)),
                                             Param(u"Type", kIn, Ref(kTypeActionType, 0)),
                                             Param(u"SDescription", kIn, Scalar(VT_BSTR)),
                                             Param(u"FDescription", kIn, Scalar(VT_BSTR)),
                                             Param(u"Data", kIn, Scalar(VT_VARIANT))})}));

    TypeLibTypeInfo actionType;
    actionType.kind = TKIND_ENUM;
    actionType.name = u"tagVorexLog_ActionType";
    actionType.vars = {{u"VLAT_CHANGE", u"", VLAT_CHANGE}, {u"VLAT_DELETE", u"", VLAT_DELETE}};
    lib.types.push_back(std::move(actionType));

    // The help string spells the product word differently from the interface name, and stays so.
    lib.types.push_back(DualInterface(
        IID_IVrexLogContent, u"IVrexLogContent", u"IVorexLogContent Interface",
        {Func(1, INVOKE_PROPERTYGET, u"Count", u"property Count",
              {Param(u"pVal", kRetval, Scalar(VT_I4, 1))}),
         Func(2, INVOKE_FUNC, u"ReadLogRecord", u"method ReadLogRecord",
              {Param(u"Item", kIn, Scalar(VT_I4)), Param(u"pUser", kOut, Scalar(VT_BSTR, 1)),
               Param(u"pDictUUID", kOut, Scalar(VT_BSTR, 1)),
               Param(u"pDate", kOut, Scalar(VT_DATE, 1)),
               Param(u"pSDescription", kOut, Scalar(VT_BSTR, 1)),
               Param(u"pFDescription", kOut, Scalar(VT_BSTR, 1)),
               Param(u"pType", kOut, Ref(kTypeActionType, 1)),
               Param(u"pData", kOut, Scalar(VT_VARIANT, 1))}),
         Func(3, INVOKE_FUNC, u"DeleteRecord", u"method DeleteRecord",
              {Param(u"Item", kIn, Scalar(VT_I4))}),
         Func(4, INVOKE_FUNC, u"ClearLog", u"method ClearLog", {})}));

    lib.types.push_back(DualInterface(
        IID_IVrexLogContentEvents, u"IVrexLogContentEvents", u"IVrexLogContent Events",
        {Func(1, INVOKE_FUNC, u"AddLogRecord", u"method AddLogRecord",
              {Param(u"Index", kIn, Scalar(VT_I4))}),
         Func(2, INVOKE_FUNC, u"DeleteLogRecord", u"method DeleteLogRecord",
              {Param(u"Index", kIn, Scalar(VT_I4))}),
         Func(3, INVOKE_FUNC, u"ClearLog", u"method ClearLog", {}),
         Func(4, INVOKE_FUNC, u"DestroyLog", u"method DestroyLog", {})}));
    return lib;
}

}  // namespace vrexlog
