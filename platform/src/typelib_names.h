// Name matching of type information: without regard to case, as the platform matches names.
#pragma once

#include <string>
#include <string_view>

namespace vrex {

// Folds ASCII and Latin-1 letters; member and parameter names of automation are such names.
inline char16_t FoldName(char16_t c) {
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
    return c;
}

// The folded form: two names are equal exactly when their folded forms are.
inline std::u16string FoldedName(std::u16string_view name) {
    std::u16string folded(name);
    for (char16_t& c : folded) c = FoldName(c);
    return folded;
}

inline bool NamesEqual(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldName(a[i]) != FoldName(b[i])) return false;
    return true;
}

}  // namespace vrex
