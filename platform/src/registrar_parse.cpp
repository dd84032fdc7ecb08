// Parsing of registration scripts. The whole script is read into a tree before the registry is
// touched, so a fault anywhere in it leaves the registry as it was.
#include <cstring>
#include <optional>

#include "registrar_script.h"

namespace vrex::registrar {
namespace {

constexpr std::size_t kMaxKeyName = 255;
// The registry holds no deeper paths; refusing them here also bounds the parser's recursion, so
// a script of nothing but opening braces cannot exhaust the stack.
constexpr int kMaxNesting = 512;

enum class TokenKind { kWord, kQuoted, kOpen, kClose, kEquals, kEnd };

struct Token {
    TokenKind kind = TokenKind::kEnd;
    std::string text;  // as written, quotes undone, replacements not yet made
    int line = 0;
};

class ParseError {
  public:
    ParseError(int line, std::string message) : line_(line), message_(std::move(message)) {}
    std::string Describe() const { return "line " + std::to_string(line_) + ": " + message_; }

  private:
    int line_;
    std::string message_;
};

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::vector<Token> Tokenize(std::string_view text) {
    std::vector<Token> tokens;
    int line = 1;
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && IsSpace(text[i])) {
            if (text[i] == '\n') ++line;
            ++i;
        }
        if (i >= text.size()) break;
        Token token;
        token.line = line;
        if (text[i] == '\'') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                char c = text[i++];
                if (c == '\'') {
                    if (i < text.size() && text[i] == '\'') {
                        token.text.push_back('\'');
                        ++i;
                        continue;
                    }
                    closed = true;
                    break;
                }
                if (c == '\n') ++line;
                token.text.push_back(c);
            }
            if (!closed) throw ParseError(token.line, "quoted text is not closed");
            if (i < text.size() && !IsSpace(text[i]))
                throw ParseError(line, "quoted text must be followed by white space");
            token.kind = TokenKind::kQuoted;
        } else {
            std::size_t start = i;
            while (i < text.size() && !IsSpace(text[i])) ++i;
            token.text.assign(text.substr(start, i - start));
            if (token.text == "{") {
                token.kind = TokenKind::kOpen;
            } else if (token.text == "}") {
                token.kind = TokenKind::kClose;
            } else if (token.text == "=") {
                token.kind = TokenKind::kEquals;
            } else {
                if (token.text.find('\'') != std::string::npos)
                    throw ParseError(line, "a quote inside the word '" + token.text + "'");
                if (token.text.find('=') != std::string::npos)
                    throw ParseError(line, "'=' must stand apart in '" + token.text + "'");
                token.kind = TokenKind::kWord;
            }
        }
        tokens.push_back(std::move(token));
    }
    Token end;
    end.line = line;
    tokens.push_back(end);
    return tokens;
}

std::optional<HKEY> RootByName(std::string_view name) {
    struct Entry {
        const char* shortName;
        const char* longName;
        HKEY key;
    };
    const Entry roots[] = {
        {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKU", "HKEY_USERS", HKEY_USERS},
    };
    for (const Entry& e : roots)
        if (EqualsNoCase(name, e.shortName) || EqualsNoCase(name, e.longName)) return e.key;
    return std::nullopt;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

class Parser {
  public:
    Parser(std::vector<Token> tokens, const Replacements& replacements)
        : tokens_(std::move(tokens)), replacements_(replacements) {}

    Script ParseScript() {
        Script script;
        while (Peek().kind != TokenKind::kEnd) {
            const Token& name = Next();
            std::optional<HKEY> key;
            if (name.kind == TokenKind::kWord) key = RootByName(name.text);
            if (!key) throw ParseError(name.line, "unknown root key '" + name.text + "'");
            Root root;
            root.key = *key;
            Expect(TokenKind::kOpen, "'{' after the root key " + name.text);
            root.children = ParseBody(0);
            script.roots.push_back(std::move(root));
        }
        return script;
    }

  private:
    const Token& Peek() const { return tokens_[pos_]; }
    const Token& Next() {
        const Token& t = tokens_[pos_];
        if (t.kind != TokenKind::kEnd) ++pos_;
        return t;
    }
    void Expect(TokenKind kind, const std::string& what) {
        const Token& t = Next();
        if (t.kind != kind) throw ParseError(t.line, "expected " + what + Found(t));
    }
    static std::string Found(const Token& t) {
        switch (t.kind) {
            case TokenKind::kEnd:
                return ", found the end of the script";
            case TokenKind::kOpen:
                return ", found '{'";
            case TokenKind::kClose:
                return ", found '}'";
            case TokenKind::kEquals:
                return ", found '='";
            default:
                return ", found '" + t.text + "'";
        }
    }
    static bool IsKeyword(const Token& t, const char* keyword) {
        return t.kind == TokenKind::kWord && EqualsNoCase(t.text, keyword);
    }

    // Entries up to and including the closing brace; `depth` keys enclose them.
    std::vector<Node> ParseBody(int depth) {
        std::vector<Node> nodes;
        while (true) {
            const Token& t = Peek();
            if (t.kind == TokenKind::kClose) {
                Next();
                return nodes;
            }
            if (t.kind == TokenKind::kEnd) throw ParseError(t.line, "a '{' is not closed");
            nodes.push_back(ParseEntry(depth + 1));
        }
    }

    // An entry that is the `depth`th key below its root.
    Node ParseEntry(int depth) {
        Node node;
        node.order = order_++;
        const Token& first = Peek();
        node.line = first.line;
        if (IsKeyword(first, "val")) {
            Next();
            node.isValue = true;
            node.name = ParseName("a value name after 'val'", /*isKey=*/false);
            Expect(TokenKind::kEquals, "'=' after the value name " + node.name);
            node.data = ParseData();
            node.hasData = true;
            return node;
        }
        // A value belongs to the key around it; only keys count towards the depth.
        if (depth > kMaxNesting)
            throw ParseError(first.line,
                             "keys nested deeper than " + std::to_string(kMaxNesting) + " levels");
        if (IsKeyword(first, "ForceRemove")) {
            Next();
            node.modifier = Modifier::kForceRemove;
        } else if (IsKeyword(first, "NoRemove")) {
            Next();
            node.modifier = Modifier::kNoRemove;
        } else if (IsKeyword(first, "Delete")) {
            Next();
            node.modifier = Modifier::kDelete;
        }
        node.name = ParseName("a key name", /*isKey=*/true);
        if (node.modifier == Modifier::kDelete) return node;
        if (Peek().kind == TokenKind::kEquals) {
            Next();
            node.data = ParseData();
            node.hasData = true;
        }
        if (Peek().kind == TokenKind::kOpen) {
            Next();
            node.children = ParseBody(depth);
        }
        return node;
    }

    std::string ParseName(const std::string& what, bool isKey) {
        const Token& t = Next();
        bool isWord = t.kind == TokenKind::kWord;
        if (!isWord && t.kind != TokenKind::kQuoted)
            throw ParseError(t.line, "expected " + what + Found(t));
        if (isWord && (IsKeyword(t, "val") || IsKeyword(t, "ForceRemove") ||
                       IsKeyword(t, "NoRemove") || IsKeyword(t, "Delete")))
            throw ParseError(t.line, "expected " + what + ", found the keyword " + t.text);
        std::string name = Expand(t);
        if (name.empty()) throw ParseError(t.line, "an empty name");
        if (isKey && name.find('\\') != std::string::npos)
            throw ParseError(t.line, "a key name may not contain '\\': " + name);
        if (isKey) {
            for (char c : name)
                if (static_cast<unsigned char>(c) < 0x20)
                    throw ParseError(t.line, "a key name may not contain control characters");
        }
        if (isKey && name.size() > kMaxKeyName)
            throw ParseError(t.line, "a key name longer than 255 characters");
        return name;
    }

    Data ParseData() {
        const Token& type = Next();
        if (type.kind != TokenKind::kWord)
            throw ParseError(type.line, "expected a value type (s, d or b)" + Found(type));
        const Token& value = Next();
        if (value.kind != TokenKind::kWord && value.kind != TokenKind::kQuoted)
            throw ParseError(value.line,
                             "expected the value after '" + type.text + "'" + Found(value));
        std::string text = Expand(value);
        Data data;
        if (EqualsNoCase(type.text, "s")) {
            data.type = REG_SZ;
            if (text.find('\0') != std::string::npos)
                throw ParseError(value.line, "a text value contains a zero character");
            data.bytes = text;
            data.bytes.push_back('\0');
        } else if (EqualsNoCase(type.text, "d")) {
            data.type = REG_DWORD;
            DWORD number = ParseNumber(text, value.line);
            data.bytes.resize(sizeof number);
            std::memcpy(data.bytes.data(), &number, sizeof number);
        } else if (EqualsNoCase(type.text, "b")) {
            data.type = REG_BINARY;
            if (text.size() % 2 != 0)
                throw ParseError(value.line, "binary data needs pairs of hex digits");
            for (std::size_t i = 0; i < text.size(); i += 2) {
                int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
                if (hi < 0 || lo < 0)
                    throw ParseError(value.line, "binary data is not hex: " + text);
                data.bytes.push_back(static_cast<char>((hi << 4) | lo));
            }
        } else {
            throw ParseError(type.line, "unsupported value type '" + type.text + "'");
        }
        return data;
    }

    static DWORD ParseNumber(const std::string& text, int line) {
        std::uint64_t value = 0;
        std::size_t i = 0;
        int base = 10;
        if (text.size() > 2 && text[0] == '0' && Lower(text[1]) == 'x') {
            base = 16;
            i = 2;
        }
        if (i >= text.size()) throw ParseError(line, "expected a number, found '" + text + "'");
        for (; i < text.size(); ++i) {
            int digit = HexDigit(text[i]);
            if (digit < 0 || digit >= base)
                throw ParseError(line, "expected a number, found '" + text + "'");
            value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
            if (value > 0xFFFFFFFFu)
                throw ParseError(line, "the number " + text + " exceeds 32 bits");
        }
        return static_cast<DWORD>(value);
    }

    // Replaces %NAME% by its value and %% by '%'. Replacement text is taken as it stands.
    std::string Expand(const Token& t) const {
        const std::string& s = t.text;
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] != '%') {
                out.push_back(s[i]);
                continue;
            }
            std::size_t close = s.find('%', i + 1);
            if (close == std::string::npos)
                throw ParseError(t.line, "a '%' without its closing '%' in '" + s + "'");
            std::string_view name(s.data() + i + 1, close - i - 1);
            if (name.empty()) {
                out.push_back('%');
            } else {
                const std::string* value = nullptr;
                for (const auto& [n, v] : replacements_)
                    if (EqualsNoCase(n, name)) value = &v;  // the last one given wins
                if (!value)
                    throw ParseError(t.line, "no replacement for %" + std::string(name) + "%");
                out += *value;
            }
            i = close;
        }
        return out;
    }

    std::vector<Token> tokens_;
    const Replacements& replacements_;
    std::size_t pos_ = 0;
    int order_ = 0;
};

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

bool Parse(std::string_view text, const Replacements& replacements, Script* script,
           std::string* error) {
    // A text ends at its first zero byte; a UTF-8 byte-order mark is no part of the script.
    if (std::size_t nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    try {
        Parser parser(Tokenize(text), replacements);
        *script = parser.ParseScript();
        error->clear();
        return true;
    } catch (const ParseError& e) {
        *error = e.Describe();
        return false;
    }
}

}  // namespace vrex::registrar
