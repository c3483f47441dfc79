/*
 * Builds the port list on Windows from SetupAPI's present devices of the Ports class. Each device
 * gives the name it opens by from its registry key, and its friendly name and manufacturer from
 * device properties. USB ids are parsed from its hardware id. Devices whose name does not start
 * with "COM" are skipped, and the path equals the name.
 */
#include <windows.h>

#include <devguid.h>
#include <setupapi.h>

#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include "platform/port_list.h"
#include "platform/win32_text.h"

namespace platform {
namespace {

std::string deviceProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    wchar_t buffer[512];
    DWORD type = 0;
    // The size offered is two bytes short of the buffer, so buffer[511] stays out of reach and the
    // null written below always ends the text. A failed read, or one that would not fit, gives
    // empty text.
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type,
                                           reinterpret_cast<BYTE*>(buffer), sizeof buffer - 2,
                                           nullptr))
        return {};
    buffer[511] = L'\0';
    return narrow(buffer);
}

// The name the port opens by ("COM5"), kept in the device's own registry key.
std::string portName(HDEVINFO set, SP_DEVINFO_DATA& device) {
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return {};
    wchar_t buffer[256];
    DWORD size = sizeof buffer - 2, type = 0;
    LONG rc =
        RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
    // size counts bytes. "COM5" with its null is 10 bytes, so the null goes at index 5. Offering
    // two bytes less keeps the largest index at 255, inside the buffer.
    buffer[size / sizeof(wchar_t)] = L'\0';
    return narrow(buffer);
}

void readUsbIds(const std::string& hardwareId, PortRecord& record) {
    static const std::regex ids("VID_([0-9A-Fa-f]{4}).*PID_([0-9A-Fa-f]{4})");
    std::smatch match;
    if (std::regex_search(hardwareId, match, ids)) {
        // The hex digits are read in base 16, so "VID_12AB" gives 0x12AB (4779).
        record.vendorId = std::stoi(match[1].str(), nullptr, 16);
        record.productId = std::stoi(match[2].str(), nullptr, 16);
    }
}

}  // namespace

std::vector<PortRecord> listSerialPorts() {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        throw std::runtime_error("serial port enumeration failed: error " +
                                 std::to_string(GetLastError()));
    std::unique_ptr<void, decltype(&SetupDiDestroyDeviceInfoList)> owned(
        set, &SetupDiDestroyDeviceInfoList);
    std::vector<PortRecord> result;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // SetupDiEnumDeviceInfo fails once i passes the last device, and that failure ends the loop.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        PortRecord record;
        record.name = portName(set, device);
        // The name must begin with "COM"; an empty name from a failed registry read is skipped
        // too.
        if (record.name.rfind("COM", 0) != 0) continue;  // printer ports share the class
        record.path = record.name;
        record.description = deviceProperty(set, device, SPDRP_FRIENDLYNAME);
        record.manufacturer = deviceProperty(set, device, SPDRP_MFG);
        readUsbIds(deviceProperty(set, device, SPDRP_HARDWAREID), record);
        result.push_back(std::move(record));
    }
    return result;
}

}  // namespace platform
