// MicroPython literal forms: the bytes-literal writer and the literal reader.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pyboard::literal {

// The bytes-literal form of `data`: b'...' or b"...", as MicroPython's repr writes it.
std::string bytes_repr(std::string_view data);

// The text is not exactly one literal value.
class ParseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A value was asked for as a kind it is not (an int that is bytes, a group of the wrong size).
class KindError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One value read from MicroPython's printed text.
class Value {
  public:
    enum class Kind {
        none,
        boolean,
        integer,
        big_integer,  // beyond 64 bits: kept as its decimal text
        real,
        bytes,
        text,
        tuple,
        list,
        set,
        dict,
    };
    using Items = std::vector<Value>;
    using Entries = std::vector<std::pair<Value, Value>>;

    Value() = default;  // None
    static Value boolean(bool v);
    static Value integer(std::int64_t v);
    static Value big_integer(std::string decimal);
    static Value real(double v);
    static Value bytes(std::string data);
    static Value text(std::string utf8);
    static Value tuple(Items items);
    static Value list(Items items);
    static Value set(Items items);
    static Value dict(Entries entries);

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }

    // Each throws KindError when the value is of another kind.
    bool as_bool() const;
    std::int64_t as_int() const;  // also for big_integer: "integer out of range"
    double as_float() const;
    const std::string& as_bytes() const;
    const std::string& as_text() const;  // UTF-8
    const std::string& as_big_integer() const;
    const Items& as_items() const;  // tuple, list or set
    const Entries& as_dict() const;

    bool operator==(const Value&) const = default;

  private:
    Kind kind_ = Kind::none;
    bool bool_ = false;
    std::int64_t int_ = 0;
    double real_ = 0;
    std::string str_;
    Items items_;
    Entries entries_;
};

// "bytes", "int", "tuple", ...: the kind as MicroPython names its type.
std::string_view kind_name(Value::Kind kind);

// Nesting deeper than this is refused, so hostile text cannot exhaust the stack.
inline constexpr int max_depth = 200;

// Reads exactly one value from `text` (UTF-8); white space may surround it.
// Throws ParseError with a short description on anything else.
Value read(std::string_view text);

}  // namespace pyboard::literal
