/*
 * Matches a command-line port name against the host's port list and reads the matched record's USB
 * ids. A match is tried by exact name or path, then by COM name, then by resolved real path.
 */
#include "tools/flasher/usb_port.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace flasher {
namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// "COM5" from "\\.\COM5" or "COM5"; empty for any other name.
std::string comName(std::string_view name) {
    // "\\.\com7" gives "com7", kept in its own case; "COM" alone or "COM7a" gives empty.
    if (name.starts_with("\\\\.\\")) name.remove_prefix(4);
    if (name.size() < 4 || !equalIgnoringCase(name.substr(0, 3), "COM")) return {};
    if (!std::all_of(name.begin() + 3, name.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return {};
    }
    return std::string(name);
}

// The real path of an existing file; empty when there is none.
std::filesystem::path realPath(const std::string& path) {
    std::error_code error;
    auto real = std::filesystem::canonical(path, error);
    return error ? std::filesystem::path() : real;
}

}  // namespace

bool samePort(const std::string& given, const platform::PortRecord& record) {
    if (given == record.path || given == record.name) return true;
    const std::string com = comName(given);
    // A COM name is compared only with the records' COM names, never by file path.
    if (!com.empty()) {
        return equalIgnoringCase(com, comName(record.name)) ||
               equalIgnoringCase(com, comName(record.path));
    }
    const auto real = realPath(given);
    // Checking real first keeps two paths that do not exist, both empty, from matching.
    return !real.empty() && real == realPath(record.path);
}

std::optional<bool> usbJtagByHost(const std::string& port,
                                  const std::vector<platform::PortRecord>& ports) {
    for (const auto& record : ports) {
        if (!samePort(port, record)) continue;
        // The first matching record decides; one without both ids leaves the answer unknown rather
        // than false.
        if (!record.vendorId || !record.productId) return std::nullopt;
        return *record.vendorId == kEspressifVendorId && *record.productId == kUsbJtagProductId;
    }
    return std::nullopt;
}

}  // namespace flasher
