// Counts the content objects that serve each dictionary, through the content object's life
// observer: how many serve it now, the most that ever did at once, and how many started and
// stopped. Ids are counted without regard to ASCII letter case, as the table matches them.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "access/content_object.h"

namespace vrex_test {

class ContentLife final : public vrexlog::CVrexLogContent::LifeObserver {
  public:
    struct Counts {
        int live = 0;
        int mostLive = 0;
        int served = 0;
        int retired = 0;
    };

    ContentLife() { vrexlog::CVrexLogContent::SetLifeObserver(this); }
    ContentLife(const ContentLife&) = delete;
    ContentLife& operator=(const ContentLife&) = delete;
    ~ContentLife() { vrexlog::CVrexLogContent::SetLifeObserver(nullptr); }

    Counts Of(std::u16string_view dictUuid) {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_[Key(dictUuid)];
    }
    std::map<std::u16string, Counts> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_;
    }

    void Serving(const vrexlog::CVrexLogContent*, std::u16string_view dictUuid) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Counts& c = counts_[Key(dictUuid)];
        ++c.served;
        c.mostLive = std::max(c.mostLive, ++c.live);
    }
    void Retired(const vrexlog::CVrexLogContent*, std::u16string_view dictUuid) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Counts& c = counts_[Key(dictUuid)];
        ++c.retired;
        --c.live;
    }

  private:
    static std::u16string Key(std::u16string_view id) {
        std::u16string key(id);
        for (char16_t& c : key)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        return key;
    }
    std::mutex mutex_;
    std::map<std::u16string, Counts> counts_;
};

}  // namespace vrex_test
