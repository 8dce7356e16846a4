/*
 * Finds USB instruments through sysfs and talks to them through the usbtmc device nodes. Listing
 * reads each device's identity from sysfs and builds a resource name from it; opening lists again,
 * picks the first device whose identity matches the wanted name, and hands its open descriptor to
 * a session. The session moves whole messages with plain read and write calls and turns errno into
 * VISA status codes. Nothing is cached between calls, so a device plugged in later is found by the
 * next list or open.
 */
#include "visa/builtin/usbtmc.h"

#include "visa/builtin/fd.h"
#include "visa/builtin/names.h"

#include <fcntl.h>
#include <linux/usb/tmc.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace visa::builtin {
namespace {

// A file that is missing or unreadable gives an empty string, which the caller uses to tell that
// an attribute is absent. Trailing white space is cut off so that the value can go straight into a
// resource name.
std::string read_attribute(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string value;
    std::getline(in, value);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    return value;
}

unsigned node_number(const UsbtmcDevice& device) {
    // Skips the six letters of "usbtmc", so /dev/usbtmc12 gives 12. The file name must start with
    // that prefix, which list_usbtmc_devices checks before it adds a device.
    return static_cast<unsigned>(std::atoi(device.node.filename().string().c_str() + 6));
}

// The driver frames each transfer and ends a read at the device's end of message, so a read
// that returns less than it asked for has the message's last bytes.
class UsbtmcSession : public Session {
public:
    UsbtmcSession(Fd fd, std::string node) : fd_(std::move(fd)), node_(std::move(node)) {}
    // The qualified call names this class's own close, since virtual dispatch does not reach
    // further than this class during destruction.
    ~UsbtmcSession() override { UsbtmcSession::close(); }

    void close() override { fd_.reset(); }

protected:
    void write_bytes(std::string_view bytes) override {
        require_open();
        // write may take fewer bytes than offered, so what it took is cut from the front and the
        // rest is offered again. After EINTR nothing is cut and the same bytes are retried.
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                fail("writing to");
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    std::string read_message() override {
        require_open();
        constexpr std::size_t chunk = 64 * 1024;
        std::string message;
        // Collects the message in chunks of 65536 bytes. A reply of 70000 bytes fills the first
        // read, and the second brings 4464, which is less than a chunk and so ends the message.
        for (;;) {
            const std::size_t old_size = message.size();
            message.resize(old_size + chunk);
            const ssize_t got = ::read(fd_.get(), message.data() + old_size, chunk);
            // Cuts the buffer back to what really arrived. On an error that is nothing, so a retry
            // after EINTR continues at the same offset without stray zero bytes in the message.
            message.resize(old_size + static_cast<std::size_t>(got > 0 ? got : 0));
            if (got < 0) {
                if (errno == EINTR) continue;
                fail("reading from");
            }
            // Tested after each read, so the buffer outgrows the limit by at most one chunk before
            // the session gives up.
            if (message.size() > max_message_size)
                throw Error(status::VI_ERROR_IO, "reply from " + node_ + " is longer than " +
                                                     std::to_string(max_message_size) + " bytes");
            if (static_cast<std::size_t>(got) < chunk) return message;
        }
    }

private:
    void require_open() const {
        if (!fd_) throw Error(status::VI_ERROR_INV_OBJECT, "session to " + node_ + " is closed");
    }

    // Reads errno, so it has to be called straight after the failed system call, before anything
    // else can change it.
    [[noreturn]] void fail(const char* what) const {
        // A device unplugged or switched off is gone from the bus: ENODEV, ENXIO or ESHUTDOWN.
        const bool gone = errno == ENODEV || errno == ENXIO || errno == ESHUTDOWN;
        const Status code = errno == ETIMEDOUT ? status::VI_ERROR_TMO
                            : gone             ? status::VI_ERROR_CONN_LOST
                                               : status::VI_ERROR_IO;
        throw Error(code, std::string(what) + " " + node_ + " failed: " + std::strerror(errno));
    }

    Fd fd_;
    std::string node_;
};

}  // namespace

std::vector<UsbtmcDevice> list_usbtmc_devices(const std::filesystem::path& sysfs_root,
                                              const std::filesystem::path& dev_root) {
    std::vector<UsbtmcDevice> devices;
    std::error_code error;
    // With the error_code overload a missing class directory, as when the driver is not loaded,
    // gives an empty range and so an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(sysfs_root / "class/usbmisc", error)) {
        const std::string node = entry.path().filename().string();
        if (!node.starts_with("usbtmc")) continue;
        // device is the USB interface; the USB device with its identity is its parent.
        const auto interface = std::filesystem::canonical(entry.path() / "device", error);
        if (error) continue;
        // This works on the resolved path: "device" is a symbolic link, and the parent of the
        // unresolved path would be the class entry itself.
        const auto usb_device = interface.parent_path();
        const std::string vendor = read_attribute(usb_device / "idVendor");
        const std::string product = read_attribute(usb_device / "idProduct");
        std::string serial = read_attribute(usb_device / "serial");
        // Without both ids no usable name can be built, so the entry is left out.
        if (vendor.empty() || product.empty()) continue;
        // A device without a serial number still needs a name that finds it again.
        if (serial.empty()) serial = node;
        char ids[32];
        // The ids are hexadecimal text in sysfs; parsing and printing them gives one fixed form,
        // so "1ab1" becomes 0x1AB1.
        std::snprintf(ids, sizeof ids, "0x%04lX::0x%04lX", std::strtoul(vendor.c_str(), nullptr, 16),
                      std::strtoul(product.c_str(), nullptr, 16));
        devices.push_back({"USB0::" + std::string(ids) + "::" + serial + "::INSTR", dev_root / node});
    }
    // Directory order is unspecified. Comparing numbers puts usbtmc2 before usbtmc10, which
    // comparing text would not.
    std::sort(devices.begin(), devices.end(),
              [](const UsbtmcDevice& a, const UsbtmcDevice& b) { return node_number(a) < node_number(b); });
    return devices;
}

UsbtmcTransport::UsbtmcTransport(std::filesystem::path sysfs_root, std::filesystem::path dev_root,
                                 std::chrono::milliseconds timeout)
    : sysfs_root_(std::move(sysfs_root)), dev_root_(std::move(dev_root)), timeout_(timeout) {}

std::vector<std::string> UsbtmcTransport::list() const {
    std::vector<std::string> names;
    for (const UsbtmcDevice& device : list_usbtmc_devices(sysfs_root_, dev_root_))
        names.push_back(device.resource_name);
    return names;
}

std::unique_ptr<Session> UsbtmcTransport::open(std::string_view resource_name,
                                               std::optional<std::uint32_t> baud_rate) const {
    const UsbAddress wanted = parse_usb_name(resource_name);
    refuse_baud_rate(baud_rate);
    for (const UsbtmcDevice& device : list_usbtmc_devices(sysfs_root_, dev_root_)) {
        // Names are compared by their parsed parts, with the serial number in either case, so a
        // differently written name can still match.
        const UsbAddress address = parse_usb_name(device.resource_name);
        if (address.vendor_id != wanted.vendor_id || address.product_id != wanted.product_id ||
            !equals_nocase(address.serial_number, wanted.serial_number))
            continue;
        Fd fd(::open(device.node.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        // EBUSY is reported as a locked resource, so a caller can tell a device in use from other
        // failures.
        if (!fd)
            throw Error(errno == EBUSY ? status::VI_ERROR_RSRC_LOCKED : status::VI_ERROR_IO,
                        "cannot open " + device.node.string() + ": " + std::strerror(errno));
        // The driver bounds every transfer by this; older drivers keep their own 5 s.
        const std::uint32_t timeout_ms = static_cast<std::uint32_t>(timeout_.count());
        ::ioctl(fd.get(), USBTMC_IOCTL_SET_TIMEOUT, &timeout_ms);
        return std::make_unique<UsbtmcSession>(std::move(fd), device.node.string());
    }
    throw Error(status::VI_ERROR_RSRC_NFOUND, "no usbtmc device for " + std::string(resource_name));
}

}  // namespace visa::builtin
