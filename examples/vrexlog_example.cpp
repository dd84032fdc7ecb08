// A short tour of the platform layer that the change-log component is built on: the same calls a
// Windows automation client would make, answered by libvrexplatform.so.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "vrex/clock.h"
#include "vrex/codepage.h"
#include "vrex/file.h"
#include "vrex/guid.h"
#include "vrex/holders.h"
#include "vrex/oleauto.h"

namespace {

std::string Narrow(std::u16string_view text) {
    return vrex::WideToUtf8(text);
}

void ShowGuid() {
    const GUID id = {0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
    OLECHAR text[39];
    StringFromGUID2(id, text, 39);
    // Dictionary ids arrive in any letter case; they still name one dictionary.
    std::u16string lower(text);
    for (char16_t& c : lower) c = vrex::FoldCase(c);
    GUID back{};
    bool same = CLSIDFromString(lower.c_str(), &back) == S_OK && IsEqualGUID(id, back);
    std::printf("GUID     %s read back from lower case: %s\n", Narrow(text).c_str(),
                same ? "the same id" : "A DIFFERENT ID");
}

void ShowBstr() {
    vrex::BStr word(u"Wörterbuch");
    std::printf("BSTR     \"%s\": %u characters, %u bytes behind a 4-byte length prefix\n",
                Narrow(word.View()).c_str(), word.Length(), SysStringByteLen(word.Get()));
}

void ShowVariant() {
    vrex::Variant number;
    number->vt = VT_BSTR;
    number->bstrVal = SysAllocString(u"1234.5");
    vrex::Variant asInteger;
    HRESULT hr = VariantChangeType(asInteger.Get(), number.Get(), 0, VT_I4);
    if (SUCCEEDED(hr))
        std::printf("VARIANT  \"1234.5\" (VT_BSTR) as VT_I4: %d, the half rounded to even\n",
                    static_cast<int>(asInteger->lVal));
    else
        std::printf("VARIANT  \"1234.5\" (VT_BSTR) as VT_I4 failed: 0x%08X\n",
                    static_cast<unsigned>(hr));
}

void ShowToday() {
    DATE now = vrex::LocalNowAsDate();
    SYSTEMTIME t{};
    VariantTimeToSystemTime(now, &t);
    static const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};
    std::printf("DATE     %.5f is %s %04u-%02u-%02u %02u:%02u:%02u, local time\n", now,
                kDays[t.wDayOfWeek % 7], t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

void ShowCodePage() {
    const std::u16string text = u"Café €5 中";
    std::string ansi = vrex::WideToAnsi(text);
    std::string bytes;
    char hex[4];
    for (unsigned char c : ansi) {
        std::snprintf(hex, sizeof hex, "%02X ", c);
        bytes += hex;
    }
    bytes.pop_back();
    std::printf("ACP %-5u\"%s\" -> %s -> \"%s\"\n", GetACP(), Narrow(text).c_str(), bytes.c_str(),
                Narrow(vrex::AnsiToWide(ansi)).c_str());
}

void ShowShareModes() {
    char folder[] = "/tmp/vrexlog-example-XXXXXX";
    if (!mkdtemp(folder)) return;
    std::string path = std::string(folder) + "/demo.vdl";
    {
        // The log store's way: read and write, others may read but not write.
        vrex::File store;
        DWORD first =
            store.Open(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW);
        vrex::File writer;
        DWORD second = writer.Open(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        vrex::File reader;
        DWORD third = reader.Open(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  OPEN_EXISTING);
        std::printf(
            "Files    store open: %u; second writer: %u (held open elsewhere); reader sharing "
            "writes: %u\n",
            first, second, third);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace

int main() {
    ShowGuid();
    ShowBstr();
    ShowVariant();
    ShowToday();
    ShowCodePage();
    ShowShareModes();
    return 0;
}
