#include "variant_number.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace vrex::detail {

namespace {

// Days from 30 December 1899 to 1 January 100 and to the end of 31 December 9999; the fraction
// of a negative date counts forward from its day, so the lower limit excludes a whole day.
constexpr double kFirstDate = -657435.0;
constexpr double kEndOfLastDate = 2958466.0;
constexpr std::int64_t kCurrencyScale = 10000;

// Half-way values go to the even neighbour ("banker's rounding"), independent of the floating
// point rounding mode that the calling thread may have set.
double RoundHalfEven(double x) {
    const double floor = std::floor(x);
    const double diff = x - floor;
    if (diff > 0.5) return floor + 1;
    if (diff < 0.5) return floor;
    return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

// Currency (ten-thousandths) to a whole number, half to even.
std::int64_t CurrencyToWhole(std::int64_t cy) {
    std::int64_t q = cy / kCurrencyScale;
    const std::int64_t rem = cy % kCurrencyScale;
    const std::int64_t away = cy < 0 ? -1 : 1;
    const std::int64_t half = kCurrencyScale / 2;
    const std::int64_t magnitude = rem < 0 ? -rem : rem;
    if (magnitude > half || (magnitude == half && q % 2 != 0)) q += away;
    return q;
}

double AsDouble(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Signed:
            return static_cast<double>(n.s);
        case Number::Kind::Unsigned:
            return static_cast<double>(n.u);
        case Number::Kind::Real:
            return n.r;
        case Number::Kind::Currency:
            return static_cast<double>(n.s) / kCurrencyScale;
    }
    return 0;
}

// A real rounded to a whole number that lies in [min, max]. `max + 1.0` is exact or rounds up to
// the next power of two, so the comparison never admits max + 1.
bool RealInRange(double x, double min, double max, double* rounded) {
    if (std::isnan(x)) return false;
    const double r = RoundHalfEven(x);
    if (!(r >= min && r < max + 1.0)) return false;
    *rounded = r;
    return true;
}

HRESULT ToSigned(const Number& n, std::int64_t min, std::int64_t max, std::int64_t* out) {
    switch (n.kind) {
        case Number::Kind::Signed:
            if (n.s < min || n.s > max) return DISP_E_OVERFLOW;
            *out = n.s;
            return S_OK;
        case Number::Kind::Unsigned:
            if (n.u > static_cast<std::uint64_t>(max)) return DISP_E_OVERFLOW;
            *out = static_cast<std::int64_t>(n.u);
            return S_OK;
        case Number::Kind::Currency: {
            const std::int64_t whole = CurrencyToWhole(n.s);
            if (whole < min || whole > max) return DISP_E_OVERFLOW;
            *out = whole;
            return S_OK;
        }
        case Number::Kind::Real: {
            double r = 0;
            if (!RealInRange(n.r, static_cast<double>(min), static_cast<double>(max), &r))
                return DISP_E_OVERFLOW;
            *out = static_cast<std::int64_t>(r);
            return S_OK;
        }
    }
    return DISP_E_TYPEMISMATCH;
}

HRESULT ToUnsigned(const Number& n, std::uint64_t max, std::uint64_t* out) {
    switch (n.kind) {
        case Number::Kind::Signed:
            if (n.s < 0 || static_cast<std::uint64_t>(n.s) > max) return DISP_E_OVERFLOW;
            *out = static_cast<std::uint64_t>(n.s);
            return S_OK;
        case Number::Kind::Unsigned:
            if (n.u > max) return DISP_E_OVERFLOW;
            *out = n.u;
            return S_OK;
        case Number::Kind::Currency: {
            const std::int64_t whole = CurrencyToWhole(n.s);
            if (whole < 0 || static_cast<std::uint64_t>(whole) > max) return DISP_E_OVERFLOW;
            *out = static_cast<std::uint64_t>(whole);
            return S_OK;
        }
        case Number::Kind::Real: {
            double r = 0;
            if (!RealInRange(n.r, 0.0, static_cast<double>(max), &r)) return DISP_E_OVERFLOW;
            *out = static_cast<std::uint64_t>(r);
            return S_OK;
        }
    }
    return DISP_E_TYPEMISMATCH;
}

HRESULT ToCurrency(const Number& n, std::int64_t* out) {
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kCurrencyScale;
    switch (n.kind) {
        case Number::Kind::Signed:
            if (n.s > kLimit || n.s < -kLimit) return DISP_E_OVERFLOW;
            *out = n.s * kCurrencyScale;
            return S_OK;
        case Number::Kind::Unsigned:
            if (n.u > static_cast<std::uint64_t>(kLimit)) return DISP_E_OVERFLOW;
            *out = static_cast<std::int64_t>(n.u) * kCurrencyScale;
            return S_OK;
        case Number::Kind::Currency:
            *out = n.s;
            return S_OK;
        case Number::Kind::Real: {
            double r = 0;
            constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
            constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
            if (!RealInRange(n.r * kCurrencyScale, static_cast<double>(kMin),
                             static_cast<double>(kMax), &r))
                return DISP_E_OVERFLOW;
            *out = static_cast<std::int64_t>(r);
            return S_OK;
        }
    }
    return DISP_E_TYPEMISMATCH;
}

template <class T>
HRESULT StoreSigned(const Number& n, T* field) {
    std::int64_t v = 0;
    HRESULT hr = ToSigned(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &v);
    if (SUCCEEDED(hr)) *field = static_cast<T>(v);
    return hr;
}

template <class T>
HRESULT StoreUnsigned(const Number& n, T* field) {
    std::uint64_t v = 0;
    HRESULT hr = ToUnsigned(n, std::numeric_limits<T>::max(), &v);
    if (SUCCEEDED(hr)) *field = static_cast<T>(v);
    return hr;
}

bool IsZero(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Signed:
        case Number::Kind::Currency:
            return n.s == 0;
        case Number::Kind::Unsigned:
            return n.u == 0;
        case Number::Kind::Real:
            return n.r == 0;
    }
    return false;
}

}  // namespace

bool IsNumericType(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_I2:
        case VT_I4:
        case VT_I8:
        case VT_INT:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_UI8:
        case VT_UINT:
        case VT_R4:
        case VT_R8:
        case VT_BOOL:
        case VT_DATE:
        case VT_CY:
            return true;
        default:
            return false;
    }
}

bool NumberOf(const VARIANT& v, Number* n) {
    using K = Number::Kind;
    *n = Number{};
    switch (v.vt) {
        case VT_EMPTY:
            return true;
        case VT_I1:
            n->s = static_cast<signed char>(v.cVal);
            return true;
        case VT_I2:
            n->s = v.iVal;
            return true;
        case VT_BOOL:
            n->s = v.boolVal;
            return true;
        case VT_I4:
        case VT_INT:
            n->s = v.lVal;
            return true;
        case VT_I8:
            n->s = v.llVal;
            return true;
        case VT_UI1:
            n->kind = K::Unsigned;
            n->u = v.bVal;
            return true;
        case VT_UI2:
            n->kind = K::Unsigned;
            n->u = v.uiVal;
            return true;
        case VT_UI4:
        case VT_UINT:
            n->kind = K::Unsigned;
            n->u = v.ulVal;
            return true;
        case VT_UI8:
            n->kind = K::Unsigned;
            n->u = v.ullVal;
            return true;
        case VT_R4:
            n->kind = K::Real;
            n->r = v.fltVal;
            return true;
        case VT_R8:
        case VT_DATE:
            n->kind = K::Real;
            n->r = v.dblVal;
            return true;
        case VT_CY:
            n->kind = K::Currency;
            n->s = v.cyVal.int64;
            return true;
        default:
            return false;
    }
}

HRESULT StoreNumber(const Number& n, VARTYPE target, VARIANT* out) {
    VARIANT v;
    VariantInit(&v);
    HRESULT hr = S_OK;
    switch (target) {
        case VT_I1: {
            signed char c = 0;
            hr = StoreSigned(n, &c);
            v.cVal = static_cast<CHAR>(c);
            break;
        }
        case VT_I2:
            hr = StoreSigned(n, &v.iVal);
            break;
        case VT_I4:
        case VT_INT:
            hr = StoreSigned(n, &v.lVal);
            break;
        case VT_I8:
            hr = StoreSigned(n, &v.llVal);
            break;
        case VT_UI1:
            hr = StoreUnsigned(n, &v.bVal);
            break;
        case VT_UI2:
            hr = StoreUnsigned(n, &v.uiVal);
            break;
        case VT_UI4:
        case VT_UINT:
            hr = StoreUnsigned(n, &v.ulVal);
            break;
        case VT_UI8:
            hr = StoreUnsigned(n, &v.ullVal);
            break;
        case VT_R4: {
            const double d = AsDouble(n);
            if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
            v.fltVal = static_cast<float>(d);
            break;
        }
        case VT_R8:
            v.dblVal = AsDouble(n);
            break;
        case VT_DATE: {
            const double d = AsDouble(n);
            if (!(d > kFirstDate && d < kEndOfLastDate)) return DISP_E_OVERFLOW;
            v.date = d;
            break;
        }
        case VT_BOOL:
            v.boolVal = IsZero(n) ? VARIANT_FALSE : VARIANT_TRUE;
            break;
        case VT_CY:
            hr = ToCurrency(n, &v.cyVal.int64);
            break;
        default:
            return DISP_E_TYPEMISMATCH;
    }
    if (FAILED(hr)) return hr;
    v.vt = target;
    *out = v;
    return S_OK;
}

}  // namespace vrex::detail
