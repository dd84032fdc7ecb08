// vrex.automation: any automation object, reached by class id or ProgID, used late-bound from
// Python through IDispatch and its type information, with events.
//
// Every interface pointer belongs to exactly one Python object and is released when that object
// goes. The GIL is released around every call out (a server may fire events on this thread, or
// block on a lock that a thread firing events holds) and taken for every call into Python, so
// events may come from any thread, including threads Python never made.
#include <Python.h>
#include <cxxabi.h>
#include <datetime.h>
#include <ffi.h>
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "vrex/activation.h"
#include "vrex/clock.h"
#include "vrex/com_ptr.h"
#include "vrex/connpoint.h"
#include "vrex/ffi_types.h"
#include "vrex/holders.h"
#include "vrex/module.h"
#include "vrex/registry.h"
#include "vrex/typeinfo.h"

namespace py = pybind11;

namespace {

using vrex::ComPtr;

py::object g_comError;  // vrex.automation.ComError, made at import

// --- status texts -----------------------------------------------------------------------------

const char* TextOf(HRESULT hr) {
    switch (static_cast<std::uint32_t>(hr)) {
        case 0x80004001:
            return "Not implemented";
        case 0x80004002:
            return "No such interface supported";
        case 0x80004003:
            return "Invalid pointer";
        case 0x80004004:
            return "Operation aborted";
        case 0x80004005:
            return "Unspecified error";
        case 0x8000FFFF:
            return "Catastrophic failure";
        case 0x80070005:
            return "Access is denied";
        case 0x8007000E:
            return "Not enough memory";
        case 0x80070020:
            return "The process cannot access the file because it is being used by another "
                   "process";
        case 0x80070057:
            return "The parameter is incorrect";
        case 0x80020003:
            return "Member not found";
        case 0x80020004:
            return "Parameter not found";
        case 0x80020005:
            return "Type mismatch";
        case 0x80020006:
            return "Unknown name";
        case 0x80020007:
            return "No named arguments";
        case 0x80020008:
            return "Bad variable type";
        case 0x80020009:
            return "Exception occurred";
        case 0x8002000A:
            return "Out of present range";
        case 0x8002000E:
            return "Invalid number of parameters";
        case 0x8002000F:
            return "Parameter not optional";
        case 0x80040154:
            return "Class not registered";
        case 0x80040110:
            return "Class does not support aggregation";
        case 0x80040111:
            return "Class not available";
        case 0x80040200:
            return "No connection";
        case 0x80040202:
            return "Cannot connect";
        case 0x800401F3:
            return "Invalid class string";
        case 0x800401F8:
            return "The library of the class does not load";
        case 0x800401F9:
            return "The library of the class has no class objects";
    }
    return "";
}

std::string Utf8(const OLECHAR* text, std::size_t length) {
    if (!text || !length) return {};
    py::object s = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text),
                              static_cast<Py_ssize_t>(length * 2), "replace", nullptr));
    if (!s) throw py::error_already_set();
    return py::cast<std::string>(s);
}

std::string Utf8(BSTR text) {
    return Utf8(text, SysStringLen(text));
}

// Raises ComError; `argument` is the position of the offending argument, or -1.
[[noreturn]] void RaiseComError(HRESULT hr, const char* what, std::string source = {},
                                std::string description = {}, long argument = -1) {
    if (description.empty()) description = TextOf(hr);
    py::object arg = argument >= 0 ? py::object(py::int_(argument)) : py::object(py::none());
    py::object error = g_comError(static_cast<std::uint32_t>(hr), what, source, description, arg);
    PyErr_SetObject(g_comError.ptr(), error.ptr());
    throw py::error_already_set();
}

void Check(HRESULT hr, const char* what) {
    if (FAILED(hr)) RaiseComError(hr, what);
}

[[noreturn]] void RaiseTypeError(const std::string& text) {
    throw py::type_error(text);
}

// --- GUIDs ------------------------------------------------------------------------------------

std::u16string Wide(const std::string& utf8) {
    py::object b = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(py::str(utf8).ptr(), "utf-16-le", "surrogatepass"));
    if (!b) throw py::error_already_set();
    char* data = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(b.ptr(), &data, &size);
    return std::u16string(reinterpret_cast<const char16_t*>(data), static_cast<size_t>(size) / 2);
}

GUID GuidOf(const std::string& text, const char* what) {
    GUID guid{};
    Check(CLSIDFromString(Wide(text).c_str(), &guid), what);
    return guid;
}

std::string TextOf(const GUID& guid) {
    OLECHAR buffer[40] = {};
    StringFromGUID2(guid, buffer, 40);
    return Utf8(buffer, 38);
}

// --- type information -------------------------------------------------------------------------

// How a value of a declared type travels in a VARIANT: its type and the pointer levels around it.
struct Param {
    VARTYPE vt = VT_VARIANT;
    int levels = 0;
    USHORT flags = 0;
};

Param TravelOf(ITypeInfo* owner, const TYPEDESC& desc, USHORT flags) {
    Param p;
    p.flags = flags;
    const TYPEDESC* t = &desc;
    while (t->vt == VT_PTR && t->lptdesc) {
        ++p.levels;
        t = t->lptdesc;
    }
    p.vt = t->vt;
    if (t->vt == VT_SAFEARRAY) {
        p.vt = static_cast<VARTYPE>(VT_ARRAY | (t->lptdesc ? t->lptdesc->vt : VARTYPE(VT_VARIANT)));
    } else if (t->vt == VT_USERDEFINED) {
        ComPtr<ITypeInfo> ref;
        TYPEATTR* attr = nullptr;
        p.vt = VT_UNKNOWN;
        if (owner && SUCCEEDED(owner->GetRefTypeInfo(t->hreftype, ref.Put())) &&
            SUCCEEDED(ref->GetTypeAttr(&attr))) {
            if (attr->typekind == TKIND_ENUM) {
                p.vt = VT_I4;
            } else if (attr->typekind == TKIND_ALIAS) {
                p.vt = attr->tdescAlias.vt;
            } else {
                if (attr->typekind == TKIND_DISPATCH || (attr->wTypeFlags & TYPEFLAG_FDUAL))
                    p.vt = VT_DISPATCH;
            }
            ref->ReleaseTypeAttr(attr);
        }
        // An interface pointer is itself the value: one level fewer around it.
        if (p.vt == VT_UNKNOWN || p.vt == VT_DISPATCH) --p.levels;
    }
    return p;
}

struct Member {
    std::string name;
    bool func = false, get = false, put = false, putref = false;
    std::vector<Param> params;  // of the method or the property get, the retval left out
    bool returnsValue = true;
};

// What one type says about its members, shared by every object of the type.
struct TypeData {
    ComPtr<ITypeInfo> info;  // null for an object without type information
    std::string name;
    std::unordered_map<std::string, DISPID> ids;  // lower-case name -> DISPID
    std::map<DISPID, Member> members;
};

std::string Lower(const std::string& s) {
    return py::cast<std::string>(py::str(s).attr("lower")());
}

std::shared_ptr<TypeData> DescribeType(ComPtr<ITypeInfo> info) {
    auto data = std::make_shared<TypeData>();
    data->info = info;
    if (!info) return data;
    {
        vrex::BStr name;
        if (SUCCEEDED(info->GetDocumentation(MEMBERID_NIL, name.Put(), nullptr, nullptr, nullptr)))
            data->name = Utf8(name.Get());
    }
    TYPEATTR* attr = nullptr;
    if (FAILED(info->GetTypeAttr(&attr))) return data;
    const WORD count = attr->cFuncs;
    info->ReleaseTypeAttr(attr);
    for (UINT i = 0; i < count; ++i) {
        FUNCDESC* f = nullptr;
        if (FAILED(info->GetFuncDesc(i, &f))) continue;
        Member& m = data->members[f->memid];
        vrex::BStr name;
        if (m.name.empty() &&
            SUCCEEDED(info->GetDocumentation(f->memid, name.Put(), nullptr, nullptr, nullptr)))
            m.name = Utf8(name.Get());
        if (f->invkind == INVOKE_PROPERTYPUT) m.put = true;
        if (f->invkind == INVOKE_PROPERTYPUTREF) m.putref = true;
        if (f->invkind == INVOKE_FUNC || f->invkind == INVOKE_PROPERTYGET) {
            (f->invkind == INVOKE_FUNC ? m.func : m.get) = true;
            m.params.clear();
            bool retval = false;
            for (SHORT k = 0; k < f->cParams; ++k) {
                const ELEMDESC& e = f->lprgelemdescParam[k];
                if (e.paramdesc.wParamFlags & PARAMFLAG_FRETVAL) {
                    retval = true;
                    continue;
                }
                m.params.push_back(TravelOf(info.Get(), e.tdesc, e.paramdesc.wParamFlags));
            }
            const VARTYPE r = f->elemdescFunc.tdesc.vt;
            m.returnsValue = retval || !(r == VT_VOID || r == VT_HRESULT || r == VT_EMPTY);
        }
        info->ReleaseFuncDesc(f);
        if (!m.name.empty()) data->ids[Lower(m.name)] = f->memid;
    }
    return data;
}

// One TypeData per type GUID. Kept for the life of the process (never destroyed, so nothing is
// released after the platform's own statics are gone); the GIL guards the map.
std::map<std::string, std::shared_ptr<TypeData>>& TypeCache() {
    static auto* cache = new std::map<std::string, std::shared_ptr<TypeData>>();
    return *cache;
}

std::shared_ptr<TypeData> TypeOf(IDispatch* dispatch) {
    ComPtr<ITypeInfo> info;
    if (dispatch) {
        py::gil_scoped_release unlocked;
        UINT count = 0;
        if (FAILED(dispatch->GetTypeInfoCount(&count)) || count == 0 ||
            FAILED(dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.Put())))
            info = nullptr;
    }
    if (!info) return std::make_shared<TypeData>();
    TYPEATTR* attr = nullptr;
    if (FAILED(info->GetTypeAttr(&attr))) return DescribeType(info);
    const std::string key = TextOf(attr->guid);
    info->ReleaseTypeAttr(attr);
    auto& cache = TypeCache();
    auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    auto data = DescribeType(info);
    cache[key] = data;
    return data;
}

// --- objects ----------------------------------------------------------------------------------

// Releases with the GIL let go: a last Release may run a server's teardown, which may wait for a
// thread that is firing an event into Python.
template <class T>
void ReleaseUnlocked(ComPtr<T>& p) {
    if (!p) return;
    if (PyGILState_Check()) {
        py::gil_scoped_release unlocked;
        p.Reset();
    } else {
        p.Reset();
    }
}

class Object {
  public:
    Object(ComPtr<IUnknown> unknown, ComPtr<IDispatch> dispatch)
        : unknown_(std::move(unknown)),
          dispatch_(std::move(dispatch)),
          type_(TypeOf(dispatch_.Get())) {}
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    ~Object() {
        ReleaseUnlocked(dispatch_);
        ReleaseUnlocked(unknown_);
    }

    IUnknown* Unknown() const { return unknown_.Get(); }
    IDispatch* Dispatch() const { return dispatch_.Get(); }
    const TypeData& Type() const { return *type_; }
    ITypeInfo* Info() const { return type_->info.Get(); }

    DISPID Resolve(const std::string& name) {
        const std::string key = Lower(name);
        if (auto it = type_->ids.find(key); it != type_->ids.end()) return it->second;
        if (auto it = ids_.find(key); it != ids_.end()) return it->second;
        if (!dispatch_) RaiseComError(E_NOINTERFACE, "IDispatch");
        std::u16string wide = Wide(name);
        LPOLESTR names[1] = {wide.data()};
        DISPID id = DISPID_UNKNOWN;
        HRESULT hr;
        {
            py::gil_scoped_release unlocked;
            hr = dispatch_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        }
        if (FAILED(hr)) {
            if (hr == DISP_E_UNKNOWNNAME || hr == DISP_E_MEMBERNOTFOUND)
                throw py::attribute_error("automation object has no member '" + name + "'");
            RaiseComError(hr, "GetIDsOfNames");
        }
        // Without type information the names are the object's own; with it, they are the type's.
        (type_->info ? type_->ids : ids_)[key] = id;
        return id;
    }

    const Member* MemberOf(DISPID id) const {
        auto it = type_->members.find(id);
        return it == type_->members.end() ? nullptr : &it->second;
    }

    py::object Invoke(DISPID id, WORD flags, const py::tuple& args, const std::string& name);

  private:
    ComPtr<IUnknown> unknown_;
    ComPtr<IDispatch> dispatch_;
    std::shared_ptr<TypeData> type_;
    std::unordered_map<std::string, DISPID> ids_;
};

py::object Wrap(IUnknown* unknown) {
    if (!unknown) return py::none();
    ComPtr<IUnknown> identity;
    ComPtr<IDispatch> dispatch;
    {
        py::gil_scoped_release unlocked;
        if (FAILED(unknown->QueryInterface(IID_IDispatch, dispatch.PutVoid()))) dispatch = nullptr;
        identity = ComPtr<IUnknown>(unknown);
    }
    return py::cast(std::make_unique<Object>(std::move(identity), std::move(dispatch)));
}

// --- values: Python to VARIANT -----------------------------------------------------------------

void ToVariant(py::handle value, VARIANT* out, const std::string& where);

SAFEARRAY* BytesArray(py::handle value, const std::string& where) {
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        RaiseTypeError(where + ": the bytes cannot be read");
    }
    if (view.len > 0x7FFFFFFF) {
        PyBuffer_Release(&view);
        RaiseTypeError(where + ": too many bytes for a safe array");
    }
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(view.len));
    if (!array) {
        PyBuffer_Release(&view);
        throw std::bad_alloc();
    }
    if (view.len) std::memcpy(array->pvData, view.buf, static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return array;
}

void ToVariant(py::handle value, VARIANT* out, const std::string& where) {
    VariantInit(out);
    PyObject* o = value.ptr();
    if (o == Py_None) return;
    if (PyBool_Check(o)) {
        out->vt = VT_BOOL;
        out->boolVal = o == Py_True ? VARIANT_TRUE : VARIANT_FALSE;
        return;
    }
    if (PyLong_Check(o)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow) RaiseTypeError(where + ": the integer does not fit in 64 bits");
        if (n >= INT32_MIN && n <= INT32_MAX) {
            out->vt = VT_I4;
            out->lVal = static_cast<LONG>(n);
        } else {
            out->vt = VT_I8;
            out->llVal = n;
        }
        return;
    }
    if (PyFloat_Check(o)) {
        out->vt = VT_R8;
        out->dblVal = PyFloat_AsDouble(o);
        return;
    }
    if (PyUnicode_Check(o)) {
        py::object b = py::reinterpret_steal<py::object>(
            PyUnicode_AsEncodedString(o, "utf-16-le", "surrogatepass"));
        if (!b) throw py::error_already_set();
        const Py_ssize_t size = PyBytes_GET_SIZE(b.ptr());
        BSTR s = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(PyBytes_AS_STRING(b.ptr())),
                                   static_cast<UINT>(size / 2));
        if (!s) throw std::bad_alloc();
        out->vt = VT_BSTR;
        out->bstrVal = s;
        return;
    }
    if (PyDateTime_Check(o)) {
        py::object local = py::reinterpret_borrow<py::object>(o);
        // An aware time is told in this machine's local time, which is what DATE holds.
        if (!local.attr("tzinfo").is_none())
            local = local.attr("astimezone")().attr("replace")(py::arg("tzinfo") = py::none());
        PyObject* d = local.ptr();
        SYSTEMTIME t{};
        t.wYear = static_cast<WORD>(PyDateTime_GET_YEAR(d));
        t.wMonth = static_cast<WORD>(PyDateTime_GET_MONTH(d));
        t.wDay = static_cast<WORD>(PyDateTime_GET_DAY(d));
        t.wHour = static_cast<WORD>(PyDateTime_DATE_GET_HOUR(d));
        t.wMinute = static_cast<WORD>(PyDateTime_DATE_GET_MINUTE(d));
        t.wSecond = static_cast<WORD>(PyDateTime_DATE_GET_SECOND(d));
        DATE date = 0;
        if (!SystemTimeToVariantTime(&t, &date))
            RaiseTypeError(where + ": the date is outside what an automation date holds");
        out->vt = VT_DATE;
        out->date = date;
        return;
    }
    if (PyBytes_Check(o) || PyByteArray_Check(o) || PyMemoryView_Check(o)) {
        out->parray = BytesArray(value, where);
        out->vt = VT_ARRAY | VT_UI1;
        return;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        py::sequence items = py::reinterpret_borrow<py::sequence>(value);
        const size_t n = items.size();
        vrex::SafeArrayHolder array(SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(n)));
        if (!array.Get()) throw std::bad_alloc();
        auto* elements = static_cast<VARIANT*>(array.Get()->pvData);
        for (size_t i = 0; i < n; ++i)
            ToVariant(items[i], &elements[i], where + "[" + std::to_string(i) + "]");
        out->parray = array.Detach();
        out->vt = VT_ARRAY | VT_VARIANT;
        return;
    }
    if (py::isinstance<Object>(value)) {
        const Object& object = value.cast<const Object&>();
        if (object.Dispatch()) {
            out->vt = VT_DISPATCH;
            out->pdispVal = object.Dispatch();
        } else {
            out->vt = VT_UNKNOWN;
            out->punkVal = object.Unknown();
        }
        out->punkVal->AddRef();
        return;
    }
    RaiseTypeError(where + ": a " + std::string(Py_TYPE(o)->tp_name) +
                   " cannot be carried in an automation value");
}

// --- values: VARIANT to Python -----------------------------------------------------------------

py::object FromVariant(const VARIANT& v);

py::object DateOf(DATE date) {
    SYSTEMTIME t{};
    if (!VariantTimeToSystemTime(date, &t))
        RaiseTypeError("the automation date " + std::to_string(date) + " has no calendar date");
    PyObject* d =
        PyDateTime_FromDateAndTime(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, 0);
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(d);
}

py::object FromArray(SAFEARRAY* array, VARTYPE vt) {
    if (!array) return py::none();
    if (SafeArrayGetDim(array) != 1)
        RaiseTypeError("a safe array of " + std::to_string(SafeArrayGetDim(array)) +
                       " dimensions cannot be carried");
    LONG low = 0, high = -1;
    Check(SafeArrayGetLBound(array, 1, &low), "SafeArrayGetLBound");
    Check(SafeArrayGetUBound(array, 1, &high), "SafeArrayGetUBound");
    const VARTYPE element = vt & VT_TYPEMASK;
    if (element == VT_UI1 || element == VT_I1) {
        vrex::SafeArrayAccess access(array);
        return py::bytes(static_cast<const char*>(access.Data()),
                         static_cast<size_t>(high - low + 1));
    }
    py::list items;
    for (LONG i = low; i <= high; ++i) {
        vrex::Variant item;
        LONG index = i;
        if (element == VT_VARIANT) {
            Check(SafeArrayGetElement(array, &index, item.Get()), "SafeArrayGetElement");
        } else {
            Check(SafeArrayGetElement(array, &index, &item.Get()->llVal), "SafeArrayGetElement");
            item->vt = element;
        }
        items.append(FromVariant(*item.Get()));
    }
    return items;
}

py::object FromVariant(const VARIANT& v) {
    if (v.vt & VT_BYREF) {
        vrex::Variant direct;
        Check(VariantCopyInd(direct.Get(), &v), "VariantCopyInd");
        return FromVariant(*direct.Get());
    }
    if (v.vt & VT_ARRAY) return FromArray(v.parray, v.vt);
    switch (v.vt) {
        case VT_EMPTY:
        case VT_NULL:
            return py::none();
        case VT_BOOL:
            return py::bool_(v.boolVal != VARIANT_FALSE);
        case VT_I1:
            return py::int_(static_cast<int>(v.cVal));
        case VT_UI1:
            return py::int_(v.bVal);
        case VT_I2:
            return py::int_(v.iVal);
        case VT_UI2:
            return py::int_(v.uiVal);
        case VT_I4:
        case VT_INT:
        case VT_ERROR:
        case VT_HRESULT:
            return py::int_(v.lVal);
        case VT_UI4:
        case VT_UINT:
            return py::int_(v.ulVal);
        case VT_I8:
            return py::int_(v.llVal);
        case VT_UI8:
            return py::int_(v.ullVal);
        case VT_R4:
            return py::float_(v.fltVal);
        case VT_R8:
            return py::float_(v.dblVal);
        case VT_CY:
            return py::float_(static_cast<double>(v.cyVal.int64) / 10000.0);
        case VT_DECIMAL: {
            vrex::Variant real;
            Check(VariantChangeType(real.Get(), &v, 0, VT_R8), "VariantChangeType");
            return py::float_(real->dblVal);
        }
        case VT_DATE:
            return DateOf(v.date);
        case VT_BSTR: {
            const UINT n = SysStringLen(v.bstrVal);
            PyObject* s =
                PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(v.bstrVal ? v.bstrVal : u""),
                                      static_cast<Py_ssize_t>(n) * 2, "surrogatepass", nullptr);
            if (!s) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(s);
        }
        case VT_DISPATCH:
            return Wrap(v.pdispVal);
        case VT_UNKNOWN:
            return Wrap(v.punkVal);
    }
    RaiseTypeError("an automation value of type " + std::to_string(v.vt) + " cannot be carried");
}

// --- calls ------------------------------------------------------------------------------------

// The storage an out parameter's reference points at.
struct OutSlot {
    VARIANT value;  // for VT_VARIANT the value itself, else the union is the referenced storage
    VARTYPE vt;
};

py::object Object::Invoke(DISPID id, WORD flags, const py::tuple& args, const std::string& name) {
    if (!dispatch_) RaiseComError(E_NOINTERFACE, "IDispatch");
    const Member* member = MemberOf(id);
    const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;

    // Every argument becomes a value before anything is called, so one that cannot be carried
    // stops the call before it starts. Out-only parameters get storage of their own and take no
    // Python argument.
    std::vector<vrex::Variant> values;           // in order of the parameters
    std::vector<long> pythonIndex;               // the Python argument of each, or -1
    std::vector<std::unique_ptr<OutSlot>> outs;  // in order of the parameters
    struct OutsCleanup {
        std::vector<std::unique_ptr<OutSlot>>& outs;
        ~OutsCleanup() {
            for (auto& slot : outs) VariantClear(&slot->value);
        }
    } cleanup{outs};
    size_t next = 0;
    const size_t declared = member && !put ? member->params.size() : 0;
    for (size_t i = 0; i < declared || next < args.size(); ++i) {
        const Param* p = i < declared ? &member->params[i] : nullptr;
        const bool out = p && (p->flags & PARAMFLAG_FOUT) && p->levels == 1;
        const bool outOnly = out && !(p->flags & PARAMFLAG_FIN);
        if (!outOnly && next >= args.size()) break;  // trailing optional parameters left out
        vrex::Variant v;
        if (!outOnly) {
            ToVariant(args[next], v.Get(), name + "() argument " + std::to_string(next + 1));
            pythonIndex.push_back(static_cast<long>(next));
            ++next;
        } else {
            pythonIndex.push_back(-1);
        }
        if (out) {
            auto slot = std::make_unique<OutSlot>();
            std::memset(&slot->value, 0, sizeof slot->value);
            slot->vt = p->vt;
            if (!outOnly && p->vt == VT_VARIANT) {
                v.Detach(&slot->value);
            } else if (!outOnly) {
                // The slot holds the value typed, so it is freed whatever happens next.
                if (FAILED(VariantChangeType(&slot->value, v.Get(), 0, p->vt)))
                    RaiseTypeError(name + "() argument " + std::to_string(next) +
                                   " does not convert to the parameter's type");
            }
            VARIANT* ref = v.Get();
            VariantClear(ref);
            ref->vt = static_cast<VARTYPE>(VT_BYREF | p->vt);
            ref->byref = p->vt == VT_VARIANT ? static_cast<void*>(&slot->value)
                                             : static_cast<void*>(&slot->value.llVal);
            outs.push_back(std::move(slot));
        }
        values.push_back(std::move(v));
    }

    // DISPPARAMS lists the arguments last first.
    std::vector<VARIANT> reversed(values.size());
    for (size_t i = 0; i < values.size(); ++i) reversed[values.size() - 1 - i] = *values[i].Get();
    DISPID putId = DISPID_PROPERTYPUT;
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), put ? &putId : nullptr,
                      static_cast<UINT>(reversed.size()), put ? 1u : 0u};
    vrex::Variant result;
    EXCEPINFO excep{};
    UINT argErr = 0;
    HRESULT hr;
    {
        py::gil_scoped_release unlocked;
        hr = dispatch_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                               put ? nullptr : result.Get(), &excep, &argErr);
        if (hr == DISP_E_EXCEPTION && excep.pfnDeferredFillIn) excep.pfnDeferredFillIn(&excep);
    }
    // What the callee wrote is ours now, whatever happened; each slot knows its type.
    for (auto& slot : outs)
        if (slot->vt != VT_VARIANT) slot->value.vt = slot->vt;

    if (FAILED(hr)) {
        vrex::BStr source = vrex::BStr::Adopt(excep.bstrSource);
        vrex::BStr description = vrex::BStr::Adopt(excep.bstrDescription);
        vrex::BStr help = vrex::BStr::Adopt(excep.bstrHelpFile);
        long argument = -1;
        if ((hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND) && argErr < values.size())
            argument = pythonIndex[values.size() - 1 - argErr];
        HRESULT code = hr;
        if (hr == DISP_E_EXCEPTION && excep.scode) code = excep.scode;
        RaiseComError(code, name.c_str(), Utf8(source.Get()), Utf8(description.Get()), argument);
    }
    if (put) return py::none();
    py::object value = FromVariant(*result.Get());
    if (outs.empty()) return value;
    std::vector<py::object> items;
    if (!member || member->returnsValue) items.push_back(value);
    for (auto& slot : outs) items.push_back(FromVariant(slot->value));
    if (items.size() == 1) return items[0];
    py::tuple tuple(items.size());
    for (size_t i = 0; i < items.size(); ++i) tuple[i] = items[i];
    return tuple;
}

// A member read without being called: a method or a property get that takes arguments.
struct Method {
    py::object owner;
    DISPID id;
    WORD flags;
    std::string name;
};

py::object GetAttribute(py::object self, const std::string& name) {
    if (name.size() >= 2 && name[0] == '_' && name[1] == '_') throw py::attribute_error(name);
    Object& object = self.cast<Object&>();
    const DISPID id = object.Resolve(name);
    const Member* m = object.MemberOf(id);
    if (m && m->get && !m->func && m->params.empty())
        return object.Invoke(id, DISPATCH_PROPERTYGET, py::tuple(), name);
    WORD flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET;
    if (m && m->func && !m->get) flags = DISPATCH_METHOD;
    if (m && m->get && !m->func) flags = DISPATCH_PROPERTYGET;
    return py::cast(Method{self, id, flags, m && !m->name.empty() ? m->name : name});
}

void SetAttribute(Object& object, const std::string& name, py::object value) {
    const DISPID id = object.Resolve(name);
    const Member* m = object.MemberOf(id);
    WORD flags = DISPATCH_PROPERTYPUT;
    if (m && m->putref && !m->put) flags = DISPATCH_PROPERTYPUTREF;
    py::tuple args(1);
    args[0] = value;
    object.Invoke(id, flags, args, name);
}

// --- activation -------------------------------------------------------------------------------

CLSID ClassOf(const std::string& text) {
    CLSID clsid{};
    const std::u16string wide = Wide(text);
    HRESULT hr = !text.empty() && text[0] == '{' ? CLSIDFromString(wide.c_str(), &clsid)
                                                 : CLSIDFromProgID(wide.c_str(), &clsid);
    Check(hr, text.c_str());
    return clsid;
}

py::object Create(const std::string& classText) {
    const CLSID clsid = ClassOf(classText);
    ComPtr<IUnknown> unknown;
    HRESULT hr;
    {
        py::gil_scoped_release unlocked;
        hr =
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, unknown.PutVoid());
    }
    Check(hr, ("CoCreateInstance " + classText).c_str());
    py::object object = Wrap(unknown.Get());
    ReleaseUnlocked(unknown);
    return object;
}

// Asks the library that serves the class whether it can be unloaded; a library that is not
// loaded can.
bool CanUnloadNow(const std::string& classText) {
    const std::string key = "CLSID\\" + TextOf(ClassOf(classText)) + "\\InprocServer32";
    char path[4096] = {};
    LONG size = sizeof path;
    if (RegQueryValueA(HKEY_CLASSES_ROOT, key.c_str(), path, &size) != ERROR_SUCCESS)
        RaiseComError(REGDB_E_CLASSNOTREG, classText.c_str());
    py::gil_scoped_release unlocked;
    HMODULE module = GetModuleHandleA(path);
    if (!module) return true;
    auto entry = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllCanUnloadNow"));
    return !entry || entry() == S_OK;
}

// --- events -----------------------------------------------------------------------------------

// The libffi type of a parameter as the method table carries it (the platform's, as its own
// calls use); null for one it cannot.
ffi_type* FfiTypeOf(const Param& p) {
    if (p.levels > 0) return &ffi_type_pointer;
    return vrex::FfiTypeOf(p.vt, false);
}

// The C++ type information that a compiled sink of the interface would carry: a source built
// with UndefinedBehaviorSanitizer's vptr check reads it on every call through the table and
// refuses an object whose table has none. The classes are named after the interface and the
// ones it derives from (down to IUnknown), and made once per chain; the GIL guards the list.
const std::type_info* CxxTypeOf(ITypeInfo* info) {
    std::vector<std::string> chain;  // the interface first
    ComPtr<ITypeInfo> at(info);
    for (int depth = 0; at && depth < 16; ++depth) {
        vrex::BStr name;
        if (FAILED(at->GetDocumentation(MEMBERID_NIL, name.Put(), nullptr, nullptr, nullptr)))
            break;
        chain.push_back(Utf8(name.Get()));
        HREFTYPE ref = 0;
        ComPtr<ITypeInfo> base;
        if (FAILED(at->GetRefTypeOfImplType(0, &ref)) ||
            FAILED(at->GetRefTypeInfo(ref, base.Put())))
            break;
        at = base;
    }
    // What the library does not describe of the chain: an events interface with IDispatch's
    // slots derives from IDispatch, and every interface from IUnknown.
    if (chain.empty() || (chain.back() != "IDispatch" && chain.back() != "IUnknown"))
        chain.push_back("IDispatch");
    if (chain.back() != "IUnknown") chain.push_back("IUnknown");

    static auto* made = new std::map<std::string, const abi::__class_type_info*>();
    static auto* names = new std::deque<std::string>();
    const abi::__class_type_info* base = nullptr;
    std::string key;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const std::string mangled = std::to_string(it->size()) + *it;
        key += "/" + mangled;
        auto found = made->find(key);
        if (found == made->end()) {
            const char* name = names->emplace_back(mangled).c_str();
            const abi::__class_type_info* type =
                base ? new abi::__si_class_type_info(name, base) : new abi::__class_type_info(name);
            found = made->emplace(key, type).first;
        }
        base = found->second;
    }
    return base;
}

class Sink;

// One generated slot of a sink's method table.
struct Slot {
    Sink* sink = nullptr;
    MEMBERID memid = 0;
    std::vector<Param> params;
    std::vector<ffi_type*> types;
    ffi_cif cif{};
    ffi_closure* closure = nullptr;
    void* code = nullptr;
};

// An event sink whose method table is made from the event interface's type information: the
// IUnknown and IDispatch slots are fixed, every further slot is a libffi closure that turns the
// call into handler.<EventName>(*args). A source may call it through its slots or through Invoke.
class Sink {
  public:
    Sink(const IID& iid, ComPtr<ITypeInfo> dispatchInfo, py::object handler)
        : iid_(iid), info_(std::move(dispatchInfo)), handler_(std::move(handler)) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Builds the table from the interface view of the type (its slots and parameter types).
    void Build(ITypeInfo* vtableInfo) {
        size_t slots = 7;
        TYPEATTR* attr = nullptr;
        WORD funcs = 0;
        if (vtableInfo && SUCCEEDED(vtableInfo->GetTypeAttr(&attr))) {
            slots = std::max<size_t>(slots, attr->cbSizeVft / sizeof(void*));
            funcs = attr->cFuncs;
            vtableInfo->ReleaseTypeAttr(attr);
        }
        std::vector<FUNCDESC*> descs;
        for (UINT i = 0; i < funcs; ++i) {
            FUNCDESC* f = nullptr;
            if (FAILED(vtableInfo->GetFuncDesc(i, &f))) continue;
            const size_t slot = static_cast<size_t>(f->oVft) / sizeof(void*);
            if (f->funckind != FUNC_DISPATCH && slot >= 7) slots = std::max(slots, slot + 1);
            descs.push_back(f);
        }
        // Two words before the first slot, as in a compiled class's table: the offset to the
        // top of the object and its C++ type information.
        storage_.assign(slots + 2, reinterpret_cast<void*>(&Sink::Unexpected));
        storage_[0] = nullptr;
        storage_[1] = const_cast<void*>(static_cast<const void*>(CxxTypeOf(vtableInfo)));
        table_ = storage_.data() + 2;
        table_[0] = reinterpret_cast<void*>(&Sink::QueryInterface);
        table_[1] = reinterpret_cast<void*>(&Sink::AddRef);
        table_[2] = reinterpret_cast<void*>(&Sink::Release);
        table_[3] = reinterpret_cast<void*>(&Sink::GetTypeInfoCount);
        table_[4] = reinterpret_cast<void*>(&Sink::GetTypeInfo);
        table_[5] = reinterpret_cast<void*>(&Sink::GetIDsOfNames);
        table_[6] = reinterpret_cast<void*>(&Sink::Invoke);
        for (FUNCDESC* f : descs) {
            const size_t index = static_cast<size_t>(f->oVft) / sizeof(void*);
            if (f->funckind != FUNC_DISPATCH && index >= 7) MakeSlot(vtableInfo, *f, index);
            vtableInfo->ReleaseFuncDesc(f);
        }
        vtable_ = table_;
    }

    void SetName(MEMBERID id, std::string name) { names_[id] = std::move(name); }
    IUnknown* AsUnknown() { return reinterpret_cast<IUnknown*>(this); }

    ~Sink() {
        for (auto& s : slots_)
            if (s->closure) ffi_closure_free(s->closure);
        // The handler is a Python object: let go of it under the GIL, unless Python is gone.
        if (Py_IsInitialized()) {
            py::gil_scoped_acquire locked;
            handler_ = py::object();
        } else {
            handler_.release();
        }
    }

  private:
    void MakeSlot(ITypeInfo* info, const FUNCDESC& f, size_t index) {
        auto slot = std::make_unique<Slot>();
        slot->sink = this;
        slot->memid = f.memid;
        slot->types.push_back(&ffi_type_pointer);  // this
        for (SHORT k = 0; k < f.cParams; ++k) {
            const ELEMDESC& e = f.lprgelemdescParam[k];
            Param p = TravelOf(info, e.tdesc, e.paramdesc.wParamFlags);
            ffi_type* t = FfiTypeOf(p);
            if (!t) return;  // a slot it cannot describe keeps answering E_NOTIMPL
            slot->params.push_back(p);
            slot->types.push_back(t);
        }
        if (ffi_prep_cif(&slot->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(slot->types.size()),
                         &ffi_type_sint32, slot->types.data()) != FFI_OK)
            return;
        slot->closure =
            static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &slot->code));
        if (!slot->closure) return;
        if (ffi_prep_closure_loc(slot->closure, &slot->cif, &Sink::Called, slot.get(),
                                 slot->code) != FFI_OK)
            return;
        table_[index] = slot->code;
        slots_.push_back(std::move(slot));
    }

    // Calls handler.<name>(*args); a Python exception goes to sys.unraisablehook, as Python does
    // with an exception it has nowhere to raise, and the source is told E_FAIL.
    HRESULT Deliver(MEMBERID memid, const std::vector<VARIANT>& args) noexcept {
        if (!Py_IsInitialized()) return E_UNEXPECTED;
        auto found = names_.find(memid);
        if (found == names_.end()) return DISP_E_MEMBERNOTFOUND;
        py::gil_scoped_acquire locked;
        try {
            if (!py::hasattr(handler_, found->second.c_str())) return S_OK;
            py::object method = handler_.attr(found->second.c_str());
            py::tuple pyArgs(args.size());
            for (size_t i = 0; i < args.size(); ++i) pyArgs[i] = FromVariant(args[i]);
            method(*pyArgs);
            return S_OK;
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(found->second.c_str());
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            PyErr_WriteUnraisable(nullptr);
        }
        return E_FAIL;
    }

    static void Called(ffi_cif*, void* ret, void** args, void* user) {
        auto* slot = static_cast<Slot*>(user);
        // Values borrowed from the caller: read, never cleared.
        std::vector<VARIANT> values(slot->params.size());
        for (size_t i = 0; i < slot->params.size(); ++i) {
            const Param& p = slot->params[i];
            VARIANT& v = values[i];
            VariantInit(&v);
            void* arg = args[i + 1];
            if (p.levels > 0) {
                v.vt = static_cast<VARTYPE>(VT_BYREF | p.vt);
                v.byref = *static_cast<void**>(arg);
                if (!v.byref) v.vt = VT_EMPTY;
            } else if (p.vt == VT_VARIANT) {
                v = *static_cast<VARIANT*>(arg);
            } else {
                v.vt = p.vt;
                std::memcpy(&v.llVal, arg, slot->types[i + 1]->size);
            }
        }
        const HRESULT hr = slot->sink->Deliver(slot->memid, values);
        *static_cast<ffi_arg*>(ret) = static_cast<ffi_arg>(static_cast<ffi_sarg>(hr));
    }

    static Sink* Self(void* self) { return static_cast<Sink*>(self); }

    static HRESULT QueryInterface(void* self, REFIID riid, void** object) {
        if (!object) return E_POINTER;
        *object = nullptr;
        Sink* sink = Self(self);
        if (!(riid == IID_IUnknown) && !(riid == IID_IDispatch) && !(riid == sink->iid_))
            return E_NOINTERFACE;
        AddRef(self);
        *object = self;
        return S_OK;
    }
    static ULONG AddRef(void* self) { return ++Self(self)->refs_; }
    static ULONG Release(void* self) {
        const ULONG n = --Self(self)->refs_;
        if (n == 0) delete Self(self);
        return n;
    }
    static HRESULT GetTypeInfoCount(void* self, UINT* count) {
        if (!count) return E_POINTER;
        *count = Self(self)->info_ ? 1 : 0;
        return S_OK;
    }
    static HRESULT GetTypeInfo(void* self, UINT index, LCID, ITypeInfo** info) {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        return Self(self)->info_.CopyTo(info);
    }
    static HRESULT GetIDsOfNames(void* self, REFIID, LPOLESTR* names, UINT count, LCID,
                                 DISPID* ids) {
        Sink* sink = Self(self);
        if (!sink->info_) return E_NOTIMPL;
        return sink->info_->GetIDsOfNames(names, count, ids);
    }
    static HRESULT Invoke(void* self, DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                          EXCEPINFO*, UINT*) {
        if (!params || (params->cArgs && !params->rgvarg)) return E_INVALIDARG;
        std::vector<VARIANT> values;
        for (UINT i = params->cArgs; i-- > 0;) values.push_back(params->rgvarg[i]);
        return Self(self)->Deliver(id, values);
    }
    static HRESULT Unexpected(void*) { return E_NOTIMPL; }

    // Must stay first: the object's address is its interface pointer.
    void* const* vtable_ = nullptr;
    std::atomic<ULONG> refs_{1};
    IID iid_;
    ComPtr<ITypeInfo> info_;
    py::object handler_;
    std::map<MEMBERID, std::string> names_;
    std::vector<void*> storage_;
    void** table_ = nullptr;  // the slots, within storage_
    std::vector<std::unique_ptr<Slot>> slots_;
};

// A sink's connection to one connection point; it ends on close(), on leaving a `with` block, or
// when the Python object goes.
class Connection {
  public:
    Connection(ComPtr<IConnectionPoint> point, DWORD cookie, std::string iid, ComPtr<IUnknown> sink)
        : point_(std::move(point)), cookie_(cookie), iid_(std::move(iid)), sink_(std::move(sink)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        try {
            Close();
        } catch (...) {
        }
    }
    void Close() {
        if (!point_) return;
        ComPtr<IConnectionPoint> point = std::move(point_);
        const DWORD cookie = std::exchange(cookie_, 0);
        HRESULT hr;
        {
            py::gil_scoped_release unlocked;
            hr = point->Unadvise(cookie);
            point.Reset();
            sink_.Reset();
        }
        if (FAILED(hr) && hr != CONNECT_E_NOCONNECTION) Check(hr, "Unadvise");
    }
    bool Connected() const { return static_cast<bool>(point_); }
    const std::string& Iid() const { return iid_; }
    // The sink as an automation object, while connected: calling its methods calls the handler
    // as an event would (through the sink's IDispatch).
    py::object SinkObject() const { return Wrap(sink_.Get()); }

  private:
    ComPtr<IConnectionPoint> point_;
    DWORD cookie_;
    std::string iid_;
    ComPtr<IUnknown> sink_;
};

// The one connection point of a container that has exactly one.
ComPtr<IConnectionPoint> OnlyPoint(IConnectionPointContainer* container) {
    ComPtr<IEnumConnectionPoints> points;
    Check(container->EnumConnectionPoints(points.Put()), "EnumConnectionPoints");
    std::vector<ComPtr<IConnectionPoint>> found;
    for (;;) {
        IConnectionPoint* point = nullptr;
        ULONG fetched = 0;
        if (points->Next(1, &point, &fetched) != S_OK || fetched != 1) break;
        found.push_back(ComPtr<IConnectionPoint>::Adopt(point));
        if (found.size() > 1) break;
    }
    if (found.size() != 1)
        throw py::value_error(found.empty() ? "the object has no connection point"
                                            : "the object has several connection points; name "
                                              "the event interface by its IID");
    return found[0];
}

py::object Connect(Object& object, py::object handler, py::object iidText) {
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    IID iid{};
    const bool named = !iidText.is_none();
    if (named) iid = GuidOf(py::cast<std::string>(iidText), "IID");
    {
        py::gil_scoped_release unlocked;
        HRESULT hr =
            object.Unknown()->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
        if (SUCCEEDED(hr) && named) hr = container->FindConnectionPoint(iid, point.Put());
        if (FAILED(hr)) {
            py::gil_scoped_acquire locked;
            Check(hr, named ? "FindConnectionPoint" : "IConnectionPointContainer");
        }
    }
    if (!named) {
        point = OnlyPoint(container.Get());
        Check(point->GetConnectionInterface(&iid), "GetConnectionInterface");
    }

    // The events interface as the object's own type library describes it.
    ComPtr<ITypeInfo> dispatchInfo, vtableInfo;
    if (ITypeInfo* own = object.Info()) {
        ComPtr<ITypeLib> lib;
        UINT index = 0;
        if (SUCCEEDED(own->GetContainingTypeLib(lib.Put(), &index)) &&
            SUCCEEDED(lib->GetTypeInfoOfGuid(iid, dispatchInfo.Put()))) {
            TYPEATTR* attr = nullptr;
            vtableInfo = dispatchInfo;
            if (SUCCEEDED(dispatchInfo->GetTypeAttr(&attr))) {
                if (attr->typekind == TKIND_DISPATCH) {
                    HREFTYPE ref = 0;
                    ComPtr<ITypeInfo> interfaceView;
                    if (SUCCEEDED(
                            dispatchInfo->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref)) &&
                        SUCCEEDED(dispatchInfo->GetRefTypeInfo(ref, interfaceView.Put())))
                        vtableInfo = interfaceView;
                }
                dispatchInfo->ReleaseTypeAttr(attr);
            }
        }
    }
    if (!vtableInfo)
        RaiseComError(TYPE_E_ELEMENTNOTFOUND,
                      ("the type information of the events interface " + TextOf(iid)).c_str());

    std::unique_ptr<Sink> sink(new Sink(iid, dispatchInfo, handler));
    sink->Build(vtableInfo.Get());
    auto names = DescribeType(vtableInfo);
    for (const auto& [id, member] : names->members) sink->SetName(id, member.name);
    // The sink owns itself from here: its count starts at one, this function's reference.
    Sink* raw = sink.release();
    ComPtr<IUnknown> held = ComPtr<IUnknown>::Adopt(raw->AsUnknown());
    DWORD cookie = 0;
    HRESULT hr;
    {
        py::gil_scoped_release unlocked;
        hr = point->Advise(held.Get(), &cookie);
        if (FAILED(hr)) held.Reset();
    }
    Check(hr, "Advise");
    return py::cast(
        std::make_unique<Connection>(std::move(point), cookie, TextOf(iid), std::move(held)));
}

const char* kComErrorSource = R"py(
class ComError(Exception):
    """A failed automation call: its status code, the source and description the callee gave
    (or the status code's own text), and for a type mismatch or a missing parameter the position
    of the argument (counted from 0), else None."""

    def __init__(self, hresult, where, source, description, argument):
        text = "%s failed: 0x%08X" % (where, hresult)
        if description:
            text += " (%s)" % description
        if argument is not None:
            text += ", argument %d" % argument
        super().__init__(text)
        self.hresult = hresult
        self.source = source
        self.description = description
        self.argument = argument
)py";

}  // namespace

PYBIND11_MODULE(automation, m) {
    m.doc() = "Automation objects through IDispatch and their type information, with events.";
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();

    py::dict scope;
    scope["__name__"] = "vrex.automation";
    py::exec(kComErrorSource, scope);
    g_comError = scope["ComError"];
    m.attr("ComError") = g_comError;

    py::class_<Object>(m, "Object", py::dynamic_attr())
        .def("__getattr__", &GetAttribute)
        .def("__setattr__",
             [](py::object self, const std::string& name, py::object value) {
                 SetAttribute(self.cast<Object&>(), name, std::move(value));
             })
        .def("__eq__",
             [](const Object& a, py::object b) {
                 if (!py::isinstance<Object>(b)) return false;
                 const Object& other = b.cast<const Object&>();
                 py::gil_scoped_release unlocked;
                 return vrex::SameObject(a.Unknown(), other.Unknown());
             })
        .def("__hash__",
             [](const Object& a) {
                 ComPtr<IUnknown> identity;
                 a.Unknown()->QueryInterface(IID_IUnknown, identity.PutVoid());
                 return reinterpret_cast<std::uintptr_t>(identity.Get());
             })
        .def("__dir__",
             [](const Object& a) {
                 py::list names;
                 for (const auto& [id, member] : a.Type().members)
                     if (!member.name.empty()) names.append(member.name);
                 return names;
             })
        .def("__repr__", [](const Object& a) {
            const std::string type = a.Type().name.empty() ? "IDispatch" : a.Type().name;
            return "<vrex.automation.Object " + (a.Dispatch() ? type : std::string("IUnknown")) +
                   ">";
        });

    py::class_<Method>(m, "Method")
        .def("__call__",
             [](Method& method, py::args args) {
                 return method.owner.cast<Object&>().Invoke(method.id, method.flags, args,
                                                            method.name);
             })
        .def("__repr__",
             [](const Method& method) { return "<vrex.automation.Method " + method.name + ">"; });

    py::class_<Connection>(m, "Connection")
        .def("close", &Connection::Close, "Disconnects the sink; closing twice does nothing.")
        .def_property_readonly("connected", &Connection::Connected)
        .def_property_readonly("iid", &Connection::Iid)
        .def_property_readonly("sink", &Connection::SinkObject)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Connection& c, py::args) {
            c.Close();
            return false;
        });

    m.def("Dispatch", &Create, py::arg("clsid_or_progid"),
          "Creates the class (CLSCTX_INPROC_SERVER) named by its class id '{...}' or ProgID and "
          "wraps the new object.");
    m.def("connect", &Connect, py::arg("obj"), py::arg("handler"), py::arg("iid") = py::none(),
          "Connects a sink that calls handler.<EventName>(*args) for each event of the object's "
          "connection point for `iid` (or of its only one); returns the Connection.");
    m.def("can_unload_now", &CanUnloadNow, py::arg("clsid_or_progid"),
          "True when the library serving the class says (DllCanUnloadNow) that nothing of it is "
          "in use, or is not loaded.");
}
