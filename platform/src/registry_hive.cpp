/*
 * Turns REGEDIT4 text into a tree of keys and values, and writes such a tree back as text. The
 * parser joins continued lines, then hands each key line or value line to a handler that edits the
 * hive through the methods of Key. Comment lines wait in a shared list until the next key or value
 * takes them. Key holds its children in vectors, which give the output order, and finds them
 * through indexes by folded name, so a change to one must reach the other. Loading stops at the
 * first problem, while checking reads on into a throwaway hive.
 */
#include "registry_hive.h"

#include <algorithm>
#include <cstdio>

#include "vrex/codepage.h"

namespace vrex::reg {
namespace {

// Deeper paths than the platform allows are refused, which also bounds the recursion of the
// formatter and of a key's destruction.
constexpr std::size_t kMaxDepth = 512;

// Differing lengths compare unequal, so callers testing for a prefix such as "dword:" cut the text
// to that length first.
bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Reads a quoted text starting at text[*pos] == '"'. Only \\ and \" are escapes; any other
// backslash stands for itself, so a hand-written "C:\Data" means what it says.
bool ReadQuoted(std::string_view text, std::size_t* pos, std::string* out) {
    // On failure *pos keeps its value, but *out may already hold part of the text.
    if (*pos >= text.size() || text[*pos] != '"') return false;
    out->clear();
    for (std::size_t i = *pos + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        // The escaped character is consumed here, so an escaped quote never reaches the closing
        // test above: "a\"b" yields a"b, while "C:\" has no closing quote left and fails.
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
            out->push_back(text[++i]);
        } else {
            out->push_back(c);
        }
    }
    return false;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1 to `maxDigits` hex digits and nothing else.
bool ReadHexNumber(std::string_view text, std::size_t maxDigits, DWORD* value) {
    // Callers pass at most 8 digits, which is what keeps the shifts below within 32 bits.
    if (text.empty() || text.size() > maxDigits) return false;
    DWORD v = 0;
    for (char c : text) {
        int d = HexDigit(c);
        if (d < 0) return false;
        // Each digit moves the earlier ones up by four bits: "1f" gives 1, then 0x1f.
        v = (v << 4) | static_cast<DWORD>(d);
    }
    *value = v;
    return true;
}

// "aa,bb, cc" -> bytes; an empty list is zero bytes.
bool ReadHexBytes(std::string_view text, std::string* out) {
    out->clear();
    text = TrimBlanks(text);
    if (text.empty()) return true;
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view item = TrimBlanks(text.substr(0, comma));
        DWORD byte = 0;
        // An empty item fails, so "01,,02" and a trailing comma are both refused, while a single
        // digit is accepted: "1, a" gives the bytes 01 and 0a.
        if (!ReadHexNumber(item, 2, &byte)) return false;
        out->push_back(static_cast<char>(byte));
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

// HKEY_CLASSES_ROOT has no tree of its own: it comes back as LocalMachine with *classes set, and
// the caller must then put SOFTWARE\Classes in front of the path.
bool ReadRoot(std::string_view name, Root* root, bool* classes) {
    *classes = false;
    if (AsciiEqualNoCase(name, "HKEY_LOCAL_MACHINE")) {
        *root = Root::LocalMachine;
    } else if (AsciiEqualNoCase(name, "HKEY_CURRENT_USER")) {
        *root = Root::CurrentUser;
    } else if (AsciiEqualNoCase(name, "HKEY_USERS")) {
        *root = Root::Users;
    } else if (AsciiEqualNoCase(name, "HKEY_CLASSES_ROOT")) {
        *root = Root::LocalMachine;
        *classes = true;
    } else {
        return false;
    }
    return true;
}

std::vector<std::string_view> SplitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        std::size_t at = path.find('\\');
        std::string_view part = path.substr(0, at);
        // Empty parts are dropped, so doubled, leading or trailing backslashes make no difference:
        // "A\\B\" gives A and B. The parts are views and live only as long as the text behind
        // path.
        if (!part.empty()) parts.push_back(part);
        if (at == std::string_view::npos) break;
        path.remove_prefix(at + 1);
    }
    return parts;
}

class Parser {
  public:
    // `keepGoing`: note every problem and read on past it, instead of stopping at the first.
    Parser(Hive* hive, std::vector<RegistryProblem>* problems, bool keepGoing)
        : hive_(hive), problems_(problems), keepGoing_(keepGoing) {}

    DWORD Run(std::string_view text) {
        // A UTF-8 byte order mark would otherwise keep the first line from matching the header.
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        std::vector<std::string_view> lines;
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines.push_back(line);
            if (end == std::string_view::npos) break;
            text.remove_prefix(end + 1);
        }
        bool header = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Fixed before continuation lines advance i, so a problem in a joined line is reported
            // at the line where it starts.
            const std::size_t lineNumber = i + 1;
            std::string_view line = TrimBlanks(lines[i]);
            if (line.empty()) continue;
            if (!header) {
                header = true;
                if (line == "REGEDIT4") continue;
                if (!Note(lineNumber, "the file does not start with the header line REGEDIT4"))
                    return ERROR_BADDB;
                // A wrong header is that line's only problem; a key on it is read on.
                if (line.front() != '[') continue;
            }
            if (line.front() == ';') {
                // Held back because a comment belongs to whatever key or value comes after it.
                pending_.emplace_back(line);
                continue;
            }
            if (line == "REGEDIT4" || line.starts_with("Windows Registry Editor")) {
                if (!Note(lineNumber,
                          "a second header line: the header belongs only at the top, so "
                          "a file written for import cannot be appended to the hive "
                          "whole"))
                    return ERROR_BADDB;
                continue;
            }
            std::string logical(line);
            // "hex:01,\" followed by "  02" becomes "hex:01,02". Key lines are exempt, so a stray
            // backslash at the end of one cannot swallow the value below it.
            while (!logical.empty() && logical.back() == '\\' && logical.front() != '[' &&
                   i + 1 < lines.size()) {
                logical.pop_back();
                logical += TrimBlanks(lines[++i]);
            }
            const char* problem = logical.front() == '[' ? Section(logical) : ValueLine(logical);
            if (problem && !Note(lineNumber, problem)) return ERROR_BADDB;
        }
        // What is still waiting has no key or value after it, so it becomes the comments at the
        // end of the hive.
        hive_->trailingComments = std::move(pending_);
        // When reading on past problems the loop reaches its end, so the failure has to be derived
        // from the list.
        return problems_ && !problems_->empty() ? ERROR_BADDB : ERROR_SUCCESS;
    }

  private:
    // Keeps the problem; true when the parse goes on past it.
    bool Note(std::size_t line, const char* reason) {
        if (problems_) problems_->push_back(RegistryProblem{line, reason});
        return keepGoing_;
    }

    // Null when the line is a key, else what is wrong with it.
    const char* Section(std::string_view line) {
        // The values under a key that is not one would each be a problem of their own.
        current_ = nullptr;
        // Assumed bad until the root is recognised: each early return below leaves this set, and
        // ValueLine then passes over the values that follow without reporting them.
        skipping_ = true;
        // Searching from the right lets a key name contain ']' itself: "[HKEY_USERS\a]b]" names
        // the key "a]b".
        std::size_t close = line.rfind(']');
        if (close == std::string_view::npos || close + 1 != line.size())
            return "a key line that does not end with ']'";
        std::string_view inner = line.substr(1, close - 1);
        bool remove = !inner.empty() && inner.front() == '-';
        if (remove) inner.remove_prefix(1);
        std::vector<std::string_view> parts = SplitPath(inner);
        if (parts.empty()) return "a key without a name";
        // The root name counts as one of the levels here.
        if (parts.size() > kMaxDepth) return "a key more than 512 levels deep";
        Root root;
        bool classes;
        if (!ReadRoot(parts.front(), &root, &classes)) {
            return "a key outside the known roots (HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, "
                   "HKEY_CURRENT_USER, HKEY_USERS)";
        }
        std::vector<std::string_view> path;
        // A key read as HKEY_CLASSES_ROOT\.txt is stored, and later written, as
        // HKEY_LOCAL_MACHINE\SOFTWARE\Classes\.txt.
        if (classes) path = {"SOFTWARE", "Classes"};
        path.insert(path.end(), parts.begin() + 1, parts.end());
        skipping_ = false;
        if (remove) {
            if (path.empty()) return "a root key cannot be removed";
            Key* parent = &hive_->RootKey(root);
            // Walks to the parent of the last part with FindSubkey, which creates nothing, so
            // removing a key whose path does not exist changes nothing and is no problem.
            for (std::size_t i = 0; parent && i + 1 < path.size(); ++i) {
                parent = parent->FindSubkey(path[i]);
            }
            if (parent) parent->RemoveSubkey(path.back());
            // Comments above a removal have no key to attach to and would otherwise drift to the
            // next one.
            pending_.clear();
            return nullptr;
        }
        Key* key = &hive_->RootKey(root);
        // A key that already exists is reused, so a second section with the same path adds to the
        // first, and its comments go behind those already there.
        for (std::string_view part : path) key = &key->SubkeyOrCreate(part);
        key->comments.insert(key->comments.end(), pending_.begin(), pending_.end());
        pending_.clear();
        current_ = key;
        return nullptr;
    }

    // Null when the line is a value of the current key, else what is wrong with it.
    const char* ValueLine(std::string_view line) {
        // Static, because the pointer is returned and has to outlive the call.
        static constexpr char kUnterminated[] =
            "an unterminated string (only \\\\ and \\\" are escapes: a backslash right before "
            "the closing quote hides it, write \\\\ for a backslash there)";
        // Tested before the current key is, so an unrecognisable line is reported even under a key
        // line that was refused.
        if (line.front() != '@' && line.front() != '"')
            return "a line that is no key, value or comment";
        if (!current_) return skipping_ ? nullptr : "a value before the first key";
        std::string name;
        std::size_t pos = 0;
        // The name stays empty for '@'; an empty name is how the default value is stored, and
        // AppendValue turns it back into '@'.
        if (line.front() == '@') {
            pos = 1;
        } else if (!ReadQuoted(line, &pos, &name)) {
            return kUnterminated;
        }
        std::string_view rest = TrimBlanks(line.substr(pos));
        if (rest.empty() || rest.front() != '=') return "a value name without '=' behind it";
        rest = TrimBlanks(rest.substr(1));

        DWORD type = REG_SZ;
        std::string data;
        // Removes the value if the key has it; a name that is absent is not an error.
        if (rest == "-") {
            current_->RemoveValue(name);
            pending_.clear();
            return nullptr;
        }
        if (!rest.empty() && rest.front() == '"') {
            std::size_t end = 0;
            if (!ReadQuoted(rest, &end, &data)) return kUnterminated;
            if (!TrimBlanks(rest.substr(end)).empty()) {
                return "text after the closing quote (a quote inside a string is written \\\")";
            }
            // Text data is stored with its terminator, which IsPlainText looks for and AppendValue
            // strips when writing.
            data.push_back('\0');
        } else if (rest.size() >= 6 && AsciiEqualNoCase(rest.substr(0, 6), "dword:")) {
            DWORD number = 0;
            // Nothing is trimmed behind the colon, so "dword: 1" is refused because a blank is no
            // hex digit.
            if (!ReadHexNumber(rest.substr(6), 8, &number))
                return "a dword that is not 1 to 8 hexadecimal digits";
            type = REG_DWORD;
            // Stored low byte first whatever the host order: dword:12345678 becomes 78 56 34 12.
            for (int i = 0; i < 4; ++i)
                data.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
        } else if (rest.size() >= 4 && AsciiEqualNoCase(rest.substr(0, 4), "hex:")) {
            type = REG_BINARY;
            if (!ReadHexBytes(rest.substr(4), &data))
                return "hex data that is not a list of bytes of 2 hexadecimal digits";
        } else if (rest.size() >= 4 && AsciiEqualNoCase(rest.substr(0, 4), "hex(")) {
            // For "hex(7):" the bracket is found at 5, so one character from position 4 is read as
            // the type. Empty parentheses fail because a number needs at least one digit.
            std::size_t close = rest.find("):");
            if (close == std::string_view::npos ||
                !ReadHexNumber(rest.substr(4, close - 4), 8, &type))
                return "a hex(type) that is not 1 to 8 hexadecimal digits in parentheses";
            if (!ReadHexBytes(rest.substr(close + 2), &data))
                return "hex data that is not a list of bytes of 2 hexadecimal digits";
        } else {
            return "data that is no quoted string, dword: or hex:";
        }
        Value& value = current_->SetValue(name, type, std::move(data));
        // A value set again takes the new comments in place of its old ones, even if there are
        // none.
        value.comments = std::move(pending_);
        // A moved-from vector is only guaranteed to be valid, not empty, so it is cleared before
        // new comments collect.
        pending_.clear();
        return nullptr;
    }

    Hive* hive_;
    std::vector<RegistryProblem>* problems_;
    bool keepGoing_;
    // Points into the hive. Section resets it before any removal, so it cannot outlive the key it
    // refers to.
    Key* current_ = nullptr;
    bool skipping_ = false;  // under a key line that was not one
    std::vector<std::string> pending_;
};

void AppendQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        // Every backslash is doubled, though the reader would take most single ones, since one at
        // the end of the text would hide the closing quote.
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

// A REG_SZ that is one terminated text without line-breaking bytes is written in quotes.
bool IsPlainText(const std::string& data) {
    if (data.empty() || data.back() != '\0') return false;
    // The last byte is left out as the terminator. A NUL or tab further inside counts as a control
    // byte and sends the value to the hex form; the unsigned cast keeps UTF-8 bytes from 0x80 up
    // from looking negative.
    return std::none_of(data.begin(), data.end() - 1,
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

void AppendHexBytes(std::string& out, const std::string& data) {
    static const char kDigits[] = "0123456789abcdef";
    // Characters already on the current line, name and prefix included. Without a newline in out,
    // npos + 1 wraps to 0 and the whole length counts.
    std::size_t column = out.size() - (out.rfind('\n') + 1);
    for (std::size_t i = 0; i < data.size(); ++i) {
        auto byte = static_cast<unsigned char>(data[i]);
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0xF]);
        column += 2;
        // No comma goes behind the last byte, because ReadHexBytes would refuse the empty item
        // after it.
        if (i + 1 == data.size()) break;
        out.push_back(',');
        ++column;
        // At column 76 one more byte and comma still fit, making 79, and the backslash makes 80.
        // The two blanks of indent are trimmed again when the lines are joined.
        if (column > 76) {
            out += "\\\n  ";
            column = 2;
        }
    }
}

void AppendValue(std::string& out, const Value& value) {
    for (const std::string& comment : value.comments) out += comment + "\n";
    if (value.name.empty()) {
        out.push_back('@');
    } else {
        AppendQuoted(out, value.name);
    }
    out.push_back('=');
    // A text that is not plain, or a REG_DWORD that is not 4 bytes long, falls through to
    // hex(type), so its exact bytes survive.
    if (value.type == REG_SZ && IsPlainText(value.data)) {
        AppendQuoted(out, std::string_view(value.data).substr(0, value.data.size() - 1));
    } else if (value.type == REG_DWORD && value.data.size() == 4) {
        DWORD number = 0;
        // Starts at the highest byte to undo the parser's order: 78 56 34 12 gives 12345678.
        for (int i = 3; i >= 0; --i) {
            number = (number << 8) | static_cast<unsigned char>(value.data[i]);
        }
        char text[16];
        std::snprintf(text, sizeof text, "dword:%08x", number);
        out += text;
    } else {
        char prefix[24];
        if (value.type == REG_BINARY) {
            std::snprintf(prefix, sizeof prefix, "hex:");
        } else {
            std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
        }
        out += prefix;
        AppendHexBytes(out, value.data);
    }
    out.push_back('\n');
}

void AppendKey(std::string& out, const std::string& path, const Key& key, bool root) {
    // A root with neither values nor comments gets no line of its own, but any other key is
    // written even when empty, or it would be lost on the next read.
    if (!root || !key.values.empty() || !key.comments.empty()) {
        out.push_back('\n');
        for (const std::string& comment : key.comments) out += comment + "\n";
        out += "[" + path + "]\n";
        for (const Value& value : key.values) AppendValue(out, value);
    }
    for (const auto& subkey : key.subkeys) {
        AppendKey(out, path + "\\" + subkey->name, *subkey, false);
    }
}

}  // namespace

// Gives the form under which the indexes store names, so "Software" and "SOFTWARE" find the same
// entry while the key keeps the spelling it was created with.
std::u16string FoldedName(std::string_view utf8) {
    // Most names are ASCII, whose folding is plain lower case.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; })) {
        std::u16string folded(utf8.size(), u'\0');
        for (std::size_t i = 0; i < utf8.size(); ++i) {
            char c = utf8[i];
            folded[i] = static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        }
        return folded;
    }
    std::u16string wide = Utf8ToWide(utf8);
    for (char16_t& c : wide) c = FoldCase(c);
    return wide;
}

Key* Key::FindSubkey(std::string_view wanted) const {
    auto it = index_.find(FoldedName(wanted));
    return it == index_.end() ? nullptr : it->second;
}

// The pointer goes into the values vector, so adding or removing a value of this key can
// invalidate it.
Value* Key::FindValue(std::string_view wanted) {
    auto it = valueIndex_.find(FoldedName(wanted));
    return it == valueIndex_.end() ? nullptr : &values[it->second];
}

const Value* Key::FindValue(std::string_view wanted) const {
    // Casting const away is sound because the other overload only looks up and changes nothing.
    return const_cast<Key*>(this)->FindValue(wanted);
}

Key& Key::SubkeyOrCreate(std::string_view wanted) {
    std::u16string folded = FoldedName(wanted);
    auto it = index_.find(folded);
    if (it != index_.end()) return *it->second;
    auto key = std::make_unique<Key>();
    key->name = std::string(wanted);
    // Taken before the move; the key itself stays at this address however the subkeys vector
    // grows.
    Key* added = key.get();
    subkeys.push_back(std::move(key));
    try {
        index_.emplace(std::move(folded), added);
    } catch (...) {
        // Takes the key out again if indexing fails, so no subkey exists that a lookup cannot
        // find.
        subkeys.pop_back();
        throw;
    }
    return *added;
}

bool Key::RemoveSubkey(std::string_view wanted) {
    auto it = index_.find(FoldedName(wanted));
    if (it == index_.end()) return false;
    // Read before the index entry goes, since erasing it invalidates the iterator. Erasing the
    // owning pointer then destroys the key with everything below it.
    Key* victim = it->second;
    index_.erase(it);
    subkeys.erase(std::find_if(subkeys.begin(), subkeys.end(),
                               [&](const auto& subkey) { return subkey.get() == victim; }));
    return true;
}

bool Key::RemoveValue(std::string_view wanted) {
    auto it = valueIndex_.find(FoldedName(wanted));
    if (it == valueIndex_.end()) return false;
    std::size_t removed = it->second;
    valueIndex_.erase(it);
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(removed));
    // The index holds positions, and those behind the gap move down by one: removing b from a, b,
    // c turns c's 2 into 1.
    for (auto& entry : valueIndex_) {
        if (entry.second > removed) --entry.second;
    }
    return true;
}

// A name already there keeps its place and its spelling; only its type and data change.
Value& Key::SetValue(std::string_view wanted, DWORD type, std::string data) {
    // The current size is the position a new value will take once it is pushed, so entry and
    // vector agree only if the push succeeds.
    auto [it, added] = valueIndex_.try_emplace(FoldedName(wanted), values.size());
    if (added) {
        try {
            Value value;
            value.name = std::string(wanted);
            values.push_back(std::move(value));
        } catch (...) {
            // Without this the index would keep a position past the end of values.
            valueIndex_.erase(it);
            throw;
        }
    }
    Value& value = values[it->second];
    value.type = type;
    value.data = std::move(data);
    return value;
}

// The indexes hold pointers and positions into the two vectors, so they have to be emptied along
// with them.
void Key::Clear() {
    index_.clear();
    subkeys.clear();
    valueIndex_.clear();
    values.clear();
}

const char* RootName(Root root) {
    switch (root) {
        case Root::LocalMachine:
            return "HKEY_LOCAL_MACHINE";
        case Root::CurrentUser:
            return "HKEY_CURRENT_USER";
        case Root::Users:
            return "HKEY_USERS";
    }
    return "";
}

// An empty path gives the root key itself; the first missing part ends the search with null, and
// nothing is created.
Key* Hive::Find(Root root, const std::vector<std::string>& path) {
    Key* key = &RootKey(root);
    for (const std::string& part : path) {
        key = key->FindSubkey(part);
        if (!key) return nullptr;
    }
    return key;
}

const Key* Hive::Find(Root root, const std::vector<std::string>& path) const {
    const Key* key = &RootKey(root);
    for (const std::string& part : path) {
        key = key->FindSubkey(part);
        if (!key) return nullptr;
    }
    return key;
}

// Applies the text on top of what *hive already holds, without clearing it. It stops at the first
// problem, and edits made by earlier lines stay in place. *problem may be null and is written only
// on failure.
DWORD ParseHive(std::string_view text, Hive* hive, RegistryProblem* problem) {
    std::vector<RegistryProblem> problems;
    const DWORD status = Parser(hive, &problems, false).Run(text);
    if (problem && !problems.empty()) *problem = problems.front();
    return status;
}

std::vector<RegistryProblem> FindHiveProblems(std::string_view text) {
    // Values are checked against a current key, so the parse needs a real tree to build even
    // though it is dropped afterwards.
    Hive scratch;
    std::vector<RegistryProblem> problems;
    Parser(&scratch, &problems, true).Run(text);
    return problems;
}

std::string FormatHive(const Hive& hive) {
    std::string out = "REGEDIT4\n";
    for (int i = 0; i < kRootCount; ++i) {
        // Relies on the roots being numbered from 0 without gaps, which also fixes their order in
        // the text.
        auto root = static_cast<Root>(i);
        AppendKey(out, RootName(root), hive.RootKey(root), true);
    }
    // Written after the last key, so reading the text back finds nothing behind them and makes
    // them trailing comments again.
    if (!hive.trailingComments.empty()) {
        out.push_back('\n');
        for (const std::string& comment : hive.trailingComments) out += comment + "\n";
    }
    return out;
}

}  // namespace vrex::reg
