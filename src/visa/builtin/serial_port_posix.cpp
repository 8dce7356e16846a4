/*
 * Finds serial ports through sysfs, opens them as raw lines and sets their speed through termios.
 * A resource name is cut down to its device path by parse_serial_name, and open_serial_port takes
 * that path, first putting the line into its default state and then looking up the state shared by
 * sessions on the same device. That state sits in one table for the process, keyed by device
 * number and guarded by a mutex. A speed is set afterwards, on the open channel. Failed system
 * calls on a port are thrown as Error with a VISA status.
 */
#include "visa/builtin/serial_port.h"

#include "visa/builtin/names.h"
#include "visa/visa.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

namespace visa::builtin {
namespace {

struct Speed {
    std::uint32_t baud_rate;
    speed_t constant;
};

// termios takes these constants rather than plain numbers, so only the rates listed here can be
// set: 9600 finds B9600, while 12345 finds nothing and is refused.
constexpr Speed speeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

int fd_of(const Channel& channel) { return static_cast<int>(channel.native()); }

// A 8250-family port whose probe found no UART reports type 0; opening it only costs time.
bool phantom_port(const std::filesystem::path& tty_class_entry) {
    if (!tty_class_entry.filename().string().starts_with("ttyS")) return false;
    std::ifstream type_file(tty_class_entry / "type");
    int type = 0;
    // Only a type that was read and is 0 hides the port; without a readable type file it stays
    // listed.
    return (type_file >> type) && type == 0;
}

void set_default_line(int fd, const std::string& path) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0)
        throw Error(status::VI_ERROR_RSRC_NFOUND, path + " is not a serial port: " + std::strerror(errno));
    ::cfmakeraw(&settings);
    // CSIZE masks all the size bits, so it has to be cleared before CS8 is put in. Clearing PARENB
    // and CSTOPB gives no parity and one stop bit.
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem control lines, so a device that raises no carrier still works;
    // CREAD turns the receiver on.
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With both at 0 a read returns at once with whatever has arrived, so the terminal driver adds
    // no wait of its own.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    ::cfsetispeed(&settings, B9600);
    ::cfsetospeed(&settings, B9600);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0)
        throw Error(status::VI_ERROR_IO, "cannot set up " + path + ": " + std::strerror(errno));
}

// The line of the serial device behind `node` (its status): the same for every session this
// process opens on that device, whatever name opened it. A node made anew (a pseudo-terminal
// allocated again, an adapter plugged in again) is a new line, as its device owes nothing.
std::shared_ptr<SharedLine> serial_line(const struct stat& node) {
    struct Known {
        ino_t inode;
        timespec changed;  // set when the node is made
        std::shared_ptr<SharedLine> line;
    };
    struct Lines {
        std::mutex mutex;  // guards by_device
        std::map<dev_t, Known> by_device;
    };
    // Never destroyed: sessions on threads that outlive main may still close.
    static auto* const lines = new Lines;
    std::lock_guard lock(lines->mutex);
    Known& known = lines->by_device[node.st_rdev];
    // A device number is used again after a replug, so inode and change time must match too. A new
    // device number has a null line and also ends up here. Sessions on the replaced line keep it
    // alive through their own pointers.
    if (!known.line || known.inode != node.st_ino || known.changed.tv_sec != node.st_ctim.tv_sec ||
        known.changed.tv_nsec != node.st_ctim.tv_nsec)
        known = {node.st_ino, node.st_ctim, std::make_shared<SharedLine>()};
    return known.line;
}

}  // namespace

std::string parse_serial_name(std::string_view resource_name) {
    constexpr std::string_view suffix = "::INSTR";
    // The size test keeps prefix and suffix from overlapping and the subtraction below from
    // wrapping. "ASRL::INSTR" just passes with 11 characters, but its empty path is refused
    // further down.
    if (!starts_with_nocase(resource_name, "ASRL") || resource_name.size() < 4 + suffix.size() ||
        !equals_nocase(resource_name.substr(resource_name.size() - suffix.size()), suffix))
        invalid_resource_name(resource_name, "expected ASRL<device path>::INSTR");
    const std::string_view path = resource_name.substr(4, resource_name.size() - 4 - suffix.size());
    if (!path.starts_with('/'))
        invalid_resource_name(resource_name,
                              "serial resources are named by their device path, e.g. ASRL/dev/ttyUSB0::INSTR");
    return std::string(path);
}

std::vector<std::string> list_serial_ports(const std::filesystem::path& sysfs_root,
                                           const std::filesystem::path& dev_root) {
    std::vector<std::string> names;
    std::error_code error;
    // A missing directory sets the error and gives an empty range, so the result is an empty list
    // rather than an exception.
    for (const auto& entry : std::filesystem::directory_iterator(sysfs_root / "class/tty", error)) {
        // Virtual terminals and pseudo-terminals have no device behind them.
        if (!std::filesystem::exists(entry.path() / "device", error)) continue;
        if (phantom_port(entry.path())) continue;
        names.push_back("ASRL" + (dev_root / entry.path().filename()).string() + "::INSTR");
    }
    std::sort(names.begin(), names.end());
    return names;
}

SerialPort open_serial_port(const std::string& path) {
    // O_NOCTTY keeps the port from becoming the process's controlling terminal, O_NONBLOCK keeps
    // the open from waiting for a carrier, and O_CLOEXEC keeps the descriptor out of programs
    // started later.
    Channel channel(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC), Channel::Kind::terminal);
    if (!channel) {
        const Status code = errno == EBUSY ? status::VI_ERROR_RSRC_LOCKED
                            : errno == ENOENT || errno == ENODEV || errno == ENXIO
                                ? status::VI_ERROR_RSRC_NFOUND
                                : status::VI_ERROR_IO;
        throw Error(code, "cannot open " + path + ": " + std::strerror(errno));
    }
    set_default_line(fd_of(channel), path);
    struct stat node {};
    // Asking the open descriptor rather than the path identifies the device that was really
    // opened, and a symbolic link to it leads to the same line.
    if (::fstat(fd_of(channel), &node) != 0)
        throw Error(status::VI_ERROR_IO, "cannot inspect " + path + ": " + std::strerror(errno));
    return {std::move(channel), serial_line(node)};
}

void set_serial_speed(const Channel& channel, std::uint32_t baud_rate, const std::string& device) {
    const auto speed = std::find_if(std::begin(speeds), std::end(speeds),
                                    [&](const Speed& s) { return s.baud_rate == baud_rate; });
    if (speed == std::end(speeds))
        throw Error(status::VI_ERROR_NSUP_ATTR_STATE,
                    "baud rate " + std::to_string(baud_rate) + " is not supported");
    termios settings{};
    // The current settings are read first so that only the speed changes and the raw 8N1 setup
    // stays. TCSANOW applies it without waiting for pending output.
    if (::tcgetattr(fd_of(channel), &settings) != 0 || ::cfsetispeed(&settings, speed->constant) != 0 ||
        ::cfsetospeed(&settings, speed->constant) != 0 || ::tcsetattr(fd_of(channel), TCSANOW, &settings) != 0)
        throw Error(status::VI_ERROR_IO, "cannot set baud rate " + std::to_string(baud_rate) + " on " + device +
                                             ": " + std::strerror(errno));
}

}  // namespace visa::builtin
