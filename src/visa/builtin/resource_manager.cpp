/*
 * Finds and opens instruments through one transport per interface kind: serial, USB and LAN.
 * Finding merges what the transports list with the names in a user's resources file, drops
 * duplicates and filters by the expression. Opening does not consult those lists: it picks a
 * transport by name prefix and hands it the full name. The resources file comes from an
 * environment variable or, failing that, from a default place under the home folder, and an empty
 * path means there is none.
 */
#include "visa/builtin/builtin.h"
#include "visa/builtin/environment.h"
#include "visa/builtin/expression.h"
#include "visa/builtin/lan.h"
#include "visa/builtin/names.h"
#include "visa/builtin/serial.h"
#include "visa/builtin/usbtmc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

namespace visa::builtin {
namespace {

struct TransportEntry {
    // A view of a string literal, so it stays valid for the life of the program.
    std::string_view prefix;
    std::unique_ptr<Transport> transport;
};

std::string trimmed(std::string_view text) {
    // std::isspace also covers the carriage return, so a file with Windows line ends gives clean
    // names.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)); };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string utf8(const std::filesystem::path& path) {
    // u8string returns char8_t text, which does not convert to std::string, so the bytes are
    // copied over one by one.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// One name a line; blank lines and lines starting with # do not count.
std::vector<std::string> read_resources_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) {
        // Saved at once, since later library calls may overwrite errno.
        const int reason = errno;
        const bool beside_settings = file == resources_file_beside_settings();
        // The default file is optional, so its absence means no extra names. Any other failure is
        // reported, and so is a missing file at a different path, which somebody must have asked
        // for.
        if (beside_settings && reason == ENOENT) return {};
        throw Error(status::VI_ERROR_SYSTEM_ERROR,
                    "cannot read the resource list " + utf8(file) +
                        (beside_settings ? "" : " (ORVANTA_VISA_RESOURCES)") + ": " + std::strerror(reason));
    }
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        std::string name = trimmed(line);
        if (!name.empty() && !name.starts_with('#')) names.push_back(std::move(name));
    }
    return names;
}

class BuiltinResourceManager : public ResourceManager {
public:
    // Only resources_file is moved out of the options; the other members are still intact for the
    // transports built below. The order here is also the order in which find_resources lists
    // names.
    explicit BuiltinResourceManager(Options options) : resources_file_(std::move(options.resources_file)) {
        transports_.push_back({"ASRL", std::make_unique<SerialTransport>(options.sysfs_root, options.dev_root,
                                                                         options.timeout)});
        transports_.push_back({"USB", std::make_unique<UsbtmcTransport>(options.sysfs_root, options.dev_root,
                                                                        options.timeout)});
        transports_.push_back({"TCPIP", std::make_unique<LanTransport>(options.timeout, options.portmapper_port)});
    }

    std::vector<std::string> find_resources(std::string_view expression) override {
        // Built before any listing, so the expression is processed before devices or files are
        // looked at.
        const ResourceExpression matcher(expression);
        std::vector<std::string> candidates;
        for (const TransportEntry& entry : transports_) {
            std::vector<std::string> listed = entry.transport->list();
            candidates.insert(candidates.end(), listed.begin(), listed.end());
        }
        if (!resources_file_.empty()) {
            // Read anew on every search, so edits to the file count without reopening the manager.
            std::vector<std::string> extra = read_resources_file(resources_file_);
            candidates.insert(candidates.end(), extra.begin(), extra.end());
        }
        std::vector<std::string> found;
        for (std::string& name : candidates) {
            // Compared without case against the names already accepted, so the first spelling
            // wins. Transports come before the file: if one lists "USB0::…::INSTR" and the file
            // has "usb0::…::instr", the transport's form is returned.
            const bool seen = std::any_of(found.begin(), found.end(),
                                          [&](const std::string& known) { return equals_nocase(known, name); });
            if (!seen && matcher.matches(name)) found.push_back(std::move(name));
        }
        // An empty result is reported as an error, so a caller that gets a vector back can count
        // on at least one name.
        if (found.empty())
            throw Error(status::VI_ERROR_RSRC_NFOUND, "no resource matches " + std::string(expression));
        return found;
    }

    std::shared_ptr<Session> open(std::string_view resource_name,
                                  std::optional<std::uint32_t> baud_rate) override {
        // A name that no search would list can still be opened.
        return transport_for(resource_name).open(resource_name, baud_rate);
    }

private:
    // Looks at the prefix only; the rest of the name is for the transport to check. None of the
    // three prefixes begins another, so at most one entry can match.
    const Transport& transport_for(std::string_view resource_name) const {
        for (const TransportEntry& entry : transports_)
            if (starts_with_nocase(resource_name, entry.prefix)) return *entry.transport;
        throw Error(status::VI_ERROR_RSRC_NFOUND,
                    "the built-in backend has no transport for " + std::string(resource_name));
    }

    std::vector<TransportEntry> transports_;  // unchanged after construction
    std::filesystem::path resources_file_;
};

}  // namespace

std::filesystem::path resources_file_from_environment() {
    // The fallback is computed even when the variable is set, because value_or evaluates its
    // argument first.
    return path_from_environment("ORVANTA_VISA_RESOURCES").value_or(resources_file_beside_settings());
}

std::filesystem::path resources_file_beside_settings() {
    const std::filesystem::path home = home_folder_from_environment();
    // Without a home folder the path stays empty, which find_resources takes as no file; joining
    // would give a path relative to the working directory.
    if (home.empty()) return {};
    return home / ".agent" / "resources";
}

std::unique_ptr<ResourceManager> open_resource_manager(Options options) {
    return std::make_unique<BuiltinResourceManager>(std::move(options));
}

}  // namespace visa::builtin
