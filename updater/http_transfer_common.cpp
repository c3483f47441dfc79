/*
 * Builds the text shared by the libcurl and WinHTTP transfers: the URL-encoded body of a form POST
 * and the descriptions of a body over its bound and of a 3xx reply that leads nowhere.
 */
#include "updater/http_transfer.h"

namespace updater {

// Percent-encodes every byte outside the unreserved set, so a space becomes "%20" (0x20: high
// nibble 2, low nibble 0), never "+"; each name is followed by "=" even when its value is empty.
std::string encodeForm(const FormFields& fields) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string form;
    for (const auto& [name, value] : fields) {
        if (!form.empty()) form.push_back('&');
        for (const std::string* part : {&name, &value}) {
            for (unsigned char c : *part) {
                bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                  c == '~';
                if (unreserved) {
                    form.push_back(static_cast<char>(c));
                } else {
                    form.push_back('%');
                    form.push_back(hex[c >> 4]);
                    form.push_back(hex[c & 0x0f]);
                }
            }
            if (part == &name) form.push_back('=');
        }
    }
    return form;
}

std::string tooLargeDescription(std::uint64_t maxBodySize) {
    std::string bound = std::to_string(maxBodySize) + " bytes";
    // Only an exact multiple of 1 MiB gets the MiB form: 8388608 gives "8 MiB (8388608 bytes)",
    // 8388609 just "8388609 bytes".
    if (maxBodySize % (1 << 20) == 0) {
        bound = std::to_string(maxBodySize >> 20) + " MiB (" + bound + ")";
    }
    return "the download is larger than " + bound;
}

std::string nowhereToGoDescription(long status) {
    return "the server answered " + std::to_string(status) + " without an address to go to";
}

}  // namespace updater
