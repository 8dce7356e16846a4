#pragma once
// A shared library loaded at run time. The only place that talks to the platform's loader.

#include <memory>
#include <string>
#include <utility>

namespace visa {

class Library {
public:
    // Loads `name`: a path, or a name the platform's loader searches for. Returns nullptr when
    // the loader cannot, with its reason (without the file name) in `reason`.
    static std::unique_ptr<Library> load(const std::string& name, std::string& reason);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The address of an exported symbol, or nullptr when the library has none of that name.
    void* symbol(const char* symbol_name) const;
    const std::string& name() const { return name_; }

private:
    Library(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}

    std::string name_;
    void* handle_;
};

}  // namespace visa
