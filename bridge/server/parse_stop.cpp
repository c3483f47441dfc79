/*
 * Finds where the JSON library's parse of a message would stop, and how many SAX events it would
 * deliver before stopping, without running the library. Lexer turns bytes into tokens and tracks
 * the position, the bytes of the current token and an error text. Parser drives Lexer through the
 * library's loop over nested values and counts an event for each value, each key and each
 * container start or end. On failure it builds the library's report, quoting the token through
 * Lexer::quote cut at maxQuoted bytes. findParseStop returns nothing when the text parses, or else
 * the event count and the report; a number that scans but converts to a non-finite double also
 * stops the parse.
 */
#include "bridge/server/parse_stop.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

// The reader below follows nlohmann/json 3.11's lexer and parser step by step: its position
// counting (including the quirks of taking a character back), the bytes it remembers as the
// "last read" token, and its report texts. tests/bridge/parse_stop_test.cpp holds it to the
// library's own results.

namespace bridge {
namespace {

// Marks the end of the text in current_; it is negative, so no byte read as an unsigned char
// 0..255 can equal it.
constexpr int kEof = -1;

// The lexer's token kinds; uninitialized and literal_or_value are never scanned and only fill the
// "expected" part of a report.
enum class Token {
    uninitialized,
    literal_true,
    literal_false,
    literal_null,
    value_string,
    value_unsigned,
    value_integer,
    value_float,
    begin_array,
    begin_object,
    end_array,
    end_object,
    name_separator,
    value_separator,
    parse_error,
    end_of_input,
    literal_or_value
};

// The words a report uses for a token; every numeric kind reads as "number literal".
const char* tokenName(Token token) {
    switch (token) {
        case Token::uninitialized:
            return "<uninitialized>";
        case Token::literal_true:
            return "true literal";
        case Token::literal_false:
            return "false literal";
        case Token::literal_null:
            return "null literal";
        case Token::value_string:
            return "string literal";
        case Token::value_unsigned:
        case Token::value_integer:
        case Token::value_float:
            return "number literal";
        case Token::begin_array:
            return "'['";
        case Token::begin_object:
            return "'{'";
        case Token::end_array:
            return "']'";
        case Token::end_object:
            return "'}'";
        case Token::name_separator:
            return "':'";
        case Token::value_separator:
            return "','";
        case Token::parse_error:
            return "<parse error>";
        case Token::end_of_input:
            return "end of input";
        case Token::literal_or_value:
            return "'[', '{', or a literal";
    }
    return "unknown token";
}

std::string controlCharacterMessage(unsigned byte) {
    static const char* const names[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                          "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                          "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                          "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    char code[12];
    // %.4X writes at least four upper-case hex digits, and 12 bytes hold any unsigned value.
    std::snprintf(code, sizeof code, "%.4X", byte);
    std::string message = std::string("invalid string: control character U+") + code + " (" +
                          names[byte] + ") must be escaped to \\u" + code;
    const char* shortEscape = byte == 8    ? "b"
                              : byte == 9  ? "t"
                              : byte == 10 ? "n"
                              : byte == 12 ? "f"
                              : byte == 13 ? "r"
                                           : nullptr;
    if (shortEscape) message += std::string(" or \\") + shortEscape;
    return message;
}

bool isDigit(int c) {
    return c >= '0' && c <= '9';
}

// Whether the library's strtod of a number token longer than a stack buffer gives a finite
// value. The token's value, cut after 800 significant digits with a 1 standing for any non-zero
// digit left out, rounds to the same double: far more digits than decide a rounding.
bool finiteLongNumber(std::string_view token) {
    // The token has already passed scanNumber: an optional minus, digits, then an optional
    // fraction and an optional exponent, each holding at least one digit.
    std::size_t i = token[0] == '-' ? 1 : 0;
    const std::size_t intStart = i;
    while (i < token.size() && isDigit(token[i])) ++i;
    const std::size_t intLength = i - intStart;
    std::size_t fracStart = i, fracEnd = i;
    if (i < token.size() && token[i] == '.') {
        fracStart = ++i;
        while (i < token.size() && isDigit(token[i])) ++i;
        fracEnd = i;
    }
    long long exponent = 0;
    if (i < token.size()) {  // 'e' or 'E'
        ++i;
        const bool negative = token[i] == '-';
        if (token[i] == '+' || token[i] == '-') ++i;
        for (; i < token.size(); ++i) {
            // Digits stop being added once the exponent passes 10^12, so it cannot overflow; an
            // exponent that large already makes the value infinite or zero.
            if (exponent < 1'000'000'000'000LL) exponent = exponent * 10 + (token[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    // Integer and fraction digits count as one run, and digit(k) indexes that run with the point
    // left out.
    const std::size_t digitCount = intLength + (fracEnd - fracStart);
    auto digit = [&](std::size_t k) {
        return k < intLength ? token[intStart + k] : token[fracStart + k - intLength];
    };
    // Leading zeros in either part carry no value and are skipped before any digit is kept.
    std::size_t first = 0;
    while (first < digitCount && digit(first) == '0') ++first;
    if (first == digitCount) return true;  // zero
    constexpr std::size_t kKept = 800;
    char buffer[kKept + 32];
    std::size_t length = 0;
    std::size_t k = first;
    // At most 800 significant digits are copied; if any later digit is non-zero, one '1' is
    // appended, so a cut value never lands exactly on a rounding midpoint that the full value
    // misses.
    for (; k < digitCount && length < kKept; ++k) buffer[length++] = digit(k);
    for (; k < digitCount; ++k) {
        if (digit(k) != '0') {
            buffer[length++] = '1';
            break;
        }
    }
    // The power of ten of the last kept digit. For "123.45e2": intLength 3, first 0, length 5,
    // exponent 2, so scale is 3-0-5+2 = 0 and the buffer reads "12345e0", which equals 12345.
    long long scale = static_cast<long long>(intLength) - static_cast<long long>(first) -
                      static_cast<long long>(length) + exponent;
    // Clamped so "e%lld" fits in the 32 spare bytes; a power beyond 10^8 already makes strtod give
    // infinity or zero, so the clamp changes no result.
    scale = std::max(-99'999'999LL, std::min(99'999'999LL, scale));
    std::snprintf(buffer + length, sizeof buffer - length, "e%lld", scale);
    // The buffer holds no decimal point, so the locale cannot change how strtod reads it.
    return std::isfinite(std::strtod(buffer, nullptr));
}

// Reads one token per scan(). get() and unget() keep total_, column_, lines_ and tokenLength_
// moving as the library's counters do; taking back a newline lowers lines_ but leaves column_ at
// 0.
class Lexer {
  public:
    explicit Lexer(std::string_view text) : text_(text) {
        // The library converts numbers with the current C locale's decimal point, so it is read
        // once here; a missing result falls back to '.'.
        const auto* locale = std::localeconv();
        decimalPoint_ =
            locale == nullptr || locale->decimal_point == nullptr ? '.' : *locale->decimal_point;
    }

    Token scan() {
        // total_ is zero only on the first call, since each scan reads at least one character, so
        // the byte order mark is checked once.
        if (total_ == 0 && !skipBom()) {
            error_ = "invalid BOM; must be 0xEF 0xBB 0xBF if given";
            return Token::parse_error;
        }
        // skipWhitespace leaves the first other character in current_; single-character tokens
        // need nothing more than that character.
        skipWhitespace();
        switch (current_) {
            case '[':
                return Token::begin_array;
            case ']':
                return Token::end_array;
            case '{':
                return Token::begin_object;
            case '}':
                return Token::end_object;
            case ':':
                return Token::name_separator;
            case ',':
                return Token::value_separator;
            case 't':
                return scanLiteral("true", Token::literal_true);
            case 'f':
                return scanLiteral("false", Token::literal_false);
            case 'n':
                return scanLiteral("null", Token::literal_null);
            case '"':
                return scanString();
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                return scanNumber();
            // A NUL byte ends the input just as the end of the text does, so nothing after it is
            // read.
            case '\0':
            case kEof:
                return Token::end_of_input;
            default:
                error_ = "invalid literal";
                return Token::parse_error;
        }
    }

    // For a value_float token: whether the library reads it as a finite double.
    bool finite() const { return finite_; }
    const std::string& error() const { return error_; }
    // Lines count from 1; the column is the number of characters read since the last newline.
    std::size_t line() const { return lines_ + 1; }
    std::size_t column() const { return column_; }

    // The library's "last read" token, control characters as <U+XXXX>, cut after `max` bytes.
    std::string quote(std::size_t max) const {
        std::string out;
        for (std::size_t i = tokenStart_; i < tokenStart_ + tokenLength_ && out.size() <= max;
             ++i) {
            const auto byte = static_cast<unsigned char>(text_[i]);
            if (byte <= 0x1f) {
                char escaped[9];
                std::snprintf(escaped, sizeof escaped, "<U+%.4X>", byte);
                out += escaped;
            } else {
                out += static_cast<char>(byte);
            }
        }
        if (out.size() <= max) return out;
        std::size_t cut = max;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
        return out.substr(0, cut) + "...";
    }

  private:
    // A read at the end of the text still counts in total_ and column_, though not in
    // tokenLength_; a pending unget hands back current_ without moving next_.
    int get() {
        ++total_;
        ++column_;
        if (unget_) {
            unget_ = false;
        } else {
            current_ = next_ < text_.size() ? static_cast<unsigned char>(text_[next_++]) : kEof;
        }
        if (current_ != kEof) ++tokenLength_;
        if (current_ == '\n') {
            ++lines_;
            column_ = 0;
        }
        return current_;
    }

    // Only one character can be taken back, since current_ holds just one.
    void unget() {
        unget_ = true;
        --total_;
        if (column_ == 0) {
            if (lines_ > 0) --lines_;
        } else {
            --column_;
        }
        if (current_ != kEof) --tokenLength_;
    }

    // The token now starts at the character just read.
    void reset() {
        // next_ - 1 is the index of current_, the string's opening quote or the number's first
        // character.
        tokenStart_ = next_ - 1;
        tokenLength_ = 1;
    }

    // A first byte 0xEF must be followed by 0xBB and 0xBF or the text fails; any other first byte
    // is put back for skipWhitespace to read again.
    bool skipBom() {
        if (get() == 0xef) return get() == 0xbb && get() == 0xbf;
        unget();
        return true;
    }

    void skipWhitespace() {
        do {
            get();
        } while (current_ == ' ' || current_ == '\t' || current_ == '\n' || current_ == '\r');
    }

    // The first letter has already been read; each further one must match, so "tru" or "trux" fail
    // at the first wrong byte, which is counted in the position.
    Token scanLiteral(std::string_view literal, Token token) {
        for (std::size_t i = 1; i < literal.size(); ++i) {
            if (static_cast<char>(get()) != literal[i]) {
                error_ = "invalid literal";
                return Token::parse_error;
            }
        }
        return token;
    }

    int codepoint() {
        int value = 0;
        for (const unsigned shift : {12u, 8u, 4u, 0u}) {
            get();
            int nibble;
            if (current_ >= '0' && current_ <= '9') {
                nibble = current_ - '0';
            } else if (current_ >= 'A' && current_ <= 'F') {
                nibble = current_ - 'A' + 10;
            } else if (current_ >= 'a' && current_ <= 'f') {
                nibble = current_ - 'a' + 10;
            } else {
                return -1;
            }
            value += nibble << shift;
        }
        return value;
    }

    // ranges holds inclusive low and high bounds in pairs, one pair for each continuation byte
    // read; the first byte out of its range fails.
    bool nextBytesInRange(std::initializer_list<int> ranges) {
        for (auto range = ranges.begin(); range != ranges.end(); range += 2) {
            get();
            if (current_ < range[0] || current_ > range[1]) {
                error_ = "invalid string: ill-formed UTF-8 byte";
                return false;
            }
        }
        return true;
    }

    // Takes a run of characters that stand for themselves at once: the common case.
    void skipPlainRun() {
        // A character put back is still due to be read, and the run would pass over it, so nothing
        // is skipped then.
        if (unget_) return;
        std::size_t end = next_;
        while (end < text_.size()) {
            const auto byte = static_cast<unsigned char>(text_[end]);
            if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') break;
            ++end;
        }
        const std::size_t run = end - next_;
        if (run == 0) return;
        next_ = end;
        total_ += run;
        column_ += run;
        tokenLength_ += run;
        // current_ is left at the run's last byte as get() would leave it; the run holds no
        // newline, so only the column advances.
        current_ = static_cast<unsigned char>(text_[end - 1]);
    }

    // Escapes are checked but not decoded, since only their validity and the position reached
    // matter; the loop ends at the closing quote or at the first error.
    Token scanString() {
        reset();
        for (;;) {
            skipPlainRun();
            const int c = get();
            if (c == kEof) {
                error_ = "invalid string: missing closing quote";
                return Token::parse_error;
            }
            if (c == '"') return Token::value_string;
            if (c == '\\') {
                switch (get()) {
                    case '"':
                    case '\\':
                    case '/':
                    case 'b':
                    case 'f':
                    case 'n':
                    case 'r':
                    case 't':
                        break;
                    case 'u': {
                        const int first = codepoint();
                        if (first == -1) {
                            error_ = "invalid string: '\\u' must be followed by 4 hex digits";
                            return Token::parse_error;
                        }
                        if (first >= 0xd800 && first <= 0xdbff) {
                            if (get() == '\\' && get() == 'u') {
                                const int second = codepoint();
                                if (second == -1) {
                                    error_ =
                                        "invalid string: '\\u' must be followed by 4 hex digits";
                                    return Token::parse_error;
                                }
                                if (second < 0xdc00 || second > 0xdfff) {
                                    error_ =
                                        "invalid string: surrogate U+D800..U+DBFF must be "
                                        "followed by U+DC00..U+DFFF";
                                    return Token::parse_error;
                                }
                            } else {
                                error_ =
                                    "invalid string: surrogate U+D800..U+DBFF must be followed "
                                    "by U+DC00..U+DFFF";
                                return Token::parse_error;
                            }
                        } else if (first >= 0xdc00 && first <= 0xdfff) {
                            error_ =
                                "invalid string: surrogate U+DC00..U+DFFF must follow "
                                "U+D800..U+DBFF";
                            return Token::parse_error;
                        }
                        break;
                    }
                    default:
                        error_ = "invalid string: forbidden character after backslash";
                        return Token::parse_error;
                }
                continue;
            }
            if (c < 0x20) {
                error_ = controlCharacterMessage(static_cast<unsigned>(c));
                return Token::parse_error;
            }
            if (c < 0x80) continue;
            bool wellFormed;
            // The ranges keep to well-formed UTF-8: 0xE0 and 0xF0 shut out overlong forms, 0xED
            // shuts out surrogates, 0xF4 stops at U+10FFFF, and 0x80..0xC1 and 0xF5..0xFF never
            // lead.
            if (c >= 0xc2 && c <= 0xdf) {
                wellFormed = nextBytesInRange({0x80, 0xbf});
            } else if (c == 0xe0) {
                wellFormed = nextBytesInRange({0xa0, 0xbf, 0x80, 0xbf});
            } else if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) {
                wellFormed = nextBytesInRange({0x80, 0xbf, 0x80, 0xbf});
            } else if (c == 0xed) {
                wellFormed = nextBytesInRange({0x80, 0x9f, 0x80, 0xbf});
            } else if (c == 0xf0) {
                wellFormed = nextBytesInRange({0x90, 0xbf, 0x80, 0xbf, 0x80, 0xbf});
            } else if (c >= 0xf1 && c <= 0xf3) {
                wellFormed = nextBytesInRange({0x80, 0xbf, 0x80, 0xbf, 0x80, 0xbf});
            } else if (c == 0xf4) {
                wellFormed = nextBytesInRange({0x80, 0x8f, 0x80, 0xbf, 0x80, 0xbf});
            } else {
                error_ = "invalid string: ill-formed UTF-8 byte";
                return Token::parse_error;
            }
            // nextBytesInRange has already set the error text.
            if (!wellFormed) return Token::parse_error;
        }
    }

    // Stops with the first non-digit in current_, which the caller then inspects.
    void skipDigits() {
        while (isDigit(get())) {
        }
    }

    // Follows the JSON number grammar: after a leading 0 no further integer digits are taken, so
    // "01" ends its token at "0". The character after the number is always read and then put back.
    Token scanNumber() {
        reset();
        Token type = Token::value_unsigned;
        int c = current_;
        if (c == '-') {
            type = Token::value_integer;
            c = get();
            if (!isDigit(c)) {
                error_ = "invalid number; expected digit after '-'";
                return Token::parse_error;
            }
        }
        if (c == '0') {
            c = get();
        } else {
            skipDigits();
            c = current_;
        }
        if (c == '.') {
            type = Token::value_float;
            if (!isDigit(get())) {
                error_ = "invalid number; expected digit after '.'";
                return Token::parse_error;
            }
            skipDigits();
            c = current_;
        }
        if (c == 'e' || c == 'E') {
            type = Token::value_float;
            c = get();
            if (c == '+' || c == '-') {
                if (!isDigit(get())) {
                    error_ = "invalid number; expected digit after exponent sign";
                    return Token::parse_error;
                }
            } else if (!isDigit(c)) {
                error_ = "invalid number; expected '+', '-', or digit after exponent";
                return Token::parse_error;
            }
            skipDigits();
        }
        // The character that ended the number is put back for the next scan, and tokenLength_
        // drops it.
        unget();
        const std::string_view token = text_.substr(tokenStart_, tokenLength_);
        // A token with no point or exponent stays an integer only when it fits:
        // "18446744073709551616" overflows 64 bits and falls through to be treated as a float.
        if (type == Token::value_unsigned) {
            std::uint64_t value;
            if (std::from_chars(token.data(), token.data() + token.size(), value).ec ==
                std::errc()) {
                return type;
            }
        } else if (type == Token::value_integer) {
            std::int64_t value;
            if (std::from_chars(token.data(), token.data() + token.size(), value).ec ==
                std::errc()) {
                return type;
            }
        }
        // Only float tokens reach here; values() checks this before counting their event.
        finite_ = finiteNumber(token);
        return Token::value_float;
    }

    // As the library converts a number: strtod with the locale's decimal point.
    bool finiteNumber(std::string_view token) const {
        char buffer[512];
        if (token.size() >= sizeof buffer) return finiteLongNumber(token);
        for (std::size_t i = 0; i < token.size(); ++i) {
            buffer[i] = token[i] == '.' ? decimalPoint_ : token[i];
        }
        buffer[token.size()] = '\0';
        return std::isfinite(std::strtod(buffer, nullptr));
    }

    std::string_view text_;
    char decimalPoint_ = '.';
    std::size_t next_ = 0;
    int current_ = kEof;
    bool unget_ = false;
    std::size_t total_ = 0, column_ = 0, lines_ = 0;
    std::size_t tokenStart_ = 0, tokenLength_ = 0;
    std::string error_;
    bool finite_ = true;
};

// Keeps last_ as the token just scanned; events_ counts the SAX calls the library would make
// before the failing token.
class Parser {
  public:
    Parser(std::string_view text, std::size_t maxQuoted) : lexer_(text), maxQuoted_(maxQuoted) {}

    // One value must fill the text; any token but the end after it fails with "expected end of
    // input".
    std::optional<ParseStop> run() {
        next();
        if (auto stop = values()) return stop;
        if (next() != Token::end_of_input) return fail(Token::end_of_input, "value");
        return std::nullopt;
    }

  private:
    Token next() { return last_ = lexer_.scan(); }

    ParseStop fail(Token expected, const char* context) {
        std::string message = std::string("syntax error while parsing ") + context + " - ";
        if (last_ == Token::parse_error) {
            message += lexer_.error() + "; last read: '" + lexer_.quote(maxQuoted_) + "'";
        } else {
            message += std::string("unexpected ") + tokenName(last_);
        }
        if (expected != Token::uninitialized)
            message += std::string("; expected ") + tokenName(expected);
        return {events_, "[json.exception.parse_error.101] parse error at line " +
                             std::to_string(lexer_.line()) + ", column " +
                             std::to_string(lexer_.column()) + ": " + message};
    }

    // The library's loop over nested values; the events it would deliver are counted.
    std::optional<ParseStop> values() {
        // One entry per open container, true for an array, so the top tells whether a ',' leads to
        // a value or to a key.
        std::vector<bool> inArray;
        bool closed = false;  // a container has just ended
        for (;;) {
            if (!closed) {
                switch (last_) {
                    case Token::begin_object:
                        ++events_;
                        // An empty container gives its start and end events at once and, as a
                        // finished value, goes on to what follows it.
                        if (next() == Token::end_object) {
                            ++events_;
                            break;
                        }
                        if (last_ != Token::value_string) {
                            return fail(Token::value_string, "object key");
                        }
                        ++events_;
                        if (next() != Token::name_separator) {
                            return fail(Token::name_separator, "object separator");
                        }
                        inArray.push_back(false);
                        // The token after the colon is the member's value, taken by the next pass
                        // of the loop.
                        next();
                        continue;
                    case Token::begin_array:
                        ++events_;
                        if (next() == Token::end_array) {
                            ++events_;
                            break;
                        }
                        inArray.push_back(true);
                        continue;
                    case Token::value_float:
                        if (!lexer_.finite()) {
                            // The events before the number stand, and no event is counted for it,
                            // since the library fails while converting its value.
                            return ParseStop{
                                events_,
                                "[json.exception.out_of_range.406] number overflow parsing '" +
                                    lexer_.quote(maxQuoted_) + "'"};
                        }
                        ++events_;
                        break;
                    case Token::literal_false:
                    case Token::literal_null:
                    case Token::literal_true:
                    case Token::value_integer:
                    case Token::value_string:
                    case Token::value_unsigned:
                        ++events_;
                        break;
                    case Token::parse_error:
                        return fail(Token::uninitialized, "value");
                    default:
                        return fail(Token::literal_or_value, "value");
                }
            } else {
                // A container just closed is a finished value: no token is matched, only what
                // follows it.
                closed = false;
            }
            // With no container open, the root value is complete; run() checks that nothing
            // follows it.
            if (inArray.empty()) return std::nullopt;
            if (inArray.back()) {
                if (next() == Token::value_separator) {
                    next();
                    continue;
                }
                if (last_ == Token::end_array) {
                    ++events_;
                    inArray.pop_back();
                    closed = true;
                    continue;
                }
                return fail(Token::end_array, "array");
            }
            if (next() == Token::value_separator) {
                if (next() != Token::value_string) return fail(Token::value_string, "object key");
                ++events_;
                if (next() != Token::name_separator) {
                    return fail(Token::name_separator, "object separator");
                }
                next();
                continue;
            }
            if (last_ == Token::end_object) {
                ++events_;
                inArray.pop_back();
                closed = true;
                continue;
            }
            return fail(Token::end_object, "object");
        }
    }

    Lexer lexer_;
    std::size_t maxQuoted_;
    Token last_ = Token::uninitialized;
    std::size_t events_ = 0;
};

}  // namespace

std::optional<ParseStop> findParseStop(std::string_view text, std::size_t maxQuoted) {
    return Parser(text, maxQuoted).run();
}

}  // namespace bridge
