// Numbers and booleans as en-US text.
//
// Parsing and formatting use std::from_chars / std::to_chars, never strtod or printf, because
// those follow the process's C locale: a client that calls setlocale() for its own output would
// otherwise change what "1.5" means here.
#include <charconv>
#include <cstring>

#include "variant_text.h"

namespace vrex::detail {

namespace {

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

int DigitValue(char16_t c, int base) {
    int v = -1;
    if (IsDigit(c))
        v = c - u'0';
    else if (c >= u'a' && c <= u'f')
        v = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
        v = c - u'A' + 10;
    return v < base ? v : -1;
}

char16_t Lower(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

std::u16string_view Trim(std::u16string_view t) {
    while (!t.empty() && IsBlank(t.front())) t.remove_prefix(1);
    while (!t.empty() && IsBlank(t.back())) t.remove_suffix(1);
    return t;
}

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view ascii) {
    if (a.size() != ascii.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(ascii[i])) return false;
    return true;
}

// A magnitude that is negated; false when it does not fit.
bool Negate(std::uint64_t magnitude, Number* n) {
    if (magnitude > std::uint64_t{1} << 63) return false;
    n->kind = Number::Kind::Signed;
    n->s = magnitude == std::uint64_t{1} << 63 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return true;
}

void SetWhole(std::uint64_t magnitude, Number* n) {
    if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
        n->kind = Number::Kind::Signed;
        n->s = static_cast<std::int64_t>(magnitude);
    } else {
        n->kind = Number::Kind::Unsigned;
        n->u = magnitude;
    }
}

class Scanner {
  public:
    explicit Scanner(std::u16string_view t) : t_(t) {}
    bool AtEnd() const { return i_ >= t_.size(); }
    char16_t Peek(std::size_t ahead = 0) const {
        return i_ + ahead < t_.size() ? t_[i_ + ahead] : u'\0';
    }
    void Next() { ++i_; }
    void SkipBlanks() {
        while (!AtEnd() && IsBlank(Peek())) ++i_;
    }
    bool Take(char16_t c) {
        if (Peek() != c || AtEnd()) return false;
        ++i_;
        return true;
    }

  private:
    std::u16string_view t_;
    std::size_t i_ = 0;
};

HRESULT ParseRadix(Scanner& s, int base, std::uint64_t* value) {
    std::uint64_t v = 0;
    bool any = false;
    for (int d; (d = DigitValue(s.Peek(), base)) >= 0; s.Next()) {
        if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
            return DISP_E_OVERFLOW;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        any = true;
    }
    if (!any) return DISP_E_TYPEMISMATCH;
    *value = v;
    return S_OK;
}

}  // namespace

HRESULT ParseNumber(std::u16string_view text, Number* number) {
    Scanner s(text);
    bool negative = false;
    bool signSeen = false;
    bool currencySeen = false;
    s.SkipBlanks();
    const bool parenthesised = s.Take(u'(');
    s.SkipBlanks();
    for (;;) {
        if (!signSeen && (s.Peek() == u'-' || s.Peek() == u'+')) {
            signSeen = true;
            negative = s.Peek() == u'-';
            s.Next();
        } else if (!currencySeen && s.Peek() == u'$') {
            currencySeen = true;
            s.Next();
        } else {
            break;
        }
        s.SkipBlanks();
    }

    Number result;
    std::string digits;  // the decimal digits, whole part then fraction, as ASCII
    bool whole = true;   // no fraction digits and no exponent
    bool radix = false;
    std::uint64_t radixValue = 0;
    std::int64_t exponent = 0;
    std::size_t wholeDigits = 0;

    if (s.Peek() == u'&' && (Lower(s.Peek(1)) == u'h' || Lower(s.Peek(1)) == u'o')) {
        const int base = Lower(s.Peek(1)) == u'h' ? 16 : 8;
        s.Next();
        s.Next();
        HRESULT hr = ParseRadix(s, base, &radixValue);
        if (FAILED(hr)) return hr;
        radix = true;
    } else {
        while (IsDigit(s.Peek()) || (s.Peek() == u',' && !digits.empty() && IsDigit(s.Peek(1)))) {
            if (s.Peek() != u',') digits.push_back(static_cast<char>(s.Peek()));
            s.Next();
        }
        wholeDigits = digits.size();
        if (s.Take(u'.')) {
            while (IsDigit(s.Peek())) {
                digits.push_back(static_cast<char>(s.Peek()));
                whole = false;
                s.Next();
            }
        }
        if (digits.empty()) return DISP_E_TYPEMISMATCH;
        const char16_t e = Lower(s.Peek());
        const char16_t afterE = s.Peek(1);
        const bool signedExponent = (afterE == u'+' || afterE == u'-') && IsDigit(s.Peek(2));
        if ((e == u'e' || e == u'd') && (IsDigit(afterE) || signedExponent)) {
            s.Next();
            bool negativeExponent = false;
            if (signedExponent) {
                negativeExponent = s.Peek() == u'-';
                s.Next();
            }
            for (; IsDigit(s.Peek()); s.Next())
                if (exponent < 100000) exponent = exponent * 10 + (s.Peek() - u'0');
            if (negativeExponent) exponent = -exponent;
            whole = false;
        }
    }

    s.SkipBlanks();
    if (!signSeen && !parenthesised && (s.Peek() == u'-' || s.Peek() == u'+')) {
        negative = s.Peek() == u'-';
        s.Next();
        s.SkipBlanks();
    }
    if (parenthesised) {
        if (signSeen || !s.Take(u')')) return DISP_E_TYPEMISMATCH;
        negative = true;
        s.SkipBlanks();
    }
    if (!s.AtEnd()) return DISP_E_TYPEMISMATCH;

    if (radix) {
        if (!negative)
            SetWhole(radixValue, &result);
        else if (!Negate(radixValue, &result))
            return DISP_E_OVERFLOW;
        *number = result;
        return S_OK;
    }

    if (whole) {
        std::uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            if (!negative) {
                SetWhole(magnitude, &result);
                *number = result;
                return S_OK;
            }
            if (Negate(magnitude, &result)) {
                *number = result;
                return S_OK;
            }
        }
        // Too long for 64 bits: continue as a real, which the target's range check will refuse
        // or accept as it would any real.
    }

    // digits = d1 d2 ... dn with the point after `wholeDigits` of them.
    std::string ascii = "0.";
    ascii += digits;
    ascii += 'e';
    ascii += std::to_string(exponent + static_cast<std::int64_t>(wholeDigits));
    double value = 0;
    auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Out of range in either direction: all digits zero or a tiny value is 0, else too big.
        const bool allZero = digits.find_first_not_of('0') == std::string::npos;
        if (!allZero && exponent + static_cast<std::int64_t>(wholeDigits) > 0)
            return DISP_E_OVERFLOW;
        value = 0;
    } else if (ec != std::errc() || end != ascii.data() + ascii.size()) {
        return DISP_E_TYPEMISMATCH;
    }
    result.kind = Number::Kind::Real;
    result.r = negative ? -value : value;
    *number = result;
    return S_OK;
}

bool ParseBooleanWord(std::u16string_view text, bool* value) {
    const std::u16string_view t = Trim(text);
    if (EqualsIgnoringCase(t, u"true")) {
        *value = true;
        return true;
    }
    if (EqualsIgnoringCase(t, u"false")) {
        *value = false;
        return true;
    }
    return false;
}

namespace {

std::u16string Widen(const char* begin, const char* end) {
    std::u16string out;
    out.reserve(static_cast<std::size_t>(end - begin));
    for (const char* p = begin; p != end; ++p)
        out.push_back(*p == 'e' ? u'E' : static_cast<char16_t>(*p));
    return out;
}

template <class T>
std::u16string FormatWhole(T value) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return Widen(buffer, end);
}

std::u16string FormatReal(double value, int significantDigits) {
    if (value == 0) return u"0";  // also for -0
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                   std::chars_format::general, significantDigits);
    return Widen(buffer, end);
}

std::u16string FormatCurrency(std::int64_t cy) {
    const bool negative = cy < 0;
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-(cy + 1)) + 1 : static_cast<std::uint64_t>(cy);
    std::u16string text = negative ? u"-" : u"";
    text += FormatWhole(magnitude / 10000);
    unsigned fraction = static_cast<unsigned>(magnitude % 10000);
    if (fraction != 0) {
        char digits[5] = {
            static_cast<char>('0' + fraction / 1000), static_cast<char>('0' + fraction / 100 % 10),
            static_cast<char>('0' + fraction / 10 % 10), static_cast<char>('0' + fraction % 10), 0};
        std::size_t n = 4;
        while (digits[n - 1] == '0') --n;
        text += u'.';
        text += Widen(digits, digits + n);
    }
    return text;
}

}  // namespace

HRESULT FormatValue(const VARIANT& v, USHORT flags, std::u16string* text) {
    switch (v.vt) {
        case VT_EMPTY:
            text->clear();
            return S_OK;
        case VT_BOOL:
            if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
                *text = v.boolVal ? u"True" : u"False";
            else
                *text = v.boolVal ? u"-1" : u"0";
            return S_OK;
        case VT_R4:
            *text = FormatReal(v.fltVal, 7);
            return S_OK;
        case VT_R8:
            *text = FormatReal(v.dblVal, 15);
            return S_OK;
        case VT_CY:
            *text = FormatCurrency(v.cyVal.int64);
            return S_OK;
        case VT_DATE:
            return DISP_E_TYPEMISMATCH;  // FormatDate's business
        default:
            break;
    }
    Number n;
    if (!IsNumericType(v.vt) || !NumberOf(v, &n)) return DISP_E_TYPEMISMATCH;
    *text = n.kind == Number::Kind::Unsigned ? FormatWhole(n.u) : FormatWhole(n.s);
    return S_OK;
}

}  // namespace vrex::detail
