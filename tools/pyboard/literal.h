// MicroPython literal forms: the bytes-literal writer and the literal reader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pyboard::literal {

// The bytes-literal form of `data`: b'...' or b"...", as MicroPython's repr writes it.
std::string bytes_repr(std::string_view data);

// (The value type and the reader are filled in with the reader itself.)
struct Value;

}  // namespace pyboard::literal
