#include "visa/system_backend.h"

#include "visa/library.h"
#include "visa/visa_c.h"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

namespace visa {
namespace {

using namespace visa::c;

// A loaded VISA library with every function we call. Immutable once built.
class Api {
public:
    explicit Api(std::unique_ptr<Library> library) : library_(std::move(library)) {
        resolve(viOpenDefaultRM, "viOpenDefaultRM");
        resolve(viFindRsrc, "viFindRsrc");
        resolve(viFindNext, "viFindNext");
        resolve(viOpen, "viOpen");
        resolve(viSetAttribute, "viSetAttribute");
        resolve(viWrite, "viWrite");
        resolve(viRead, "viRead");
        resolve(viClose, "viClose");
        resolve(viStatusDesc, "viStatusDesc");
    }

    // Throws Error with the library's description of `code` when it is an error.
    void check(ViObject object, ViStatus code) const {
        if (code < 0) throw Error(code, describe(object, code));
    }

    // As check, for a write or read on an instrument session: tells which failures leave the
    // session unable to reach its instrument again. A library reports an unplugged USB or serial
    // device as an I/O error or an invalid session, a GPIB instrument switched off as no listeners.
    void check_io(ViSession session, ViStatus code) const {
        if (code >= 0) return;
        const bool gone = code == status::VI_ERROR_CONN_LOST || code == status::VI_ERROR_IO ||
                          code == status::VI_ERROR_INV_OBJECT || code == status::VI_ERROR_NLISTENERS;
        throw Error(code, describe(session, code), gone);
    }

    std::string describe(ViObject object, ViStatus code) const {
        std::array<ViChar, 1024> text{};
        if (viStatusDesc(object, code, text.data()) < 0 || text[0] == '\0')
            return "the VISA library gives no description";
        text.back() = '\0';
        return text.data();
    }

    viOpenDefaultRM_t viOpenDefaultRM = nullptr;
    viFindRsrc_t viFindRsrc = nullptr;
    viFindNext_t viFindNext = nullptr;
    viOpen_t viOpen = nullptr;
    viSetAttribute_t viSetAttribute = nullptr;
    viWrite_t viWrite = nullptr;
    viRead_t viRead = nullptr;
    viClose_t viClose = nullptr;
    viStatusDesc_t viStatusDesc = nullptr;

private:
    // Throwing from here unloads the library again, as library_ is already built.
    template <typename Function>
    void resolve(Function& function, const char* function_name) {
        function = reinterpret_cast<Function>(library_->symbol(function_name));
        if (!function)
            throw Error(status::VI_ERROR_LIBRARY_NFOUND,
                        "VISA library " + library_->name() + " has no function " + function_name);
    }

    std::unique_ptr<Library> library_;
};

// The library's default resource manager session. Shared by the manager and its sessions:
// closing it would close every session opened through it.
class DefaultRm {
public:
    explicit DefaultRm(std::shared_ptr<const Api> api) : api(std::move(api)) {
        this->api->check(VI_NULL, this->api->viOpenDefaultRM(&session));
    }
    ~DefaultRm() { api->viClose(session); }
    DefaultRm(const DefaultRm&) = delete;
    DefaultRm& operator=(const DefaultRm&) = delete;

    const std::shared_ptr<const Api> api;
    ViSession session = VI_NULL;
};

class SystemSession : public Session {
public:
    SystemSession(std::shared_ptr<const DefaultRm> rm, ViSession session)
        : rm_(std::move(rm)), api_(*rm_->api), session_(session) {}

    // Nothing can be told of a failed close at release.
    ~SystemSession() override {
        if (open_) api_.viClose(session_);
    }

    void close() override {
        if (!open_) return;
        open_ = false;
        api_.check(session_, api_.viClose(session_));
    }

    void set_baud_rate(std::uint32_t baud_rate) {
        api_.check(session_, api_.viSetAttribute(session_, VI_ATTR_ASRL_BAUD, baud_rate));
    }

protected:
    void write_bytes(std::string_view bytes) override {
        require_open();
        while (!bytes.empty()) {
            const auto count = static_cast<ViUInt32>(
                std::min<std::size_t>(bytes.size(), std::numeric_limits<ViUInt32>::max()));
            ViUInt32 written = 0;
            api_.check_io(session_,
                          api_.viWrite(session_, reinterpret_cast<const ViByte*>(bytes.data()), count,
                                       &written));
            if (written == 0)
                throw Error(status::VI_ERROR_IO,
                            "the instrument accepted none of the bytes written");
            bytes.remove_prefix(std::min<std::size_t>(written, count));
        }
    }

    std::string read_message() override {
        require_open();
        std::string message;
        std::array<ViByte, system_read_chunk> chunk;
        for (;;) {
            ViUInt32 count = 0;
            const ViStatus code = api_.viRead(session_, chunk.data(), system_read_chunk, &count);
            api_.check_io(session_, code);
            count = std::min(count, system_read_chunk);
            message.append(reinterpret_cast<const char*>(chunk.data()), count);
            if (message.size() > system_max_reply)
                throw Error(status::VI_ERROR_IO, "reply longer than " +
                                                     std::to_string(system_max_reply) +
                                                     " bytes without an end of message");
            // VI_SUCCESS is the end of message, VI_SUCCESS_TERM_CHAR the termination character.
            if (code != status::VI_SUCCESS_MAX_CNT) return message;
            if (count == 0)
                throw Error(status::VI_ERROR_IO, "viRead announced more data but returned none");
        }
    }

private:
    void require_open() const {
        if (!open_) throw Error(status::VI_ERROR_INV_OBJECT, "the session is closed");
    }

    const std::shared_ptr<const DefaultRm> rm_;
    const Api& api_;  // owned through rm_
    const ViSession session_;
    bool open_ = true;
};

class SystemResourceManager : public ResourceManager {
public:
    explicit SystemResourceManager(std::shared_ptr<const Api> api)
        : rm_(std::make_shared<const DefaultRm>(std::move(api))) {}

    std::vector<std::string> find_resources(std::string_view expression) override {
        const std::lock_guard one_find(find_mutex_);
        const Api& api = *rm_->api;
        std::array<ViChar, VI_FIND_BUFLEN + 1> name{};
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        api.check(rm_->session, api.viFindRsrc(rm_->session, std::string(expression).c_str(), &list,
                                               &count, name.data()));
        const FindListCloser closer{api, list};
        if (count == 0) return {};
        std::vector<std::string> names{name.data()};
        for (ViUInt32 i = 1; i < count; ++i) {
            name.fill('\0');
            api.check(list, api.viFindNext(list, name.data()));
            names.emplace_back(name.data());
        }
        return names;
    }

    std::shared_ptr<Session> open(std::string_view resource_name,
                                  std::optional<std::uint32_t> baud_rate) override {
        const Api& api = *rm_->api;
        ViSession handle = VI_NULL;
        api.check(rm_->session, api.viOpen(rm_->session, std::string(resource_name).c_str(),
                                           VI_NULL, VI_NULL, &handle));
        auto session = std::make_shared<SystemSession>(rm_, handle);
        // A failure here releases, and so closes, the session just opened.
        if (baud_rate) session->set_baud_rate(*baud_rate);
        return session;
    }

private:
    struct FindListCloser {
        const Api& api;
        ViFindList list;
        ~FindListCloser() { api.viClose(list); }
    };

    const std::shared_ptr<const DefaultRm> rm_;
    // One find at a time on the resource manager, its list walked and closed before the next: a
    // find scans the buses and keeps its state on the manager, and vendor libraries differ in
    // whether they take two at once. Opens stay concurrent, so a slow one holds up no other.
    std::mutex find_mutex_;
};

std::shared_ptr<const Api> load_named(const std::string& library) {
    std::string reason;
    auto loaded = Library::load(library, reason);
    if (!loaded)
        throw Error(status::VI_ERROR_LIBRARY_NFOUND,
                    "cannot load VISA library " + library + ": " + reason);
    return std::make_shared<const Api>(std::move(loaded));
}

// The first standard name that loads. A library found but lacking a function is an error of
// its own, not a reason to try the next name.
std::shared_ptr<const Api> load_standard() {
    std::string names, reasons, first_reason;
    bool same_reason = true;
    for (const std::string& name : system_library_names()) {
        std::string reason;
        if (auto loaded = Library::load(name, reason))
            return std::make_shared<const Api>(std::move(loaded));
        if (first_reason.empty()) first_reason = reason;
        same_reason = same_reason && reason == first_reason;
        names += (names.empty() ? "" : ", ") + name;
        reasons += (reasons.empty() ? "" : "; ") + name + " (" + reason + ")";
    }
    // The usual case, none installed, reads best with its one reason once.
    throw Error(status::VI_ERROR_LIBRARY_NFOUND,
                "no VISA library found, tried " +
                    (same_reason ? names + " (" + first_reason + ")" : reasons) +
                    ". Install a VISA library, or set ORVANTA_VISA_LIBRARY to the path of one.");
}

}  // namespace

std::vector<std::string> system_library_names() {
#if defined(_WIN32)
    return {"visa64.dll", "visa32.dll"};
#else
    return {"libvisa.so", "libvisa.so.0", "libiovisa.so", "librsvisa.so"};
#endif
}

std::unique_ptr<ResourceManager> open_system_resource_manager(const std::string& library) {
    return std::make_unique<SystemResourceManager>(library.empty() ? load_standard()
                                                                   : load_named(library));
}

}  // namespace visa
