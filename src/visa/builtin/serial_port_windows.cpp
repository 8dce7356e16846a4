/*
 * Finds COM ports in the registry, opens them with exclusive access and sets them up through their
 * DCB. Resource names carry only the port number: ASRL3::INSTR becomes COM3 in parse_serial_name,
 * and list_serial_ports goes the other way. Opening sets 9600 baud 8N1 and then attaches the line
 * state kept for that port name in one mutex-guarded table for the process. A speed is set
 * afterwards, on the open channel. Failed calls on a port are thrown as Error with a VISA status
 * and the system's message.
 */
#include "visa/builtin/serial_port.h"

#include "visa/builtin/names.h"
#include "visa/builtin/system_message.h"
#include "visa/visa.h"

#include <windows.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>

namespace visa::builtin {
namespace {

// The number of "COMn", n from 1 to 256.
std::optional<unsigned> port_number(std::string_view digits) {
    unsigned number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // from_chars stops quietly at the first character that is no digit, so the end test is what
    // refuses "3x". Refusing a leading zero rules out "0" and leaves each port one spelling: "3"
    // but not "03".
    if (digits.empty() || digits.front() == '0' || error != std::errc() || end != digits.data() + digits.size() ||
        number > 256)
        return std::nullopt;
    return number;
}

std::string wide_to_utf8(const std::wstring& wide) {
    // This first call only measures. The length is passed explicitly, so no terminating zero is
    // counted or written.
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    return text;
}

HANDLE handle_of(const Channel& channel) { return reinterpret_cast<HANDLE>(channel.native()); }

// The line behind a port name: Windows tells no device made anew from the one before, so a
// port keeps its line until a lost connection starts it afresh.
std::shared_ptr<SharedLine> serial_line(const std::string& device) {
    struct Lines {
        std::mutex mutex;  // guards by_port
        std::map<std::string, std::shared_ptr<SharedLine>> by_port;
    };
    // Never destroyed: sessions on threads that outlive main may still close.
    static auto* const lines = new Lines;
    std::lock_guard lock(lines->mutex);
    // A port seen for the first time gets a null entry here, filled below. The key is the name
    // built by parse_serial_name, so "asrl3::instr" and "ASRL3::INSTR" both reach the line of
    // "COM3".
    std::shared_ptr<SharedLine>& line = lines->by_port[device];
    if (!line) line = std::make_shared<SharedLine>();
    return line;
}

}  // namespace

std::string parse_serial_name(std::string_view resource_name) {
    constexpr std::string_view suffix = "::INSTR";
    // The code below relies on this not returning: the number is dereferenced straight after its
    // check.
    const auto expected = [&] {
        invalid_resource_name(resource_name, "expected ASRL<port number>::INSTR, e.g. ASRL3::INSTR for COM3");
    };
    if (!starts_with_nocase(resource_name, "ASRL") || resource_name.size() < 4 + suffix.size() ||
        !equals_nocase(resource_name.substr(resource_name.size() - suffix.size()), suffix))
        expected();
    const auto number = port_number(resource_name.substr(4, resource_name.size() - 4 - suffix.size()));
    if (!number) expected();
    return "COM" + std::to_string(*number);
}

std::vector<std::string> list_serial_ports(const std::filesystem::path&, const std::filesystem::path&) {
    HKEY key = nullptr;
    // The two roots are ignored, as the registry holds the port names.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return {};  // no port has ever been there
    std::vector<unsigned> numbers;
    for (DWORD index = 0;; ++index) {
        wchar_t value_name[256];
        // The call overwrites both sizes with what it stored, so they must be set afresh for each
        // value.
        DWORD name_size = 256;
        wchar_t data[64] = {};
        // One character less than the buffer is offered, 126 of 128 bytes. As the buffer starts
        // zeroed, the text ends in a zero even if the stored value has none.
        DWORD data_size = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LONG read = RegEnumValueW(key, index, value_name, &name_size, nullptr, &type,
                                        reinterpret_cast<BYTE*>(data), &data_size);
        if (read == ERROR_NO_MORE_ITEMS) break;
        // A value that cannot be read or is no string is skipped; the index still moves on, so the
        // loop goes on to the next.
        if (read != ERROR_SUCCESS || type != REG_SZ) continue;
        const std::string port = wide_to_utf8(data);
        if (!starts_with_nocase(port, "COM")) continue;
        if (const auto number = port_number(std::string_view(port).substr(3))) numbers.push_back(*number);
    }
    RegCloseKey(key);
    // Sorting numbers rather than names puts COM3 before COM10, and std::unique needs equal
    // numbers side by side.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::vector<std::string> names;
    for (const unsigned number : numbers) names.push_back("ASRL" + std::to_string(number) + "::INSTR");
    return names;
}

SerialPort open_serial_port(const std::string& device) {
    const std::wstring path = L"\\\\.\\" + std::wstring(device.begin(), device.end());
    const HANDLE port =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        // Saved at once, since later calls may overwrite the thread's last error.
        const DWORD error = GetLastError();
        const Status code = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION
                                ? status::VI_ERROR_RSRC_LOCKED
                            : error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                                ? status::VI_ERROR_RSRC_NFOUND
                                : status::VI_ERROR_IO;
        throw Error(code, "cannot open " + device + ": " + system_message(static_cast<int>(error)));
    }
    Channel channel(reinterpret_cast<Channel::Native>(port), Channel::Kind::terminal);
    DCB line{};
    line.DCBlength = sizeof line;
    // Filling the structure from the driver first lets the fields not set below keep their present
    // values.
    if (!GetCommState(port, &line))
        throw Error(status::VI_ERROR_RSRC_NFOUND,
                    device + " is not a serial port: " + system_message(static_cast<int>(GetLastError())));
    line.BaudRate = CBR_9600;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;
    line.fBinary = TRUE;
    line.fParity = FALSE;
    line.fOutxCtsFlow = FALSE;
    line.fOutxDsrFlow = FALSE;
    // DTR and RTS are simply held on while the port is open, not used for handshaking.
    line.fDtrControl = DTR_CONTROL_ENABLE;
    line.fRtsControl = RTS_CONTROL_ENABLE;
    line.fDsrSensitivity = FALSE;
    line.fOutX = FALSE;
    line.fInX = FALSE;
    line.fNull = FALSE;
    // If this were set, a line error would stop all reads and writes until ClearCommError is
    // called.
    line.fAbortOnError = FALSE;
    if (!SetCommState(port, &line))
        throw Error(status::VI_ERROR_IO,
                    "cannot set up " + device + ": " + system_message(static_cast<int>(GetLastError())));
    return {std::move(channel), serial_line(device)};
}

void set_serial_speed(const Channel& channel, std::uint32_t baud_rate, const std::string& device) {
    DCB line{};
    line.DCBlength = sizeof line;
    // The comma puts the new rate in only after the present state was read, then applies it. There
    // is no table of rates here: the driver accepts or refuses the number.
    if (!GetCommState(handle_of(channel), &line) || (line.BaudRate = baud_rate, !SetCommState(handle_of(channel), &line)))
        throw Error(status::VI_ERROR_IO, "cannot set baud rate " + std::to_string(baud_rate) + " on " + device +
                                             ": " + system_message(static_cast<int>(GetLastError())));
}

}  // namespace visa::builtin
