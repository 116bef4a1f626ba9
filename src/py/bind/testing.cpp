// Hooks into the engine's shared layers for the test suite, the demo and the
// benchmarks. They live in the submodule _gralven._testing, outside __all__.
#include "py/bind/nb.h"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>


#include "py/bind/routines.h"
#include "py/bind/error.h"
#include "py/bind/module.h"
#include "gralven/core/rotation.h"
#include "gralven/util/dense_kernels.h"
#include "gralven/util/error.h"
#include "gralven/util/helper_threads.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/memory.h"
#include "gralven/util/parallel.h"
#include "gralven/util/release.h"

namespace gralven::py {

namespace {

// Inaccessible mappings that take the address space the process's limit
// leaves; released when destroyed. Allocates nothing itself.
class AddressSpaceFill {
 public:
  // Takes all of it but `keep` bytes (rounded to pages).
  explicit AddressSpaceFill(std::size_t keep) {
    void* kept = keep > 0 ? map(keep) : nullptr;
    for (std::size_t size = std::size_t{1} << 40; size >= 4096; size /= 2)
      while (count_ < kMax) {
        void* p = map(size);
        if (p == nullptr) break;
        taken_[count_++] = {p, size};
      }
    if (kept != nullptr) ::munmap(kept, keep);
  }
  ~AddressSpaceFill() {
    for (std::size_t i = 0; i < count_; ++i) ::munmap(taken_[i].first, taken_[i].second);
  }
  AddressSpaceFill(const AddressSpaceFill&) = delete;
  AddressSpaceFill& operator=(const AddressSpaceFill&) = delete;

 private:
  static void* map(std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  static constexpr std::size_t kMax = 256;
  std::array<std::pair<void*, std::size_t>, kMax> taken_{};
  std::size_t count_ = 0;
};

// What library code does on one of its threads when memory runs out: takes
// the last of it, then throws (and catches) std::bad_alloc. True once caught.
bool throw_with_no_memory_left() {
  const AddressSpaceFill fill(0);
  try {
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
    return true;
  }
}

}  // namespace

void bind_testing(nb::module_& m) {
  // The memory figure of gralven._memory.available(), the one the engine's
  // own checks use; kept out of __all__.
  m.def("_available_memory", [] { return util::available_memory(); },
        nb::call_guard<nb::gil_scoped_release>());
  nb::module_ t = m.def_submodule("_testing", "internal hooks for tests and benchmarks");
  for (auto* hook : {bind_testing_random, bind_testing_args, bind_testing_json, bind_testing_units,
                     bind_testing_variogram, bind_testing_mesh, bind_testing_io,
                     bind_testing_containers, bind_testing_estimation,
                     bind_testing_modeling}) {
    if (hook) hook(t);
  }
  t.def("leak_reports", [] { return kLeakReports; });
  // The vector width, in doubles, of the dense kernels the engine runs (8, 4
  // or 2); with `width`, that version from now on where the processor has
  // it (the width in use is returned either way). Only while nothing runs.
  t.def(
      "vector_width",
      [](std::optional<unsigned> width) {
        if (width) util::dense::use_vector_width(*width);
        return util::dense::vector_width();
      },
      nb::arg("width") = nb::none());
  // The engine's interrupt flag rises at its `looks`-th look from now, as if
  // Ctrl-C came just before it; 0 disarms.
  t.def("interrupt_at_look", [](std::size_t looks) { util::request_interrupt_at_look_for_testing(looks); },
        nb::arg("looks"));
  // The engine's `looks`-th look from now waits until release_held_look, or
  // `seconds`; 0 disarms. wait_for_held_look lets the lock go while it waits.
  t.def("hold_at_look", [](std::size_t looks, double seconds) { util::hold_at_look_for_testing(looks, seconds); },
        nb::arg("looks"), nb::arg("seconds"));
  t.def("wait_for_held_look", [](double seconds) {
    nb::gil_scoped_release release;
    return util::wait_for_held_look_for_testing(seconds);
  }, nb::arg("seconds"));
  t.def("release_held_look", [] { return util::release_held_look_for_testing(); });
  // Large buffers handed to util::release_later from now on wait `seconds`
  // before they are freed, or until this is called with 0; how many are
  // still to be freed; waiting (without the lock) until none is.
  t.def("hold_releases", [](double seconds) { util::hold_releases_for_testing(seconds); },
        nb::arg("seconds"));
  t.def("releases_pending", [] { return util::releases_pending_for_testing(); });
  t.def("wait_for_releases", [] { util::wait_for_releases(); },
        nb::call_guard<nb::gil_scoped_release>());
  // Threads the library starts and prepares wait until `seconds` from now
  // before they run, as on a machine where a new thread waits for a core; 0
  // disarms.
  t.def("hold_thread_starts", [](double seconds) { util::hold_thread_starts_for_testing(seconds); },
        nb::arg("seconds"));
  t.def("raise_error", [](const std::string& class_name, const std::string& message) {
    raise(class_name.c_str(), message);
  });
  t.def("raise_core_error", [](const std::string& kind, const std::string& payload) {
    if (kind == "RowCount") raise_error(Error::row_count(2, 3));
    if (kind == "ColumnNotFound") raise_error(Error::column_not_found(payload));
    if (kind == "InvalidGeometry") raise_error(Error::geometry(payload));
    raise_error(Error::units(payload));
  });
  t.def("raise_os_error", [](int errnum, const std::string& path, const std::string& path2) {
    raise_os_error(errnum, path, path2);
  }, nb::arg("errnum"), nb::arg("path") = "", nb::arg("path2") = "");
  // Points util::available_memory() at a tree laid out by a test; returns
  // the root before.
  t.def("set_memory_root", [](const std::string& root) {
    return util::set_memory_root(root).string();
  });
  // Under an address-space limit: the threads that threw std::bad_alloc on
  // running out of memory (throw_with_no_memory_left) and caught it, -1 when
  // the thread was refused. On a thread started with 16 MiB left (room for
  // its stack, not for a malloc arena), or on every thread of the pool.
  t.def("throw_short_of_memory", [](bool on_pool) -> int {
    nb::gil_scoped_release release;
    if (!on_pool) {
      std::atomic<bool> caught{false};
      const AddressSpaceFill fill(std::size_t{16} << 20);
      try {
        util::start_thread([&caught] { caught = throw_with_no_memory_left(); }).join();
      } catch (const std::system_error&) {
        return -1;
      }
      return caught ? 1 : 0;
    }
    const std::size_t threads = parallel::thread_count();
    std::atomic<std::size_t> arrived{0}, caught{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    parallel::for_range(threads, 1, [&](std::size_t, std::size_t) {
      // Every thread of the pool takes a piece, as far as it comes in time.
      arrived.fetch_add(1);
      while (arrived.load() < threads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      if (throw_with_no_memory_left()) caught.fetch_add(1);
    });
    return static_cast<int>(caught.load());
  }, nb::arg("on_pool"));
  t.def("rotation_matrix", [](double az, double dip, double rake) {
    const Eigen::Matrix3d r = core::rotation_matrix(az, dip, rake);
    auto* out = new double[9];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) out[3 * i + j] = r(i, j);
    nb::capsule owner(out, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    return nb::ndarray<nb::numpy, double, nb::shape<3, 3>>(out, {3, 3}, owner);
  });
  t.def("angles_from_axes", [](std::array<double, 3> major, std::array<double, 3> semi) {
    const auto r = core::angles_from_axes({major[0], major[1], major[2]}, {semi[0], semi[1], semi[2]});
    return std::make_tuple(r.azimuth, r.dip, r.rake);
  });
  // Components of many world offsets along the axes of one rotation.
  t.def("rotate", [](nb::ndarray<const double, nb::shape<-1, 3>, nb::c_contig> offsets, double az,
                     double dip, double rake) {
    const std::size_t n = offsets.shape(0);
    auto* out = new double[3 * n];
    const double* in = offsets.data();
    {
      nb::gil_scoped_release release;
      const Eigen::Matrix3d r = core::rotation_matrix(az, dip, rake);
      parallel::for_range(n, 1 << 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          const Eigen::Vector3d d(in[3 * i], in[3 * i + 1], in[3 * i + 2]);
          Eigen::Map<Eigen::Vector3d>(out + 3 * i) = r * d;
        }
      });
    }
    nb::capsule owner(out, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    return nb::ndarray<nb::numpy, double, nb::shape<-1, 3>>(out, {n, 3}, owner);
  }, nb::arg("offsets"), nb::arg("azimuth"), nb::arg("dip"), nb::arg("rake"));
}

}  // namespace gralven::py
