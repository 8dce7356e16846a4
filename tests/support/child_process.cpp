/*
 * Starts a program with a merged environment, sends its output to two files in a temporary
 * directory, and lets a test signal it, wait for it and read what it wrote. `status` ties the
 * parts together: wait() fills it when it reaps the child, after which further waits return at
 * once and the destructor leaves the process id alone. The output can be read while the child
 * still runs.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& environment) {
    // A map keeps one entry per name, so the given variables replace inherited ones of the same
    // name instead of standing beside them.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        // Only the first equals sign splits: A=b=c gives the name A and the value b=c. Without
        // one, the whole text is the name.
        variables[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) variables[name] = value;
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : variables) env_texts.push_back(name + "=" + value);
    std::vector<char*> env_pointers;
    // The pointers are taken only once env_texts is complete, since a growing vector moves its
    // strings and would leave earlier pointers dangling. The list must end with a null pointer.
    for (auto& text : env_texts) env_pointers.push_back(text.data());
    env_pointers.push_back(nullptr);
    // A copy, because posix_spawn wants pointers to non-const characters.
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers;
    for (auto& arg : args) arg_pointers.push_back(arg.data());
    arg_pointers.push_back(nullptr);

    const std::string out_path = (dir / "stdout").string();
    const std::string err_path = (dir / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The program starts as from a terminal, whatever the test runner ignores: a test's signal
    // reaches it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so they have to be set back to their default
    // action explicitly.
    for (int number : {SIGINT, SIGHUP, SIGTERM}) sigaddset(&defaults, number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // args[0] is used as a path, with no search through PATH, so `argv` needs at least that one
    // element.
    const int error =
        posix_spawn(&pid, args[0].c_str(), &actions, &attributes, arg_pointers.data(), env_pointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
}

ChildProcess::~ChildProcess() {
    // Once wait() has reaped the child, the system may give its id to another process, which must
    // not be killed.
    if (!status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

void ChildProcess::signal(int signal_number) { ::kill(pid, signal_number); }

// Polls every 10 ms. The child is checked before the deadline, so even a zero timeout looks once.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status) {
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) == pid) {
            // Exit code 3 gives 3 and death by SIGKILL gives -9; exit codes are never negative, so
            // the two cannot be confused.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        } else if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return status;
}

std::string ChildProcess::out() const { return read_file(dir / "stdout"); }
std::string ChildProcess::err() const { return read_file(dir / "stderr"); }

std::vector<std::pair<std::string, std::string>> port_redirect_environment(int broker_port) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already set are kept and joined with a colon: detect_leaks=0 becomes
    // detect_leaks=0:verify_asan_link_order=0.
    const std::string asan_options = asan && *asan ? std::string(asan) + ":" : "";
    return {{"LD_PRELOAD", ORVANTA_PORT_REDIRECT_LIBRARY},
            {"ORVANTA_TEST_BROKER_PORT", std::to_string(broker_port)},
            // The preloaded redirect comes before a sanitizer runtime; that is intended.
            {"ASAN_OPTIONS", asan_options + "verify_asan_link_order=0"}};
}
