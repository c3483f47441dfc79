// libFuzzer target for the literal reader: any input must either read or fail with ParseError,
// never crash or hang; and any bytes written as a bytes literal must read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/pyboard/literal.h"

using namespace pyboard::literal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        const Value v = read(input);
        (void)kind_name(v.kind());
    } catch (const ParseError&) {
    }

    const std::string repr = bytes_repr(input);
    if (read(repr).as_bytes() != input) std::abort();
    return 0;
}
