// Lists the resources of a module file and shows the ones a person reads: the version
// information and the type library, in the form of its declaration. The module is read from
// disk, not loaded, so none of its code runs.
//
//   vrex_resources MODULE          list, then the version information and the type library
//   vrex_resources MODULE TYPE ID  write that resource's bytes to standard output
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vrex/resource.h"
#include "vrex/typelib_data.h"

#ifndef VREX_VERSION
#error "the build names the version (VREX_VERSION)"
#endif

namespace {

// Reads a module file's resources and prints them, or copies the bytes of one to standard output.
// main takes the command line apart, gets the views from ReadModuleFileResources and either writes
// the one asked for or lists them all. Version information is printed line by line, and a type
// library goes through ParseTypeLib to PrintTypeLib, which writes it as a declaration with the
// help of TypeText and GuidText. Names in a type library are UTF-16 and pass through Narrow, which
// turns them into UTF-8 for the output.
std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes, the upper 5 bits and then the lower 6: é, 00E9, gives C3 and A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Three bytes with 4, 6 and 6 bits: the euro sign, 20AC, gives E2, 82 and AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string GuidText(const GUID& g) {
    // The text form takes 38 characters with its braces and a closing zero, 39 in all, so 40 is
    // enough and the call does not fail for lack of room.
    OLECHAR text[40];
    StringFromGUID2(g, text, 40);
    return Narrow(text);
}

// Gives a type as it would stand in a declaration: the base name for its VT code, followed by one
// star for each level of pointer. A VT_I4 with one pointer becomes "long*".
std::string TypeText(const vrex::TypeLibData& lib, const vrex::TypeLibType& t) {
    std::string base;
    switch (t.vt) {
        case VT_I2:
            base = "short";
            break;
        case VT_I4:
            base = "long";
            break;
        case VT_R4:
            base = "float";
            break;
        case VT_R8:
            base = "double";
            break;
        case VT_CY:
            base = "CURRENCY";
            break;
        case VT_DATE:
            base = "DATE";
            break;
        case VT_BSTR:
            base = "BSTR";
            break;
        case VT_DISPATCH:
            // The star belongs to the base name here, so one further pointer level gives
            // "IDispatch**".
            base = "IDispatch*";
            break;
        case VT_ERROR:
            base = "SCODE";
            break;
        case VT_BOOL:
            base = "VARIANT_BOOL";
            break;
        case VT_VARIANT:
            base = "VARIANT";
            break;
        case VT_UNKNOWN:
            base = "IUnknown*";
            break;
        case VT_I1:
            base = "char";
            break;
        case VT_UI1:
            base = "unsigned char";
            break;
        case VT_UI2:
            base = "unsigned short";
            break;
        case VT_UI4:
            base = "unsigned long";
            break;
        case VT_I8:
            base = "hyper";
            break;
        case VT_UI8:
            base = "unsigned hyper";
            break;
        case VT_INT:
            base = "int";
            break;
        case VT_UINT:
            base = "unsigned int";
            break;
        case VT_VOID:
            base = "void";
            break;
        case VT_HRESULT:
            base = "HRESULT";
            break;
        case VT_USERDEFINED:
            // A user-defined type is named by its place in the library's type list, so ref has to
            // be a valid index into lib.types.
            base = Narrow(lib.types[t.ref].name);
            break;
        default:
            // A code without a name here is still shown, as "vt" and its number, so the rest of
            // the declaration can be printed.
            base = "vt" + std::to_string(t.vt);
    }
    return base + std::string(t.pointers, '*');
}

// Prints the library's header and then one block for each type. The loops over implemented
// interfaces, constants and functions run for each type whatever its kind; a list that is empty
// prints nothing.
void PrintTypeLib(const vrex::TypeLibData& lib) {
    std::printf("  [uuid(%s), version(%u.%u), lcid(0x%04X), helpstring(\"%s\")]\n  library %s {\n",
                GuidText(lib.guid).c_str(), lib.major, lib.minor, lib.lcid, Narrow(lib.doc).c_str(),
                Narrow(lib.name).c_str());
    for (const vrex::TypeLibTypeInfo& t : lib.types) {
        // A type without an id of its own has a null GUID and gets no uuid attribute.
        std::string attrs = t.guid == GUID_NULL ? "" : "uuid(" + GuidText(t.guid) + ")";
        if (t.typeFlags & TYPEFLAG_FDUAL) attrs += ", dual";
        if (!t.doc.empty())
            attrs += (attrs.empty() ? "" : ", ") + ("helpstring(\"" + Narrow(t.doc) + "\")");
        if (!attrs.empty()) std::printf("    [%s]\n", attrs.c_str());
        // Any kind other than a coclass or an enum is labelled an interface.
        const char* kind = t.kind == TKIND_COCLASS ? "coclass"
                           : t.kind == TKIND_ENUM  ? "enum"
                                                   : "interface";
        // Only TKIND_INTERFACE shows a base, which is IDispatch or else IUnknown.
        std::string base = t.kind != TKIND_INTERFACE                ? ""
                           : t.base == vrex::TypeLibBase::kDispatch ? " : IDispatch"
                                                                    : " : IUnknown";
        std::printf("    %s %s%s {\n", kind, Narrow(t.name).c_str(), base.c_str());
        // Each entry refers to another type of the library by its index, and the flag marks the
        // interface a client gets by default.
        for (const vrex::TypeLibImpl& impl : t.impls)
            std::printf("      %sinterface %s;\n",
                        impl.flags & IMPLTYPEFLAG_FDEFAULT ? "[default] " : "",
                        Narrow(lib.types[impl.type].name).c_str());
        for (const vrex::TypeLibVar& v : t.vars)
            std::printf("      %s = %d,\n", Narrow(v.name).c_str(), static_cast<int>(v.value));
        for (const vrex::TypeLibFunc& f : t.funcs) {
            // The three property forms share their name with one another, so the attribute tells
            // them apart. An ordinary method gets none.
            const char* kindText = f.invkind == INVOKE_PROPERTYGET      ? ", propget"
                                   : f.invkind == INVOKE_PROPERTYPUT    ? ", propput"
                                   : f.invkind == INVOKE_PROPERTYPUTREF ? ", propputref"
                                                                        : "";
            // The id is printed as a signed number because reserved ids are negative, such as -4
            // for the enumerator of a collection.
            std::printf("      [id(%d)%s, helpstring(\"%s\")] %s %s(", static_cast<int>(f.memid),
                        kindText, Narrow(f.doc).c_str(), TypeText(lib, f.result).c_str(),
                        Narrow(f.name).c_str());
            for (std::size_t i = 0; i < f.params.size(); ++i) {
                const vrex::TypeLibParam& p = f.params[i];
                // Collects the flags in a fixed order: a parameter with FOUT and FRETVAL gives
                // "out, retval". The later ones bring their own comma, as they follow in or out.
                std::string flags;
                if (p.flags & PARAMFLAG_FIN) flags += "in";
                if (p.flags & PARAMFLAG_FOUT) flags += flags.empty() ? "out" : ", out";
                if (p.flags & PARAMFLAG_FRETVAL) flags += ", retval";
                if (p.flags & PARAMFLAG_FOPT) flags += ", optional";
                // The comma is printed before each parameter but the first, so none trails before
                // the closing bracket.
                std::printf("%s[%s] %s %s", i ? ", " : "", flags.c_str(),
                            TypeText(lib, p.type).c_str(), Narrow(p.name).c_str());
            }
            std::printf(");\n");
        }
        std::printf("    };\n");
    }
    std::printf("  };\n");
}

}  // namespace

// Options come first and are recognised only as the sole argument. Then the module is read once,
// and the number of arguments decides between writing one resource and listing them all.
int main(int argc, char** argv) {
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::printf(
            "usage: vrex_resources MODULE [TYPE ID]\n"
            "\n"
            "Lists the resources of a module file (a shared library or program) and shows its\n"
            "version information and its type library; with TYPE and ID, writes that one\n"
            "resource's bytes to standard output. The file is read, not loaded, so none of its\n"
            "code runs.\n"
            "\n"
            "  --help     show this text\n"
            "  --version  show the version\n"
            "\n"
            "Exit status: 0 success, 1 the file or the resource cannot be read, 2 bad usage.\n");
        return 0;
    }
    if (argc == 2 && !std::strcmp(argv[1], "--version")) {
        std::printf("vrex_resources (VrexLog) %s\n", VREX_VERSION);
        return 0;
    }
    // TYPE and ID go together, so one without the other is bad usage.
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s MODULE [TYPE ID]\n", argv[0]);
        return 2;
    }
    std::vector<BYTE> bytes;
    std::vector<vrex::ResourceView> views;
    DWORD error = vrex::ReadModuleFileResources(argv[1], &bytes, &views);
    // ERROR_BAD_FORMAT means that the file was read but is not a proper module; other errors are
    // reported as a file that cannot be read. The number is printed in both cases.
    if (error != ERROR_SUCCESS) {
        std::fprintf(stderr, "%s: %s (system error %u)\n", argv[1],
                     error == ERROR_BAD_FORMAT ? "not a module, or its resources are damaged"
                                               : "cannot be read",
                     static_cast<unsigned>(error));
        return 1;
    }
    if (argc == 4) {
        // Both arguments go through ResourceIdText so that they can be compared with the type and
        // id texts in the views.
        std::string type = vrex::ResourceIdText(argv[2]), id = vrex::ResourceIdText(argv[3]);
        // The listing shows type #16 as RT_VERSION, so that name is accepted here too and can be
        // copied from it.
        if (type == "RT_VERSION") type = "#16";
        for (const vrex::ResourceView& v : views)
            if (v.type == type && v.id == id) {
                // Nothing but the resource's bytes goes to standard output, so it can be sent
                // straight to a file. A short write gives status 1.
                return std::fwrite(v.data, 1, v.size, stdout) == v.size ? 0 : 1;
            }
        std::fprintf(stderr, "%s: no resource %s %s\n", argv[1], type.c_str(), id.c_str());
        return 1;
    }
    std::printf("%s: %zu resource%s\n", argv[1], views.size(), views.size() == 1 ? "" : "s");
    for (const vrex::ResourceView& v : views)
        std::printf("  %-12s %-8s %8u bytes\n", v.type == "#16" ? "RT_VERSION" : v.type.c_str(),
                    v.id.c_str(), static_cast<unsigned>(v.size));
    for (const vrex::ResourceView& v : views) {
        if (v.type == "#16") {
            std::printf("\nversion information (%s):\n", v.id.c_str());
            // The data is taken with its size, as nothing here relies on a closing zero.
            std::string text(reinterpret_cast<const char*>(v.data), v.size);
            std::size_t start = 0;
            while (start < text.size()) {
                std::size_t end = text.find('\n', start);
                // A last line without a line break runs to the end of the text. With "a\nb" the
                // loop prints "a", then "b" from position 2, and stops at 4, past the size of 3.
                if (end == std::string::npos) end = text.size();
                std::printf("  %s\n", text.substr(start, end - start).c_str());
                start = end + 1;
            }
        } else if (v.type == "TYPELIB") {
            std::printf("\ntype library %s:\n", v.id.c_str());
            vrex::TypeLibData lib;
            HRESULT hr = vrex::ParseTypeLib(v.data, v.size, &lib);
            // A type library that does not parse is reported in its place in the output, and the
            // loop goes on to the next resource.
            if (FAILED(hr))
                std::printf("  damaged or of an unknown format (0x%08X)\n",
                            static_cast<unsigned>(hr));
            else
                PrintTypeLib(lib);
        }
    }
    return 0;
}
