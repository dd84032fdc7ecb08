// In-process marshalling by pointer: what the data holds, who owns its reference, what is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "alpha_beta.h"
#include "testlib/test_support.h"
#include "vrex/free_threaded.h"

namespace {

using vrex_test::IAlpha;
using vrex_test::IBeta;

class CThing : public vrex::FreeThreadedObjectRoot<CThing>, public IAlpha, public IBeta {
  public:
    VREX_BEGIN_INTERFACE_MAP(CThing)
    VREX_INTERFACE_ENTRY(IAlpha)
    VREX_INTERFACE_ENTRY(IBeta)
    VREX_INTERFACE_ENTRY_FREE_THREADED_MARSHALER()
    VREX_END_INTERFACE_MAP()
    int Alpha() override { return 1; }
    int Beta() override { return 2; }
};

// A stream over bytes in memory. `writeLimit` makes writes beyond it come up short.
class MemoryStream final : public IStream {
  public:
    std::vector<unsigned char> bytes;
    size_t pos = 0;
    size_t writeLimit = SIZE_MAX;
    HRESULT writeFailure = S_OK;

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
            *object = static_cast<IStream*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
        size_t n = std::min<size_t>(cb, bytes.size() - std::min(pos, bytes.size()));
        if (n) std::memcpy(pv, bytes.data() + pos, n);
        pos += n;
        if (read) *read = static_cast<ULONG>(n);
        return n == cb ? S_OK : S_FALSE;
    }
    HRESULT Write(const void* pv, ULONG cb, ULONG* written) override {
        if (FAILED(writeFailure)) return writeFailure;
        size_t n = std::min<size_t>(cb, writeLimit > pos ? writeLimit - pos : 0);
        if (bytes.size() < pos + n) bytes.resize(pos + n);
        if (n) std::memcpy(bytes.data() + pos, pv, n);
        pos += n;
        if (written) *written = static_cast<ULONG>(n);
        return S_OK;
    }
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
        if (origin != STREAM_SEEK_SET) return STG_E_INVALIDFUNCTION;
        pos = static_cast<size_t>(move.QuadPart);
        if (newPos) newPos->QuadPart = pos;
        return S_OK;
    }
    HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }

    void Rewind() { pos = 0; }
};

struct Fixture {
    vrex::ComPtr<IAlpha> alpha;
    vrex::ComPtr<IMarshal> marshal;      // the object's own, aggregated marshaler
    vrex::ComPtr<IMarshal> unmarshaler;  // one standing alone, as a receiver would make it
    CThing* thing = nullptr;

    Fixture() {
        EXPECT_EQ(S_OK, vrex::ComObject<CThing>::CreateAndQuery(IAlpha::kIid, alpha.PutVoid()));
        thing = static_cast<CThing*>(alpha.Get());
        EXPECT_EQ(S_OK, alpha->QueryInterface(IID_IMarshal, marshal.PutVoid()));
        vrex::ComPtr<IUnknown> alone;
        EXPECT_EQ(S_OK, CoCreateFreeThreadedMarshaler(nullptr, alone.Put()));
        EXPECT_EQ(S_OK, alone.As(&unmarshaler));
    }
    // References other than the two the fixture holds.
    ULONG Extra() const { return thing->RefCount() - 2; }
};

TEST(MarshalInprocTest, NormalDataHandsItsReferenceToTheOneUnmarshal) {
    Fixture f;
    MemoryStream stream;
    ASSERT_EQ(S_OK, f.marshal->MarshalInterface(&stream, IAlpha::kIid, f.alpha.Get(), MSHCTX_INPROC,
                                                nullptr, MSHLFLAGS_NORMAL));
    EXPECT_EQ(1u, f.Extra());  // the data's reference
    DWORD size = 0;
    ASSERT_EQ(S_OK, f.marshal->GetMarshalSizeMax(IAlpha::kIid, f.alpha.Get(), MSHCTX_INPROC,
                                                 nullptr, MSHLFLAGS_NORMAL, &size));
    EXPECT_LE(stream.bytes.size(), size);

    stream.Rewind();
    vrex::ComPtr<IBeta> beta;  // any interface of the object may be asked for on the way out
    ASSERT_EQ(S_OK, f.unmarshaler->UnmarshalInterface(&stream, IBeta::kIid, beta.PutVoid()));
    EXPECT_EQ(static_cast<IBeta*>(f.thing), beta.Get());
    EXPECT_EQ(stream.bytes.size(), stream.pos);
    EXPECT_EQ(1u, f.Extra());  // now beta's, not the data's
    beta.Reset();
    EXPECT_EQ(0u, f.Extra());
}

TEST(MarshalInprocTest, TableDataKeepsItsReferenceUntilReleased) {
    Fixture f;
    MemoryStream strong;
    ASSERT_EQ(S_OK, f.marshal->MarshalInterface(&strong, IAlpha::kIid, f.alpha.Get(), MSHCTX_INPROC,
                                                nullptr, MSHLFLAGS_TABLESTRONG));
    vrex::ComPtr<IAlpha> a1, a2;
    strong.Rewind();
    ASSERT_EQ(S_OK, f.unmarshaler->UnmarshalInterface(&strong, IAlpha::kIid, a1.PutVoid()));
    strong.Rewind();
    ASSERT_EQ(S_OK, f.unmarshaler->UnmarshalInterface(&strong, IAlpha::kIid, a2.PutVoid()));
    EXPECT_EQ(3u, f.Extra());
    strong.Rewind();
    ASSERT_EQ(S_OK, f.unmarshaler->ReleaseMarshalData(&strong));
    EXPECT_EQ(2u, f.Extra());

    MemoryStream weak;
    ASSERT_EQ(S_OK, f.marshal->MarshalInterface(&weak, IAlpha::kIid, f.alpha.Get(), MSHCTX_INPROC,
                                                nullptr, MSHLFLAGS_TABLEWEAK));
    EXPECT_EQ(2u, f.Extra());
    vrex::ComPtr<IAlpha> a3;
    weak.Rewind();
    ASSERT_EQ(S_OK, f.unmarshaler->UnmarshalInterface(&weak, IAlpha::kIid, a3.PutVoid()));
    EXPECT_EQ(3u, f.Extra());
    weak.Rewind();
    ASSERT_EQ(S_OK, f.unmarshaler->ReleaseMarshalData(&weak));
    EXPECT_EQ(3u, f.Extra());
}

TEST(MarshalInprocTest, NullPointerMarshalsTheOuterObject) {
    Fixture f;
    MemoryStream stream;
    ASSERT_EQ(S_OK, f.marshal->MarshalInterface(&stream, IBeta::kIid, nullptr, MSHCTX_CROSSCTX,
                                                nullptr, MSHLFLAGS_NORMAL));
    stream.Rewind();
    vrex::ComPtr<IBeta> beta;
    ASSERT_EQ(S_OK, f.marshal->UnmarshalInterface(&stream, IBeta::kIid, beta.PutVoid()));
    EXPECT_EQ(2, beta->Beta());
}

TEST(MarshalInprocTest, OnlyInProcessContextsAreServed) {
    Fixture f;
    CLSID cid;
    EXPECT_EQ(S_OK, f.marshal->GetUnmarshalClass(IAlpha::kIid, f.alpha.Get(), MSHCTX_INPROC,
                                                 nullptr, MSHLFLAGS_NORMAL, &cid));
    EXPECT_EQ(CLSID_InProcFreeMarshaler, cid);
    EXPECT_EQ(S_OK, f.marshal->GetUnmarshalClass(IAlpha::kIid, f.alpha.Get(), MSHCTX_CROSSCTX,
                                                 nullptr, MSHLFLAGS_TABLESTRONG, &cid));
    EXPECT_EQ(CLSID_InProcFreeMarshaler, cid);

    for (DWORD context : {MSHCTX_LOCAL, MSHCTX_NOSHAREDMEM, MSHCTX_DIFFERENTMACHINE, 99u}) {
        SCOPED_TRACE(context);
        EXPECT_EQ(E_NOTIMPL, f.marshal->GetUnmarshalClass(IAlpha::kIid, f.alpha.Get(), context,
                                                          nullptr, MSHLFLAGS_NORMAL, &cid));
        EXPECT_EQ(CLSID_NULL, cid);
        DWORD size = 5;
        EXPECT_EQ(E_NOTIMPL, f.marshal->GetMarshalSizeMax(IAlpha::kIid, f.alpha.Get(), context,
                                                          nullptr, MSHLFLAGS_NORMAL, &size));
        EXPECT_EQ(0u, size);
        MemoryStream stream;
        EXPECT_EQ(E_NOTIMPL, f.marshal->MarshalInterface(&stream, IAlpha::kIid, f.alpha.Get(),
                                                         context, nullptr, MSHLFLAGS_NORMAL));
        EXPECT_TRUE(stream.bytes.empty());
        EXPECT_EQ(0u, f.Extra());
    }
}

TEST(MarshalInprocTest, RefusedMarshalCallsLeaveNoReferenceBehind) {
    Fixture f;
    struct Case {
        const char* what;
        DWORD flags;
        const IID* iid;
        size_t writeLimit;
        HRESULT writeFailure;
        HRESULT expected;
    };
    const IID other = {0x6a3d1b22, 0x8e12, 0x4d3f, {9, 9, 9, 9, 9, 9, 9, 9}};
    const Case cases[] = {
        {"strong and weak at once", MSHLFLAGS_TABLESTRONG | MSHLFLAGS_TABLEWEAK, &IAlpha::kIid,
         SIZE_MAX, S_OK, E_INVALIDARG},
        {"unknown flag", 0x100, &IAlpha::kIid, SIZE_MAX, S_OK, E_INVALIDARG},
        {"interface the object lacks", MSHLFLAGS_NORMAL, &other, SIZE_MAX, S_OK, E_NOINTERFACE},
        {"stream fails", MSHLFLAGS_NORMAL, &IAlpha::kIid, SIZE_MAX, STG_E_WRITEFAULT,
         STG_E_WRITEFAULT},
        {"stream full", MSHLFLAGS_TABLESTRONG, &IAlpha::kIid, 10, S_OK, STG_E_MEDIUMFULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryStream stream;
        stream.writeLimit = c.writeLimit;
        stream.writeFailure = c.writeFailure;
        EXPECT_EQ(c.expected, f.marshal->MarshalInterface(&stream, *c.iid, f.alpha.Get(),
                                                          MSHCTX_INPROC, nullptr, c.flags));
        EXPECT_EQ(0u, f.Extra());
    }
    EXPECT_EQ(E_INVALIDARG, f.marshal->MarshalInterface(nullptr, IAlpha::kIid, f.alpha.Get(),
                                                        MSHCTX_INPROC, nullptr, 0));
}

// Bytes as the marshaler writes them, for tampering.
std::vector<unsigned char> NormalPacket(Fixture& f) {
    MemoryStream stream;
    EXPECT_EQ(S_OK, f.marshal->MarshalInterface(&stream, IAlpha::kIid, f.alpha.Get(), MSHCTX_INPROC,
                                                nullptr, MSHLFLAGS_TABLEWEAK));
    return stream.bytes;
}

TEST(MarshalInprocTest, DataThatIsNotAPacketOfThisProcessIsNeverTrusted) {
    Fixture f;
    const std::vector<unsigned char> good = NormalPacket(f);
    ASSERT_EQ(24u, good.size());
    auto patched = [&](size_t offset, unsigned char value) {
        auto bytes = good;
        bytes[offset] ^= value;
        return bytes;
    };
    auto zeroPointer = good;
    std::fill(zeroPointer.begin() + 16, zeroPointer.end(), 0);
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        HRESULT expected;
    };
    const Case cases[] = {
        {"empty", {}, STG_E_READFAULT},
        {"cut short", std::vector<unsigned char>(good.begin(), good.begin() + 23), STG_E_READFAULT},
        {"wrong magic", patched(0, 0x20), E_UNEXPECTED},
        {"invalid flags", patched(4, 0x01), E_UNEXPECTED},
        {"another process", patched(8, 0x01), E_UNEXPECTED},
        {"null pointer", zeroPointer, E_UNEXPECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryStream stream;
        stream.bytes = c.bytes;
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(c.expected, f.unmarshaler->UnmarshalInterface(&stream, IAlpha::kIid, &out));
        EXPECT_EQ(nullptr, out);
        stream.Rewind();
        EXPECT_EQ(c.expected, f.unmarshaler->ReleaseMarshalData(&stream));
        EXPECT_EQ(0u, f.Extra());
    }
    MemoryStream stream;
    stream.bytes = good;
    EXPECT_EQ(E_POINTER, f.unmarshaler->UnmarshalInterface(&stream, IAlpha::kIid, nullptr));
    EXPECT_EQ(E_INVALIDARG, f.unmarshaler->ReleaseMarshalData(nullptr));
    EXPECT_EQ(S_OK, f.unmarshaler->DisconnectObject(0));
}

// A normal packet whose interface the receiver does not get is still used up, so the
// reference it carried is not lost.
TEST(MarshalInprocTest, FailedUnmarshalOfNormalDataReleasesItsReference) {
    Fixture f;
    MemoryStream stream;
    ASSERT_EQ(S_OK, f.marshal->MarshalInterface(&stream, IAlpha::kIid, f.alpha.Get(), MSHCTX_INPROC,
                                                nullptr, MSHLFLAGS_NORMAL));
    ASSERT_EQ(1u, f.Extra());
    stream.Rewind();
    void* out = nullptr;
    EXPECT_EQ(E_NOINTERFACE, f.unmarshaler->UnmarshalInterface(&stream, IID_IClassFactory, &out));
    EXPECT_EQ(0u, f.Extra());
}

VREX_TEST_CHILD(marshal_and_print) {
    Fixture f;
    MemoryStream stream;
    if (FAILED(f.marshal->MarshalInterface(&stream, IAlpha::kIid, f.alpha.Get(), MSHCTX_INPROC,
                                           nullptr, MSHLFLAGS_TABLEWEAK)))
        return 1;
    std::string hex;
    for (unsigned char b : stream.bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    vrex_test::ChildSay(hex);
    vrex_test::ChildReadLine();  // keep the object alive until the parent has tried
    return 0;
}

TEST(MarshalInprocTest, DataFromAnotherProcessIsRefused) {
    vrex_test::ChildProcess child("marshal_and_print");
    const std::string hex = child.ReadLine();
    ASSERT_EQ(48u, hex.size());
    MemoryStream stream;
    for (size_t i = 0; i < hex.size(); i += 2)
        stream.bytes.push_back(
            static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));

    Fixture f;
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_UNEXPECTED, f.unmarshaler->UnmarshalInterface(&stream, IAlpha::kIid, &out));
    EXPECT_EQ(nullptr, out);
    child.WriteLine("done");
    EXPECT_EQ(0, child.Wait());
}

}  // namespace
