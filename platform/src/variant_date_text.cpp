// Dates as en-US text. The calendar arithmetic is the clock's (SystemTimeToVariantTime and
// VariantTimeToSystemTime); this file only reads and writes the fields.
#include <array>
#include <string>
#include <vector>

#include "variant_text.h"
#include "vrex/clock.h"

namespace vrex::detail {

namespace {

constexpr std::array<std::u16string_view, 12> kMonths = {
    u"january", u"february", u"march",     u"april",   u"may",      u"june",
    u"july",    u"august",   u"september", u"october", u"november", u"december"};
constexpr std::array<std::u16string_view, 7> kWeekdays = {
    u"sunday", u"monday", u"tuesday", u"wednesday", u"thursday", u"friday", u"saturday"};

void AppendNumber(std::u16string* text, unsigned value, int minDigits) {
    char16_t digits[8];
    int n = 0;
    do {
        digits[n++] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 8);
    while (n < minDigits) digits[n++] = u'0';
    while (n > 0) text->push_back(digits[--n]);
}

struct Token {
    enum class Kind { Number, Word, Separator } kind = Kind::Number;
    unsigned value = 0;   // Number
    int digits = 0;       // Number
    std::u16string word;  // Word, lower case
    char16_t separator = 0;
};

bool IsLetter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool Tokenize(std::u16string_view text, std::vector<Token>* tokens) {
    for (std::size_t i = 0; i < text.size();) {
        const char16_t c = text[i];
        if (c >= u'0' && c <= u'9') {
            Token t;
            t.kind = Token::Kind::Number;
            while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
                if (t.digits >= 9) return false;
                t.value = t.value * 10 + (text[i] - u'0');
                ++t.digits;
                ++i;
            }
            tokens->push_back(t);
        } else if (IsLetter(c)) {
            Token t;
            t.kind = Token::Kind::Word;
            while (i < text.size() && IsLetter(text[i])) {
                char16_t l = text[i];
                if (l >= u'A' && l <= u'Z') l = static_cast<char16_t>(l - u'A' + u'a');
                t.word.push_back(l);
                ++i;
            }
            tokens->push_back(t);
        } else if (c == u' ' || c == u'\t') {
            ++i;
        } else if (c == u'/' || c == u'-' || c == u'.' || c == u',' || c == u':') {
            Token t;
            t.kind = Token::Kind::Separator;
            t.separator = c;
            tokens->push_back(t);
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

// 1..12 for a month name or its first three letters (and "sept"), else 0.
int MonthOf(const std::u16string& word) {
    for (std::size_t m = 0; m < kMonths.size(); ++m) {
        const std::u16string_view name = kMonths[m];
        if (word == name || (word.size() >= 3 && name.substr(0, word.size()) == word)) {
            return static_cast<int>(m) + 1;
        }
    }
    return 0;
}

bool IsWeekday(const std::u16string& word) {
    for (std::u16string_view name : kWeekdays)
        if (word == name || (word.size() >= 3 && name.substr(0, word.size()) == word)) return true;
    return false;
}

// Two-digit years fall in 1930..2029, as the platform's default window has them.
unsigned FullYear(const Token& t) {
    if (t.digits <= 2) return t.value < 30 ? 2000 + t.value : 1900 + t.value;
    return t.value;
}

struct Fields {
    bool haveDate = false;
    unsigned year = 1899, month = 12, day = 30;
    bool haveTime = false;
    unsigned hour = 0, minute = 0, second = 0;
};

// Takes "h:mm[:ss] [AM|PM]" or "h AM|PM" out of the tokens.
bool TakeTime(std::vector<Token>* tokens, Fields* f) {
    std::vector<Token>& t = *tokens;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i].kind != Token::Kind::Number) continue;
        std::size_t end = i + 1;
        unsigned parts[3] = {t[i].value, 0, 0};
        int count = 1;
        while (count < 3 && end + 1 < t.size() && t[end].kind == Token::Kind::Separator &&
               t[end].separator == u':' && t[end + 1].kind == Token::Kind::Number) {
            parts[count++] = t[end + 1].value;
            end += 2;
        }
        int meridiem = 0;  // 1 AM, 2 PM
        if (end < t.size() && t[end].kind == Token::Kind::Word) {
            const std::u16string& w = t[end].word;
            if (w == u"am" || w == u"a") meridiem = 1;
            if (w == u"pm" || w == u"p") meridiem = 2;
            if (meridiem) ++end;
        }
        if (count == 1 && !meridiem) continue;
        if (f->haveTime) return false;
        unsigned hour = parts[0];
        if (meridiem) {
            if (hour < 1 || hour > 12) return false;
            hour = (hour % 12) + (meridiem == 2 ? 12 : 0);
        }
        if (hour > 23 || parts[1] > 59 || parts[2] > 59) return false;
        f->haveTime = true;
        f->hour = hour;
        f->minute = parts[1];
        f->second = parts[2];
        t.erase(t.begin() + static_cast<std::ptrdiff_t>(i),
                t.begin() + static_cast<std::ptrdiff_t>(end));
        return true;
    }
    return true;
}

bool TakeDate(const std::vector<Token>& tokens, Fields* f) {
    std::vector<Token> numbers;
    int month = 0;
    int monthPosition = -1;
    for (const Token& t : tokens) {
        if (t.kind == Token::Kind::Separator) continue;
        if (t.kind == Token::Kind::Number) {
            numbers.push_back(t);
        } else if (int m = MonthOf(t.word); m != 0 && month == 0) {
            month = m;
            monthPosition = static_cast<int>(numbers.size());
        } else if (!IsWeekday(t.word)) {
            return false;
        }
    }
    if (numbers.empty() && month == 0) return true;
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const auto isYear = [](const Token& t) { return t.digits >= 3 || t.value > 31; };
    if (month != 0) {
        f->month = static_cast<unsigned>(month);
        if (numbers.size() == 2) {
            // "3 Feb 2001", "Feb 3 2001", "2001 Feb 3"
            const bool yearFirst = isYear(numbers[0]) && monthPosition == 1;
            f->day = yearFirst ? numbers[1].value : numbers[0].value;
            f->year = FullYear(yearFirst ? numbers[0] : numbers[1]);
        } else if (numbers.size() == 1) {
            // "Feb 2001" is the first of the month, "Feb 3" a day of this year.
            if (isYear(numbers[0])) {
                f->day = 1;
                f->year = FullYear(numbers[0]);
            } else {
                f->day = numbers[0].value;
                f->year = now.wYear;
            }
        } else {
            return false;
        }
    } else if (numbers.size() == 3) {
        if (numbers[0].digits >= 3) {  // 2001-02-03
            f->year = FullYear(numbers[0]);
            f->month = numbers[1].value;
            f->day = numbers[2].value;
        } else {  // 2/3/2001
            f->month = numbers[0].value;
            f->day = numbers[1].value;
            f->year = FullYear(numbers[2]);
        }
    } else if (numbers.size() == 2) {
        f->month = numbers[0].value;
        if (isYear(numbers[1])) {  // 2/2001
            f->day = 1;
            f->year = FullYear(numbers[1]);
        } else {  // 2/3
            f->day = numbers[1].value;
            f->year = now.wYear;
        }
    } else {
        return false;
    }
    f->haveDate = true;
    return true;
}

}  // namespace

HRESULT FormatDate(DATE date, std::u16string* text) {
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(date, &st)) return DISP_E_OVERFLOW;
    const bool noDate = st.wYear == 1899 && st.wMonth == 12 && st.wDay == 30;
    const bool noTime = st.wHour == 0 && st.wMinute == 0 && st.wSecond == 0;
    text->clear();
    if (!noDate) {
        AppendNumber(text, st.wMonth, 1);
        text->push_back(u'/');
        AppendNumber(text, st.wDay, 1);
        text->push_back(u'/');
        AppendNumber(text, st.wYear, 4);
        if (noTime) return S_OK;
        text->push_back(u' ');
    }
    const unsigned hour12 = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
    AppendNumber(text, hour12, 1);
    text->push_back(u':');
    AppendNumber(text, st.wMinute, 2);
    text->push_back(u':');
    AppendNumber(text, st.wSecond, 2);
    *text += st.wHour < 12 ? u" AM" : u" PM";
    return S_OK;
}

HRESULT ParseDate(std::u16string_view text, DATE* date) {
    std::vector<Token> tokens;
    if (!Tokenize(text, &tokens)) return DISP_E_TYPEMISMATCH;
    Fields f;
    if (!TakeTime(&tokens, &f) || !TakeDate(tokens, &f)) return DISP_E_TYPEMISMATCH;
    if (!f.haveDate && !f.haveTime) return DISP_E_TYPEMISMATCH;
    if (f.year > 9999 || f.month > 12 || f.day > 31) return DISP_E_TYPEMISMATCH;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(f.year);
    st.wMonth = static_cast<WORD>(f.month);
    st.wDay = static_cast<WORD>(f.day);
    st.wHour = static_cast<WORD>(f.hour);
    st.wMinute = static_cast<WORD>(f.minute);
    st.wSecond = static_cast<WORD>(f.second);
    DATE result = 0;
    if (!SystemTimeToVariantTime(&st, &result)) return DISP_E_TYPEMISMATCH;
    *date = result;
    return S_OK;
}

}  // namespace vrex::detail
