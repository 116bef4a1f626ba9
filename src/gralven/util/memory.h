// The one figure of memory that new allocations of this process can take,
// which every up-front check compares its need with: the engine's readers
// and, through the module, the Python package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace gralven::util {

// Bytes that new allocations can take without swapping and without passing
// a limit set on the process: the smallest of the memory the system reports
// available (MemAvailable), the room left under the address-space limit
// (ulimit -v, against VmSize), under the data-segment limit (ulimit -d,
// against VmData), and under the memory limit of the process's control
// group and of each group above it (version 2 memory.max, version 1
// memory.limit_in_bytes, less the usage the kernel cannot simply drop).
// Never negative.
//
// Every figure is read from the trees below `root` (proc/meminfo,
// proc/self/status, proc/self/limits, proc/self/cgroup, sys/fs/cgroup/...),
// so that a test can lay out a machine of its own; unreadable files are
// passed over.
std::uint64_t available_memory(const std::filesystem::path& root);

// The same under the root currently in force: "/" unless a test has set
// another with set_memory_root, once the buffers handed to release_later
// are freed.
std::uint64_t available_memory();

// Changes the root that available_memory() reads; returns the one before.
std::filesystem::path set_memory_root(std::filesystem::path root);

// Asks for huge pages on a large fresh buffer before it is first written
// (advice only; the whole 2 MiB pages inside it): faulting in 4 KiB pages one
// at a time costs more than the copy that fills them, and handing them
// back when the buffer goes takes a good part of a second for gigabytes,
// against milliseconds for huge pages. Nothing for buffers under 8 MiB.
void prefer_huge_pages(const void* data, std::size_t bytes) noexcept;

// "12.8 GB", "512.0 MB": a byte count in the messages of the memory checks.
std::string memory_text(double bytes);

}  // namespace gralven::util
