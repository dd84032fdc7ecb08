// ITypeInfo::Invoke: a late-bound call turned into a call through the method table, as the
// platform does it. Arguments come in reverse order in DISPPARAMS (the last one is the first
// parameter), named arguments first with their parameter's position as DISPID; each is coerced
// to its declared type with VariantChangeType, out parameters must come as VT_BYREF of exactly
// their type, and the retval parameter becomes *result. A method's failure is reported as
// DISP_E_EXCEPTION with the code in EXCEPINFO.scode, or as the code itself when the caller gave
// no EXCEPINFO. Nothing in DISPPARAMS is trusted: a malformed one gets a status, never a crash.
#include <cstring>
#include <vector>

#include "typelib_model.h"
#include "vrex/holders.h"

namespace vrex {
namespace {

bool Matches(INVOKEKIND kind, WORD flags) {
    switch (kind) {
        case INVOKE_FUNC:
            return (flags & DISPATCH_METHOD) != 0;
        case INVOKE_PROPERTYGET:
            return (flags & DISPATCH_PROPERTYGET) != 0;
        case INVOKE_PROPERTYPUT:
            return (flags & DISPATCH_PROPERTYPUT) != 0;
        case INVOKE_PROPERTYPUTREF:
            return (flags & DISPATCH_PROPERTYPUTREF) != 0;
    }
    return false;
}

// The automation type a parameter travels as, and how many pointer levels remain around it: an
// enum is a VT_I4, an interface pointer a VT_DISPATCH (dual or dispatch-based) or VT_UNKNOWN.
struct Travel {
    VARTYPE vt;
    int levels;
};

Travel TravelOf(const TypeLibModel& model, const TypeLibType& t) {
    if (t.vt != VT_USERDEFINED) return {t.vt, t.pointers};
    const TypeLibTypeInfo& target = model.data.types[t.ref];
    if (target.kind == TKIND_ENUM) return {VT_I4, t.pointers};
    bool dispatch = target.base == TypeLibBase::kDispatch;
    return {dispatch ? VARTYPE(VT_DISPATCH) : VARTYPE(VT_UNKNOWN), t.pointers - 1};
}

struct Call {
    std::vector<VARTYPE> types;
    std::vector<VARIANT> values;  // what DispCallFunc reads: a value, or a pointer in byref
    std::vector<Variant> converted;
};

}  // namespace

HRESULT InvokeView(const TypeLibModel& model, const TypeView& view, void* instance, MEMBERID memid,
                   WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                   UINT* argErr) noexcept {
    if (!instance || !params) return E_INVALIDARG;
    if ((params->cArgs && !params->rgvarg) || (params->cNamedArgs && !params->rgdispidNamedArgs) ||
        params->cNamedArgs > params->cArgs)
        return E_INVALIDARG;
    if (!(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT |
                   DISPATCH_PROPERTYPUTREF)))
        return E_INVALIDARG;

    const FuncView* target = nullptr;
    for (const auto& f : view.funcs)
        if (f->desc.memid == memid && Matches(f->func->invkind, flags)) {
            target = f.get();
            break;
        }
    if (!target) return DISP_E_MEMBERNOTFOUND;
    if (result) VariantInit(result);
    const TypeLibFunc& func = *target->func;
    const bool hasRetval =
        !func.params.empty() && (func.params.back().flags & PARAMFLAG_FRETVAL) != 0;
    const std::size_t passed = func.params.size() - (hasRetval ? 1 : 0);
    const UINT cArgs = params->cArgs;
    const UINT cNamed = params->cNamedArgs;
    if (cArgs > passed) return DISP_E_BADPARAMCOUNT;

    return Guard(
        [&]() -> HRESULT {
            // Which DISPPARAMS entry fills each parameter; -1 for none.
            std::vector<long> source(passed, -1);
            const UINT positional = cArgs - cNamed;
            for (UINT i = 0; i < positional; ++i) source[i] = static_cast<long>(cArgs - 1 - i);
            for (UINT j = 0; j < cNamed; ++j) {
                DISPID id = params->rgdispidNamedArgs[j];
                // A property's new value is named DISPID_PROPERTYPUT: the last parameter.
                if (id == DISPID_PROPERTYPUT &&
                    (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) && passed > 0)
                    id = static_cast<DISPID>(passed - 1);
                if (id < 0 || static_cast<std::size_t>(id) >= passed || source[id] != -1) {
                    if (argErr) *argErr = j;
                    return DISP_E_PARAMNOTFOUND;
                }
                source[id] = static_cast<long>(j);
            }

            Call call;
            call.types.reserve(func.params.size());
            call.values.resize(func.params.size());
            call.converted.reserve(func.params.size());
            for (std::size_t i = 0; i < passed; ++i) {
                const TypeLibParam& p = func.params[i];
                const Travel travel = TravelOf(model, p.type);
                VARIANT& slot = call.values[i];
                VariantInit(&slot);
                VARIANT* arg = source[i] >= 0 ? &params->rgvarg[source[i]] : nullptr;
                const UINT where = source[i] >= 0 ? static_cast<UINT>(source[i]) : 0;
                bool omitted = !arg || (arg->vt == VT_ERROR && arg->scode == DISP_E_PARAMNOTFOUND);
                if (omitted) {
                    if (!(p.flags & PARAMFLAG_FOPT) || travel.vt != VT_VARIANT ||
                        travel.levels != 0)
                        return DISP_E_PARAMNOTOPTIONAL;
                    slot.vt = VT_ERROR;
                    slot.scode = DISP_E_PARAMNOTFOUND;
                    call.types.push_back(VT_VARIANT);
                    continue;
                }
                auto mismatch = [&] {
                    if (argErr) *argErr = where;
                    return DISP_E_TYPEMISMATCH;
                };
                if (travel.levels == 1) {
                    // Out and in-out parameters: a reference of exactly the declared type.
                    if (arg->vt != (VT_BYREF | travel.vt)) return mismatch();
                    slot.vt = VT_BYREF | travel.vt;
                    slot.byref = arg->byref;
                    call.types.push_back(slot.vt);
                    continue;
                }
                if (travel.levels != 0) return mismatch();
                if (travel.vt == VT_VARIANT) {
                    // The caller keeps ownership of a value passed by value.
                    const VARIANT* value =
                        arg->vt == (VT_BYREF | VT_VARIANT) && arg->pvarVal ? arg->pvarVal : arg;
                    slot = *value;
                    call.types.push_back(VT_VARIANT);
                    continue;
                }
                const VARIANT* value = arg;
                if (arg->vt == (VT_BYREF | VT_VARIANT)) {
                    if (!arg->pvarVal) return mismatch();
                    value = arg->pvarVal;
                }
                if (value->vt == travel.vt) {
                    slot = *value;
                } else {
                    Variant changed;
                    Variant direct;
                    const VARIANT* from = value;
                    if (value->vt & VT_BYREF) {
                        if (!value->byref || FAILED(VariantCopyInd(direct.Get(), value)))
                            return mismatch();
                        from = direct.Get();
                    }
                    if (from->vt == travel.vt) {
                        changed = std::move(direct);
                    } else if (FAILED(VariantChangeType(changed.Get(), from, 0, travel.vt))) {
                        return mismatch();
                    }
                    slot = *changed.Get();
                    call.converted.push_back(std::move(changed));
                }
                call.types.push_back(travel.vt);
            }

            // The retval: a value of its type that the method fills, then handed to the caller.
            Variant retval;
            if (hasRetval) {
                const Travel travel = TravelOf(model, func.params.back().type);
                if (travel.levels != 1) return DISP_E_TYPEMISMATCH;
                VARIANT& slot = call.values[passed];
                VariantInit(&slot);
                slot.vt = VT_BYREF | travel.vt;
                slot.byref = travel.vt == VT_VARIANT ? static_cast<void*>(retval.Get())
                                                     : static_cast<void*>(&retval.Get()->llVal);
                call.types.push_back(slot.vt);
            }

            std::vector<VARIANTARG*> pointers;
            for (VARIANT& v : call.values) pointers.push_back(&v);
            VARIANT returned;
            VariantInit(&returned);
            const VARTYPE returnType = func.result.vt == VT_HRESULT ? VT_HRESULT : VT_EMPTY;
            HRESULT hr = DispCallFunc(instance, static_cast<ULONG_PTR>(target->desc.oVft),
                                      CC_STDCALL, returnType, static_cast<UINT>(pointers.size()),
                                      call.types.data(), pointers.data(), &returned);
            if (FAILED(hr)) return hr;
            const HRESULT methodResult = returnType == VT_HRESULT ? returned.lVal : S_OK;
            if (FAILED(methodResult)) {
                if (!excepInfo) return methodResult;
                std::memset(excepInfo, 0, sizeof *excepInfo);
                excepInfo->scode = methodResult;
                return DISP_E_EXCEPTION;
            }
            if (hasRetval) {
                const Travel travel = TravelOf(model, func.params.back().type);
                if (travel.vt != VT_VARIANT) retval.Get()->vt = travel.vt;
                if (result) retval.Detach(result);
            }
            return methodResult;
        },
        E_OUTOFMEMORY);
}

}  // namespace vrex
