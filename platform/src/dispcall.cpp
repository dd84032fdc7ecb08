// DispCallFunc: a call through a method table slot (or to a plain function) whose argument
// types are known only at run time, made with libffi for this platform's C convention
// (x86-64 System V). A VARIANT by value is a 24-byte struct, which that convention passes in
// memory on the stack; libffi classifies it so from the struct type below.
#include <ffi.h>

#include <cstring>
#include <vector>

#include "vrex/ffi_types.h"
#include "vrex/typeinfo.h"

namespace {

constexpr UINT kMaxArgs = 64;

// The platform's structs as libffi sees them; sizes and alignments are given, so libffi never
// writes to these shared descriptions.
ffi_type* g_variantFields[] = {&ffi_type_uint16, &ffi_type_uint16, &ffi_type_uint16,
                               &ffi_type_uint16, &ffi_type_uint64, &ffi_type_uint64,
                               nullptr};
ffi_type g_variantType = {sizeof(VARIANT), alignof(VARIANT), FFI_TYPE_STRUCT, g_variantFields};
ffi_type* g_decimalFields[] = {&ffi_type_uint16, &ffi_type_uint8,  &ffi_type_uint8,
                               &ffi_type_uint32, &ffi_type_uint64, nullptr};
ffi_type g_decimalType = {sizeof(DECIMAL), alignof(DECIMAL), FFI_TYPE_STRUCT, g_decimalFields};
static_assert(sizeof(VARIANT) == 24 && alignof(VARIANT) == 8);
static_assert(sizeof(DECIMAL) == 16);

}  // namespace

ffi_type* vrex::FfiTypeOf(VARTYPE vt, bool asResult) noexcept {
    if (vt & (VT_BYREF | VT_ARRAY)) return &ffi_type_pointer;
    switch (vt) {
        case VT_EMPTY:
        case VT_VOID:
            return asResult ? &ffi_type_void : nullptr;
        case VT_I1:
            return &ffi_type_sint8;
        case VT_UI1:
            return &ffi_type_uint8;
        case VT_I2:
        case VT_BOOL:
            return &ffi_type_sint16;
        case VT_UI2:
            return &ffi_type_uint16;
        case VT_I4:
        case VT_INT:
        case VT_ERROR:
        case VT_HRESULT:
            return &ffi_type_sint32;
        case VT_UI4:
        case VT_UINT:
            return &ffi_type_uint32;
        case VT_I8:
        case VT_CY:
            return &ffi_type_sint64;
        case VT_UI8:
            return &ffi_type_uint64;
        case VT_R4:
            return &ffi_type_float;
        case VT_R8:
        case VT_DATE:
            return &ffi_type_double;
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_UNKNOWN:
        case VT_PTR:
        case VT_LPSTR:
        case VT_LPWSTR:
            return &ffi_type_pointer;
        case VT_VARIANT:
            return &g_variantType;
        case VT_DECIMAL:
            return &g_decimalType;
        default:
            return nullptr;
    }
}

namespace {

// Where an argument's value lies inside its VARIANT.
void* ValueOf(VARTYPE vt, VARIANTARG* arg) {
    if (vt == VT_VARIANT || vt == VT_DECIMAL) return arg;  // the whole struct
    return &arg->llVal;                                    // the union, at one address
}

}  // namespace

HRESULT DispCallFunc(void* instance, ULONG_PTR vtableOffset, CALLCONV cc, VARTYPE returnType,
                     UINT count, VARTYPE* types, VARIANTARG** args, VARIANT* result) noexcept {
    // One convention serves both names here, as on every 64-bit system the platform knows.
    if (cc != CC_STDCALL && cc != CC_CDECL) return E_INVALIDARG;
    if (count > kMaxArgs || (count && (!types || !args))) return E_INVALIDARG;
    void* function = nullptr;
    if (instance) {
        if (vtableOffset % sizeof(void*) != 0) return E_INVALIDARG;
        void** table = *static_cast<void***>(instance);
        if (!table) return E_INVALIDARG;
        function = table[vtableOffset / sizeof(void*)];
    } else {
        function = reinterpret_cast<void*>(vtableOffset);
    }
    if (!function) return E_INVALIDARG;

    ffi_type* argTypes[kMaxArgs + 1];
    void* argValues[kMaxArgs + 1];
    UINT n = 0;
    if (instance) {
        argTypes[n] = &ffi_type_pointer;
        argValues[n] = &instance;
        ++n;
    }
    for (UINT i = 0; i < count; ++i) {
        ffi_type* t = vrex::FfiTypeOf(types[i], false);
        if (!t) return DISP_E_BADVARTYPE;
        if (!args[i]) return E_INVALIDARG;
        argTypes[n] = t;
        argValues[n] = ValueOf(types[i] & ~VT_BYREF, args[i]);
        if (types[i] & (VT_BYREF | VT_ARRAY)) argValues[n] = &args[i]->byref;
        ++n;
    }
    ffi_type* resultType = vrex::FfiTypeOf(returnType, true);
    if (!resultType) return DISP_E_BADVARTYPE;

    ffi_cif cif;
    if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, n, resultType, argTypes) != FFI_OK) return E_INVALIDARG;
    // Results narrower than a register come back widened to ffi_arg.
    union {
        ffi_arg word;
        double real;
        float single;
        VARIANT variant;
        DECIMAL decimal;
        void* pointer;
    } value;
    std::memset(&value, 0, sizeof value);
    ffi_call(&cif, FFI_FN(function), &value, argValues);

    VARIANT local;
    VARIANT* out = result ? result : &local;
    VariantInit(out);
    if (returnType == VT_VARIANT) {
        *out = value.variant;
        if (!result) VariantClear(&local);
        return S_OK;
    }
    switch (returnType & ~VT_BYREF) {
        case VT_EMPTY:
        case VT_VOID:
            return S_OK;
        case VT_R4:
            out->fltVal = value.single;
            break;
        case VT_R8:
        case VT_DATE:
            out->dblVal = value.real;
            break;
        case VT_DECIMAL:
            out->decVal = value.decimal;
            break;
        case VT_I1:
            out->cVal = static_cast<CHAR>(value.word);
            break;
        case VT_UI1:
            out->bVal = static_cast<BYTE>(value.word);
            break;
        case VT_I2:
        case VT_BOOL:
            out->iVal = static_cast<SHORT>(value.word);
            break;
        case VT_UI2:
            out->uiVal = static_cast<USHORT>(value.word);
            break;
        case VT_I4:
        case VT_INT:
        case VT_ERROR:
        case VT_HRESULT:
        case VT_UI4:
        case VT_UINT:
            out->lVal = static_cast<LONG>(value.word);
            break;
        default:
            out->llVal = static_cast<LONGLONG>(value.word);
            break;
    }
    out->vt = returnType;
    return S_OK;
}
