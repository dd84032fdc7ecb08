// The parsed type library with the platform's description structures worked out once, shared by
// the ITypeLib object and every ITypeInfo handed out from it (internal to the platform).
//
// Each type has a primary view; a dual interface has two: its dispatch view (TKIND_DISPATCH, the
// one a library hands out and GetTypeInfoOfGuid finds, with the retval folded into the result)
// and its interface view (TKIND_INTERFACE, the method table as declared), reached through
// GetRefTypeOfImplType(-1). A reference names a view: type index * 2 + 1 for an interface view.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "vrex/typelib_data.h"

namespace vrex {

inline constexpr HREFTYPE kRefIUnknown = 0xFFFFFFF0u;
inline constexpr HREFTYPE kRefIDispatch = 0xFFFFFFF1u;

struct FuncView {
    FUNCDESC desc{};
    std::vector<ELEMDESC> elems;
    std::deque<TYPEDESC> nodes;  // element addresses stay put as nodes are added
    const TypeLibFunc* func = nullptr;
    std::size_t slot = 0;         // index in the method table
    std::size_t namedParams = 0;  // the parameters a caller passes (all but a folded retval)
};

struct VarView {
    VARDESC desc{};
    VARIANT value{};
    const TypeLibVar* var = nullptr;
};

struct TypeView {
    TYPEATTR attr{};
    std::vector<std::unique_ptr<FuncView>> funcs;
    std::vector<std::unique_ptr<VarView>> vars;
    std::size_t type = 0;
    bool interfaceView = false;
};

struct TypeLibModel {
    TypeLibData data;
    std::u16string path;
    TLIBATTR attr{};
    std::vector<std::unique_ptr<TypeView>> primary;     // one per type
    std::vector<std::unique_ptr<TypeView>> interfaces;  // dual interfaces only, else null

    const TypeView* ViewOf(HREFTYPE ref) const;
    static HREFTYPE RefOf(const TypeView& view) {
        return static_cast<HREFTYPE>(view.type * 2 + (view.interfaceView ? 1 : 0));
    }
};

std::shared_ptr<const TypeLibModel> BuildTypeLibModel(TypeLibData data, std::u16string path);

// ITypeInfo::Invoke over one view.
HRESULT InvokeView(const TypeLibModel& model, const TypeView& view, void* instance, MEMBERID memid,
                   WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                   UINT* argErr) noexcept;

}  // namespace vrex
