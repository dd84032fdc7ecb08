// The COM error exception and the frame that turns exceptions back into status codes.
//
// Inside an operation a failed step throws ComError carrying its HRESULT; the operation's outer
// frame (Guard) catches it and returns that code. No exception ever crosses an interface call or
// an exported function.
#pragma once

#include <exception>
#include <type_traits>

#include "vrex/hresult.h"

namespace vrex {

class ComError final : public std::exception {
  public:
    explicit ComError(HRESULT hr) noexcept : hr_(hr) {}
    HRESULT Error() const noexcept { return hr_; }
    const char* what() const noexcept override { return "COM error"; }

  private:
    HRESULT hr_;
};

[[noreturn]] inline void Throw(HRESULT hr) {
    throw ComError(hr);
}

// Throws ComError for a failure code; passes success codes through.
inline HRESULT Check(HRESULT hr) {
    if (FAILED(hr)) throw ComError(hr);
    return hr;
}

// Runs `body` (returning HRESULT or void) and maps what escapes it: a ComError to its code, any
// other exception to `otherwise` (E_FAIL unless the caller's contract says differently).
template <class Body>
HRESULT Guard(Body&& body, HRESULT otherwise = E_FAIL) noexcept {
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            return S_OK;
        } else {
            return body();
        }
    } catch (const ComError& e) {
        return e.Error();
    } catch (...) {
        return otherwise;
    }
}

}  // namespace vrex
