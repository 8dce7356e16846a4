/*
 * Picks three figures in kB out of a process's status file.
 */
#include "process_memory.h"

#include <fstream>
#include <stdexcept>
#include <string>

Memory read_memory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    Memory memory;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) memory.rss_kb = std::stol(line.substr(6));
        if (line.starts_with("RssAnon:")) memory.anonymous_kb = std::stol(line.substr(8));
        if (line.starts_with("VmHWM:")) memory.hwm_kb = std::stol(line.substr(6));
    }
    // A file that cannot be opened yields no lines, so rss_kb still has its initial 0 here.
    if (memory.rss_kb == 0) throw std::runtime_error("memory: cannot read /proc/" + std::to_string(pid) + "/status");
    return memory;
}
