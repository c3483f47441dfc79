// The MD5 the tool compares with the ROM's report of a flash region: the system's digest.
#pragma once

#include <string>
#include <string_view>

#include "updater/digest.h"

namespace flasher {

// 32 lowercase hexadecimal digits.
inline std::string md5Hex(std::string_view data) {
    return updater::md5Hex(data);
}

}  // namespace flasher
