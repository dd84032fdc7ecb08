// What the activation tests and their small in-process server library share: the class ids and
// the one interface of its class.
#pragma once

#include "vrex/unknown.h"

// The server's creatable class.
inline constexpr CLSID CLSID_VrexTestCounter = {
    0x5A1E0C11, 0x7B2D, 0x4C3E, {0x9F, 0x40, 0x1D, 0x2B, 0x6C, 0x77, 0x80, 0x01}};
// A class whose DllGetClassObject activates CLSID_VrexTestCounter through the platform, from
// inside the library's entry point.
inline constexpr CLSID CLSID_VrexTestForwarder = {
    0x5A1E0C11, 0x7B2D, 0x4C3E, {0x9F, 0x40, 0x1D, 0x2B, 0x6C, 0x77, 0x80, 0x02}};
// A class id the server does not serve, though a registration may name the server for it.
inline constexpr CLSID CLSID_VrexTestUnserved = {
    0x5A1E0C11, 0x7B2D, 0x4C3E, {0x9F, 0x40, 0x1D, 0x2B, 0x6C, 0x77, 0x80, 0x03}};

struct IVrexTestCounter : IUnknown {
    static constexpr IID kIid = {
        0x5A1E0C11, 0x7B2D, 0x4C3E, {0x9F, 0x40, 0x1D, 0x2B, 0x6C, 0x77, 0x81, 0x01}};
    // Adds one to this object's count and returns the new count.
    virtual LONG Increment() = 0;
    // How many objects this load of the library has built so far: 0 again after a reload.
    virtual LONG ObjectsBuilt() = 0;
};
