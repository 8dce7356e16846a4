#pragma once
// The "system" backend: an installed VISA library, loaded at run time.
//
// Threads: the manager and its sessions hold no state that changes after opening, and the
// VISA standard makes the library's functions safe to call from several threads, so opens may
// run at once on many threads, beside a find, and different sessions may be used at once. Finds
// take turns on the manager (each walks and closes its list first). One session is used by one
// thread at a time.
//
// Lifetime: every session holds the library's default resource manager and the library
// itself, so the library is never unloaded, nor the resource manager closed, while a manager
// or any session of it exists.

#include "visa/visa.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace visa {

// Bytes asked for by one viRead; a longer reply takes several.
inline constexpr std::uint32_t system_read_chunk = 4096;
// A reply that grows beyond this without an end of message fails, so that an instrument that
// never stops talking cannot exhaust memory.
inline constexpr std::size_t system_max_reply = 1024 * 1024;

// The platform's standard VISA library names, in the order they are tried.
std::vector<std::string> system_library_names();

// A resource manager over the VISA library `library` (a path, or a name the platform's
// loader searches for); an empty `library` tries system_library_names() in order.
// Fails with VI_ERROR_LIBRARY_NFOUND when no library loads or one lacks a function, and
// with the library's status when it cannot open its default resource manager.
std::unique_ptr<ResourceManager> open_system_resource_manager(const std::string& library);

}  // namespace visa
