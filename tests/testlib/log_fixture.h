// The fixture of the component's object tests: a private log root, a root object, and at the end
// the checks that every test leaves nothing behind (no open log, no live object).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "VrexLog.h"
#include "lifetime/module_state.h"
#include "manager/open_log_table.h"
#include "manager/root_object.h"
#include "testlib/content_life.h"
#include "testlib/log_clients.h"
#include "testlib/log_root.h"
#include "vrex/codepage.h"

namespace vrex_test {

// The members are built before SetUp runs, so the private log root and the life observer are in
// place before the root object is created.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Checks that the previous test left nothing open; otherwise this test's own end checks
        // would blame the wrong one.
        ASSERT_EQ(0u, vrexlog::OpenLogTable::Instance().Size());
        ASSERT_EQ(0, vrexlog::ModuleLockCount());
        ASSERT_EQ(S_OK, vrex::ComObject<vrexlog::CVrexLog>::CreateAndQuery(IID_IVrexLog,
                                                                           vrexLog.PutVoid()));
    }
    void TearDown() override {
        // The fixture's own reference has to go first, or the root object would still count as
        // alive below. Pointers local to a test body are already released by now; a derived
        // fixture must release its own before calling this.
        vrexLog.Reset();
        EXPECT_EQ(0u, vrexlog::OpenLogTable::Instance().Size()) << "a log is still open";
        EXPECT_EQ(0, vrexlog::ModuleLockCount()) << "an object is still alive";
    }

    // A failure is recorded but does not stop the test, so the returned pointer can be null.
    vrex::ComPtr<IVrexLogContent> Open(std::u16string_view dictUuid, LONG dirId = 1) {
        vrex::ComPtr<IVrexLogContent> log;
        EXPECT_EQ(S_OK, vrexLog->get_DictionaryLog(dirId, Bstr(dictUuid).Get(), log.Put()));
        return log;
    }
    vrex::ComPtr<IVrexLogAM> Manager(std::u16string_view user, LONG dirId = 1) {
        vrex::ComPtr<IVrexLogAM> manager;
        EXPECT_EQ(S_OK, vrexLog->get_ActionMan(Bstr(user).Get(), dirId, manager.Put()));
        return manager;
    }
    // Appends a record without data.
    static HRESULT Add(IVrexLogAM* manager, std::u16string_view dictUuid,
                       std::u16string_view sDescription = u"s",
                       tagVorexLog_ActionType type = VLAT_CHANGE) {
        vrex::Variant none;
        // The HRESULT is returned unchecked, so tests can also expect a refusal.
        return manager->AddLogRecord(Bstr(dictUuid).Get(), type, Bstr(sDescription).Get(),
                                     Bstr(u"f").Get(), *none.Get());
    }
    std::string FileOf(std::u16string_view dictUuid) const {
        return root.LogFile(vrex::WideToAnsi(dictUuid));
    }

    // Members are destroyed in reverse order, so the log root outlives the observer and the root
    // object.
    LogRoot root;
    ContentLife life;
    vrex::ComPtr<IVrexLog> vrexLog;
};

}  // namespace vrex_test
