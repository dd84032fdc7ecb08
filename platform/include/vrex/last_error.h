// The calling thread's last error: the system error number that a failing platform call leaves
// for its caller (the calls say which set it).
#pragma once

#include "vrex/hresult.h"  // the system error numbers it holds

VREX_C_API DWORD GetLastError() noexcept;
VREX_C_API void SetLastError(DWORD error) noexcept;
