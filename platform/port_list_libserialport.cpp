/*
 * Builds the port list from libserialport, with one record per enumerated port in the library's
 * order. Each record's name is the last part of the device path. Manufacturer and USB ids are
 * filled only for USB ports, and the ids only when the library can read them.
 */
#include <libserialport.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/port_list.h"

namespace platform {
namespace {

// The library gives null for a property it lacks, and this turns it into empty text.
std::string text(const char* s) {
    return s ? s : "";
}

// Cuts at the last slash or backslash, so "/dev/ttyUSB0" gives "ttyUSB0" and "COM5" stays "COM5".
std::string baseName(const std::string& path) {
    auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<PortRecord> listSerialPorts() {
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) {
        char* message = sp_last_error_message();
        std::string why = text(message);
        sp_free_error_message(message);
        throw std::runtime_error("serial port enumeration failed: " + why);
    }
    // sp_free_port_list frees the list on every exit, including a throw from push_back.
    std::unique_ptr<sp_port*, decltype(&sp_free_port_list)> owned(ports, &sp_free_port_list);

    std::vector<PortRecord> result;
    for (sp_port** p = ports; *p; ++p) {
        PortRecord record;
        record.path = text(sp_get_port_name(*p));
        record.name = baseName(record.path);
        record.description = text(sp_get_port_description(*p));
        if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
            record.manufacturer = text(sp_get_port_usb_manufacturer(*p));
            int vid = 0, pid = 0;
            if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
                record.vendorId = vid;
                record.productId = pid;
            }
        }
        result.push_back(std::move(record));
    }
    return result;
}

}  // namespace platform
