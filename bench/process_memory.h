#pragma once
// Resident memory of a process, from /proc/<pid>/status.

#include <sys/types.h>

struct Memory {
    long rss_kb = 0;        // VmRSS
    long anonymous_kb = 0;  // RssAnon: heap and stacks; the rest of VmRSS is mapped files (libraries)
    long hwm_kb = 0;        // VmHWM, the largest VmRSS so far
};

// Throws when the process is gone.
Memory read_memory(pid_t pid);
