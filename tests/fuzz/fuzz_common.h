// Shared by the reader fuzzing harnesses. Each harness defines the standard
// entry point LLVMFuzzerTestOneInput and hands the bytes to one engine reader;
// a refused input is fine, a crash, a sanitizer report, a hang or a huge
// allocation is a finding.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "gralven/core/mesh.h"
#include "gralven/io/error.h"
#include "gralven/util/memory.h"
#include "gralven/util/parallel.h"

namespace gralven::fuzz {

// The input as bytes. The first call limits the engine to one thread, so
// that an input always takes the same path and the fork server never copies
// a running thread pool.
inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  static const parallel::ThreadLimit one_thread(1);
  return {reinterpret_cast<const char*>(data), size};
}

// For one input, the readers' memory checks see a machine with 32 MiB
// free, whatever this one has: a reader that checks what a file's counts
// would make it build then refuses a huge image or cube a few bytes declare,
// and an allocation far above that (scripts/fuzz.sh caps single
// allocations) is a reader that did not check.
struct SmallMachine {
  std::filesystem::path root =
      (std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                 : std::filesystem::temp_directory_path()) /
      ("gralven-fuzz-machine-" + std::to_string(::getpid()));
  SmallMachine() {
    std::filesystem::create_directories(root / "proc");
    std::ofstream(root / "proc" / "meminfo") << "MemAvailable: 32768 kB\n";
    util::set_memory_root(root);
  }
  ~SmallMachine() {
    util::set_memory_root("/");
    std::filesystem::remove_all(root);
  }
  SmallMachine(const SmallMachine&) = delete;
  SmallMachine& operator=(const SmallMachine&) = delete;
};

// Builds the display text of a refusal, which the user sees: it must be
// formed without fault too.
template <class T>
void settle(const io::IoResult<T>& result) {
  if (!result) {
    const std::string text = result.error().message();
    if (text.empty()) __builtin_trap();  // every refusal says why
  }
}

// A mesh the reader accepts, written by the same format's writer, must read
// back with as many triangles. A writer may refuse a mesh, with a reason.
template <class Write, class Read>
void round_trip(const io::IoResult<core::Mesh>& mesh, Write write, Read read) {
  if (!mesh) return;
  const auto content = write(*mesh);
  settle(content);
  if (!content) return;
  const auto again = read(*content);
  if (!again || again->triangles().size() != mesh->triangles().size()) __builtin_trap();
}

}  // namespace gralven::fuzz
