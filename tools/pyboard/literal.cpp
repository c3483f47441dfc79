/*
 * Writes byte strings as MicroPython-style bytes literals and reads printed MicroPython literals
 * back into Value trees. read checks that the whole text is valid UTF-8, then a recursive-descent
 * Reader walks it with a single cursor: it picks a parse path from the first character (group,
 * list, braces, strings, number or name) and refuses any text after the one value. Nesting depth
 * is handed down every call and capped by max_depth, and set elements and dict keys must be
 * hashable. Value is a tagged holder: each factory sets the kind and one payload field, and the
 * as_ accessors throw KindError on any other kind.
 */
#include "tools/pyboard/literal.h"

#include <charconv>
#include <cstddef>
#include <system_error>

namespace pyboard::literal {

std::string bytes_repr(std::string_view data) {
    // The quote is chosen on the whole string first, as MicroPython's repr does.
    const bool hasSingle = data.find('\'') != std::string_view::npos;
    const bool hasDouble = data.find('"') != std::string_view::npos;
    // Double quotes are used only when the data has a single quote and no double quote: "it's"
    // gives b"it's", while data with both quote kinds keeps ' and escapes each '.
    const char quote = hasSingle && !hasDouble ? '"' : '\'';
    static constexpr char hex[] = "0123456789abcdef";

    std::string out;
    // Three extra characters cover the b and the two quotes; escapes can make the result longer
    // still.
    out.reserve(data.size() + 3);
    out += 'b';
    out += quote;
    for (const char ch : data) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == quote || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\t') {
            out += "\\t";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += ch;
        }
    }
    out += quote;
    return out;
}

// --- Value -----------------------------------------------------------------------------------

Value Value::boolean(bool v) {
    // Each factory starts from a None value and sets only the kind and its payload, so the other
    // fields keep their defaults and the defaulted operator== sees them as equal.
    Value r;
    r.kind_ = Kind::boolean;
    r.bool_ = v;
    return r;
}

Value Value::integer(std::int64_t v) {
    Value r;
    r.kind_ = Kind::integer;
    r.int_ = v;
    return r;
}

Value Value::big_integer(std::string decimal) {
    Value r;
    r.kind_ = Kind::big_integer;
    r.str_ = std::move(decimal);
    return r;
}

Value Value::real(double v) {
    Value r;
    r.kind_ = Kind::real;
    r.real_ = v;
    return r;
}

Value Value::bytes(std::string data) {
    Value r;
    r.kind_ = Kind::bytes;
    r.str_ = std::move(data);
    return r;
}

Value Value::text(std::string utf8) {
    Value r;
    r.kind_ = Kind::text;
    r.str_ = std::move(utf8);
    return r;
}

Value Value::tuple(Items items) {
    Value r;
    r.kind_ = Kind::tuple;
    r.items_ = std::move(items);
    return r;
}

Value Value::list(Items items) {
    Value r;
    r.kind_ = Kind::list;
    r.items_ = std::move(items);
    return r;
}

Value Value::set(Items items) {
    Value r;
    r.kind_ = Kind::set;
    r.items_ = std::move(items);
    return r;
}

Value Value::dict(Entries entries) {
    Value r;
    r.kind_ = Kind::dict;
    r.entries_ = std::move(entries);
    return r;
}

namespace {

[[noreturn]] void wrongKind(std::string_view wanted, Value::Kind got) {
    throw KindError("expected " + std::string(wanted) + ", got " + std::string(kind_name(got)));
}

}  // namespace

bool Value::as_bool() const {
    if (kind_ != Kind::boolean) wrongKind("bool", kind_);
    return bool_;
}

std::int64_t Value::as_int() const {
    // big_integer is tested before the kind check, so an overlong int reports up to its first 40
    // characters instead of a kind mismatch.
    if (kind_ == Kind::big_integer) throw KindError("integer out of range: " + str_.substr(0, 40));
    if (kind_ != Kind::integer) wrongKind("int", kind_);
    return int_;
}

double Value::as_float() const {
    if (kind_ != Kind::real) wrongKind("float", kind_);
    return real_;
}

const std::string& Value::as_bytes() const {
    if (kind_ != Kind::bytes) wrongKind("bytes", kind_);
    return str_;
}

const std::string& Value::as_text() const {
    if (kind_ != Kind::text) wrongKind("str", kind_);
    return str_;
}

const std::string& Value::as_big_integer() const {
    if (kind_ != Kind::big_integer) wrongKind("big int", kind_);
    return str_;
}

const Value::Items& Value::as_items() const {
    // tuple, list and set share items_, so any of them can be walked as one sequence.
    if (kind_ != Kind::tuple && kind_ != Kind::list && kind_ != Kind::set) {
        wrongKind("tuple, list or set", kind_);
    }
    return items_;
}

const Value::Entries& Value::as_dict() const {
    if (kind_ != Kind::dict) wrongKind("dict", kind_);
    return entries_;
}

std::string_view kind_name(Value::Kind kind) {
    switch (kind) {
        case Value::Kind::none:
            return "NoneType";
        case Value::Kind::boolean:
            return "bool";
        case Value::Kind::integer:
        // Both integer kinds share one name, so error messages never mention big_integer.
        case Value::Kind::big_integer:
            return "int";
        case Value::Kind::real:
            return "float";
        case Value::Kind::bytes:
            return "bytes";
        case Value::Kind::text:
            return "str";
        case Value::Kind::tuple:
            return "tuple";
        case Value::Kind::list:
            return "list";
        case Value::Kind::set:
            return "set";
        case Value::Kind::dict:
            return "dict";
    }
    // Reached only for a Kind value outside the enumerators.
    return "?";
}

// --- Reader ----------------------------------------------------------------------------------

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isNameChar(char c) {
    // Bytes from 0x80 up count as name characters, so a UTF-8 word is read whole by name() and
    // then refused, and number() refuses a digit run followed by one.
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        char32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut short by the end of the text fails.
        if (s.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Example: e0 80 80 decodes to 0, below 0x800, so it is overlong and refused; ed a0 80
        // decodes to U+D800, a surrogate, and is refused too.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += len;
    }
    return true;
}

// The only caller, codePoint, has already refused surrogates and values above U+10FFFF; e.g.
// U+20AC becomes e2 82 ac.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Lists, sets and dicts are mutable: they cannot be set elements or dict keys.
bool hashable(const Value& v) {
    // A tuple is hashable only when every element is, so (1, [2]) is refused as a key.
    switch (v.kind()) {
        case Value::Kind::list:
        case Value::Kind::set:
        case Value::Kind::dict:
            return false;
        case Value::Kind::tuple:
            for (const Value& item : v.as_items()) {
                if (!hashable(item)) return false;
            }
            return true;
        default:
            return true;
    }
}

// Holds a view of the text and the cursor pos_; every parse method starts at pos_ and leaves it
// just past what it consumed, and error offsets come from pos_. The text must outlive the Reader.
class Reader {
  public:
    explicit Reader(std::string_view text) : s_(text) {}

    Value readAll() {
        skipSpace();
        // Empty or all-space text is refused as "no value".
        if (atEnd()) fail("no value");
        Value v = value(1);
        skipSpace();
        if (!atEnd()) fail("unexpected text after the value");
        return v;
    }

  private:
    [[noreturn]] void fail(const std::string& what) const {
        throw ParseError(what + " at offset " + std::to_string(pos_));
    }

    bool atEnd() const { return pos_ >= s_.size(); }
    char peek(std::size_t ahead = 0) const {
        // Past the end this returns '\0', which matches no delimiter, quote or digit the callers
        // look for.
        return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
    }
    void skipSpace() {
        while (!atEnd() && isSpace(s_[pos_])) ++pos_;
    }
    bool startsString() const {
        const char c = peek();
        if (c == '\'' || c == '"') return true;
        return (c == 'b' || c == 'B') && (peek(1) == '\'' || peek(1) == '"');
    }

    Value value(int depth) {
        // readAll starts at depth 1 and each element, key or value adds one, so max_depth counts
        // enclosing containers plus one.
        if (depth > max_depth) fail("nesting deeper than " + std::to_string(max_depth));
        skipSpace();
        if (atEnd()) fail("unexpected end of text");
        const char c = s_[pos_];
        if (c == '(') return group(depth);
        if (c == '[') return list(depth);
        if (c == '{') return braces(depth);
        if (startsString()) return strings();
        // A leading '.' starts a number such as .5; a lone '-' or '.' fails in number() for having
        // no digits.
        if (c == '-' || c == '.' || isDigit(c)) return number();
        if (isNameChar(c)) return name();
        fail("unexpected character");
    }

    // Values separated by commas up to `close`, a trailing comma allowed.
    // Returns whether a comma was seen.
    bool sequence(char close, int depth, Value::Items& items) {
        ++pos_;
        bool comma = false;
        skipSpace();
        // At end of text peek() gives '\0', so the loop runs on and value() reports the unexpected
        // end.
        while (peek() != close || atEnd()) {
            items.push_back(value(depth + 1));
            skipSpace();
            if (peek() == ',') {
                ++pos_;
                comma = true;
                skipSpace();
            } else if (peek() != close || atEnd()) {
                fail(std::string("expected ',' or '") + close + "'");
            }
        }
        ++pos_;
        return comma;
    }

    Value group(int depth) {
        Value::Items items;
        // Example: "(1)" gives the integer 1, "(1,)" a one-element tuple and "()" an empty tuple.
        const bool comma = sequence(')', depth, items);
        // Parentheses around one value without a comma only group it.
        if (items.size() == 1 && !comma) return std::move(items.front());
        return Value::tuple(std::move(items));
    }

    Value list(int depth) {
        Value::Items items;
        sequence(']', depth, items);
        return Value::list(std::move(items));
    }

    // "{}" is an empty dict; otherwise the first element decides: a ':' after it makes a dict,
    // anything else a set. An empty set is read in name() as set().
    Value braces(int depth) {
        ++pos_;
        skipSpace();
        if (peek() == '}') {
            ++pos_;
            return Value::dict({});
        }
        // Set elements and dict keys go through key(), which refuses unhashable values.
        Value first = key(depth);
        skipSpace();
        if (peek() == ':') return dictFrom(std::move(first), depth);

        Value::Items items;
        items.push_back(std::move(first));
        while (true) {
            skipSpace();
            if (peek() == '}') break;
            if (peek() != ',') fail("expected ',' or '}'");
            ++pos_;
            skipSpace();
            // A trailing comma is allowed, so "{1,}" is a one-element set.
            if (peek() == '}') break;
            items.push_back(key(depth));
        }
        ++pos_;
        return Value::set(std::move(items));
    }

    Value dictFrom(Value firstKey, int depth) {
        Value::Entries entries;
        Value k = std::move(firstKey);
        while (true) {
            // Duplicate keys are not merged: each pair is kept as its own entry in text order.
            ++pos_;  // the ':'
            Value v = value(depth + 1);
            entries.emplace_back(std::move(k), std::move(v));
            skipSpace();
            if (peek() == '}') break;
            if (peek() != ',') fail("expected ',' or '}'");
            ++pos_;
            skipSpace();
            if (peek() == '}') break;
            k = key(depth);
            skipSpace();
            if (peek() != ':') fail("expected ':'");
        }
        ++pos_;
        return Value::dict(std::move(entries));
    }

    Value key(int depth) {
        const std::size_t at = pos_;
        Value k = value(depth + 1);
        if (!hashable(k)) {
            // pos_ is rewound to the key's start so the error offset points at it.
            pos_ = at;
            fail("unhashable " + std::string(kind_name(k.kind())));
        }
        return k;
    }

    // One string literal, or several back to back joined into one.
    Value strings() {
        bool isBytes = false;
        std::string joined;
        bool first = true;
        while (true) {
            // Every joined piece must match the first one's kind: b'a' 'b' fails, while 'a' "b"
            // gives the text "ab".
            const bool b = peek() == 'b' || peek() == 'B';
            if (!first && b != isBytes) fail("cannot join bytes and text");
            isBytes = b;
            first = false;
            stringLiteral(isBytes, joined);
            skipSpace();
            if (!startsString()) break;
        }
        return isBytes ? Value::bytes(std::move(joined)) : Value::text(std::move(joined));
    }

    void stringLiteral(bool isBytes, std::string& out) {
        if (isBytes) ++pos_;
        const char quote = s_[pos_];
        // Three equal quotes open a triple-quoted string, which may span lines and ends only at
        // three quotes; two quotes followed by something else are an empty string.
        const bool triple = peek(1) == quote && peek(2) == quote;
        pos_ += triple ? 3 : 1;
        while (true) {
            if (atEnd()) fail("unterminated string");
            const char c = s_[pos_];
            if (c == quote && (!triple || (peek(1) == quote && peek(2) == quote))) {
                pos_ += triple ? 3 : 1;
                return;
            }
            if (c == '\\') {
                escape(isBytes, out);
                continue;
            }
            if (!triple && (c == '\n' || c == '\r')) fail("line end inside a string");
            // Bytes literals hold ASCII characters only; higher bytes can appear only through
            // escapes.
            if (isBytes && static_cast<unsigned char>(c) >= 0x80) {
                fail("non-ASCII character in bytes");
            }
            out += c;
            ++pos_;
        }
    }

    // pos_ is at the backslash.
    void escape(bool isBytes, std::string& out) {
        // at keeps the backslash position so every error here points at the escape's start.
        const std::size_t at = pos_;
        ++pos_;
        if (atEnd()) fail("unterminated string");
        const char e = s_[pos_++];
        switch (e) {
            // A backslash before a line end continues the line and adds nothing; \r\n counts as
            // one line end.
            case '\n':
                return;
            case '\r':
                if (peek() == '\n') ++pos_;
                return;
            case '\\':
            case '\'':
            case '"':
                out += e;
                return;
            case 'a':
                out += '\a';
                return;
            case 'b':
                out += '\b';
                return;
            case 'f':
                out += '\f';
                return;
            case 'v':
                out += '\v';
                return;
            case 't':
                out += '\t';
                return;
            case 'n':
                out += '\n';
                return;
            case 'r':
                out += '\r';
                return;
            case 'x':
                // \x takes exactly two hex digits in both bytes and text: \x41 gives A.
                return codePoint(isBytes, hexEscape(2, at), out);
            case 'u':
            case 'U':
                if (!isBytes) return codePoint(false, hexEscape(e == 'u' ? 4 : 8, at), out);
                break;
            default:
                if (e >= '0' && e <= '7') {
                    char32_t v = e - '0';
                    // Up to three octal digits are read: \101 is 65, an A, while \400 is 256,
                    // above 0377, and fails.
                    for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k) {
                        v = v * 8 + (s_[pos_++] - '0');
                    }
                    if (v > 0377) {
                        pos_ = at;
                        fail("octal escape above \\377");
                    }
                    return codePoint(isBytes, v, out);
                }
        }
        pos_ = at;
        fail("unknown escape");
    }

    char32_t hexEscape(int digits, std::size_t at) {
        char32_t v = 0;
        for (int k = 0; k < digits; ++k) {
            const int d = hexDigit(peek());
            if (d < 0) {
                pos_ = at;
                fail("bad hexadecimal escape");
            }
            v = v * 16 + static_cast<char32_t>(d);
            ++pos_;
        }
        return v;
    }

    void codePoint(bool isBytes, char32_t v, std::string& out) {
        if (isBytes) {
            // In bytes every escape value is at most 0xff (two hex digits, or octal up to 0377),
            // so it fits in one byte.
            out += static_cast<char>(v);
            return;
        }
        if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) fail("escape is no character");
        appendUtf8(out, v);
    }

    // Accepts an optional '-', digits with an optional fraction and an optional exponent; there is
    // no '+' sign, and a name character right after, as in 1j or 0x10, makes the number malformed.
    Value number() {
        const std::size_t start = pos_;
        if (peek() == '-') ++pos_;
        std::size_t digits = 0;
        while (isDigit(peek())) ++pos_, ++digits;
        bool isFloat = false;
        if (peek() == '.') {
            isFloat = true;
            ++pos_;
            while (isDigit(peek())) ++pos_, ++digits;
        }
        // digits counts digits on both sides of '.', so ".5" and "5." pass while "." and "-" alone
        // fail.
        if (digits == 0) fail("malformed number");
        if (peek() == 'e' || peek() == 'E') {
            isFloat = true;
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!isDigit(peek())) fail("malformed number");
            while (isDigit(peek())) ++pos_;
        }
        if (isNameChar(peek())) fail("malformed number");
        const std::string_view token = s_.substr(start, pos_ - start);
        const char* first = token.data();
        const char* last = token.data() + token.size();

        if (isFloat) {
            double v = 0;
            const auto [ptr, ec] = std::from_chars(first, last, v);
            // from_chars reports result_out_of_range for a value such as 1e999, which ends up
            // here.
            if (ec != std::errc() || ptr != last) fail("float out of range");
            return Value::real(v);
        }
        std::int64_t v = 0;
        const auto [ptr, ec] = std::from_chars(first, last, v);
        // The token holds only a sign and digits, so a failure here means the value does not fit
        // in 64 bits.
        if (ec == std::errc() && ptr == last) return Value::integer(v);
        // Beyond 64 bits: keep the decimal text, without leading zeros.
        std::string text(token);
        const std::size_t sign = text[0] == '-' ? 1 : 0;
        // Example: "-000123456789012345678901" becomes "-123456789012345678901"; the value always
        // has a non-zero digit, since zero fits in 64 bits.
        const std::size_t nonZero = text.find_first_not_of('0', sign);
        text.erase(sign, nonZero - sign);
        return Value::big_integer(std::move(text));
    }

    Value name() {
        const std::size_t start = pos_;
        while (isNameChar(peek())) ++pos_;
        const std::string_view word = s_.substr(start, pos_ - start);
        if (word == "True") return Value::boolean(true);
        if (word == "False") return Value::boolean(false);
        // The default-constructed Value is None.
        if (word == "None") return Value();
        // Only the exact form set(), white space allowed inside, is accepted; any other name fails
        // with the cursor back at the word.
        if (word == "set") {
            skipSpace();
            if (peek() == '(') {
                ++pos_;
                skipSpace();
                if (peek() == ')') {
                    ++pos_;
                    return Value::set({});
                }
            }
        }
        pos_ = start;
        fail("unknown name");
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

Value read(std::string_view text) {
    // The whole text is checked once here, so the string readers copy bytes as they are without
    // decoding them.
    if (!validUtf8(text)) throw ParseError("text is not valid UTF-8");
    return Reader(text).readAll();
}

}  // namespace pyboard::literal
