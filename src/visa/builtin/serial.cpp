#include "visa/builtin/serial.h"

#include "visa/builtin/names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

namespace visa::builtin {
namespace {

struct Speed {
    std::uint32_t baud_rate;
    speed_t constant;
};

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

// A 8250-family port whose probe found no UART reports type 0; opening it only costs time.
bool phantom_port(const std::filesystem::path& tty_class_entry) {
    if (!tty_class_entry.filename().string().starts_with("ttyS")) return false;
    std::ifstream type_file(tty_class_entry / "type");
    int type = 0;
    return (type_file >> type) && type == 0;
}

class SerialSession : public LineSession {
public:
    using LineSession::LineSession;

    void set_baud_rate(std::uint32_t baud_rate) {
        const auto speed = std::find_if(std::begin(speeds), std::end(speeds),
                                        [&](const Speed& s) { return s.baud_rate == baud_rate; });
        if (speed == std::end(speeds))
            throw Error(status::VI_ERROR_NSUP_ATTR_STATE,
                        "baud rate " + std::to_string(baud_rate) + " is not supported");
        termios settings{};
        if (::tcgetattr(stream_.fd(), &settings) != 0 ||
            ::cfsetispeed(&settings, speed->constant) != 0 ||
            ::cfsetospeed(&settings, speed->constant) != 0 ||
            ::tcsetattr(stream_.fd(), TCSANOW, &settings) != 0)
            throw Error(status::VI_ERROR_IO, "cannot set baud rate " + std::to_string(baud_rate) +
                                                 " on " + stream_.peer() + ": " + std::strerror(errno));
    }
};

// Raw 8N1 at 9600 baud, no flow control: the usual defaults of instrument I/O libraries.
void set_default_line(int fd, const std::string& path) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0)
        throw Error(status::VI_ERROR_RSRC_NFOUND, path + " is not a serial port: " + std::strerror(errno));
    ::cfmakeraw(&settings);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    ::cfsetispeed(&settings, B9600);
    ::cfsetospeed(&settings, B9600);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0)
        throw Error(status::VI_ERROR_IO, "cannot set up " + path + ": " + std::strerror(errno));
}

}  // namespace

SerialTransport::SerialTransport(std::filesystem::path sysfs_root, std::filesystem::path dev_root,
                                 std::chrono::milliseconds timeout)
    : sysfs_root_(std::move(sysfs_root)), dev_root_(std::move(dev_root)), timeout_(timeout) {}

std::vector<std::string> SerialTransport::list() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(sysfs_root_ / "class/tty", error)) {
        // Virtual terminals and pseudo-terminals have no device behind them.
        if (!std::filesystem::exists(entry.path() / "device", error)) continue;
        if (phantom_port(entry.path())) continue;
        names.push_back("ASRL" + (dev_root_ / entry.path().filename()).string() + "::INSTR");
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::unique_ptr<Session> SerialTransport::open(std::string_view resource_name,
                                               std::optional<std::uint32_t> baud_rate) const {
    const std::string path = parse_serial_name(resource_name);
    Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const Status code = errno == EBUSY ? status::VI_ERROR_RSRC_LOCKED
                            : errno == ENOENT || errno == ENODEV || errno == ENXIO
                                ? status::VI_ERROR_RSRC_NFOUND
                                : status::VI_ERROR_IO;
        throw Error(code, "cannot open " + path + ": " + std::strerror(errno));
    }
    set_default_line(fd.get(), path);
    struct stat node {};
    if (::fstat(fd.get(), &node) != 0)
        throw Error(status::VI_ERROR_IO, "cannot inspect " + path + ": " + std::strerror(errno));
    auto session = std::make_unique<SerialSession>(Stream(std::move(fd), Stream::Kind::terminal, path), timeout_,
                                                   serial_line(node));
    if (baud_rate) session->set_baud_rate(*baud_rate);
    return session;
}

}  // namespace visa::builtin
