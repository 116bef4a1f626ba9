// Large buffers freed on a helper thread.
//
// Handing hundreds of megabytes back to the system takes a tenth of a second
// where they sit in 4 KiB pages (a machine with no huge pages to spare), and
// several times that on a busy machine: time that a call answering Ctrl-C,
// or a program dropping a large object, would spend before it could go on.
// A buffer handed over here is freed on a helper thread instead, one thread
// that frees them in the order given (util::run_in_order): any number of
// buffers dropped at once start no more than it. available_memory() first
// waits for the buffers still to be freed, so that what it reports counts
// them as free.
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

namespace gralven::util {

// Buffers smaller than this are freed at once: their pages go back in a few
// milliseconds at most, less than handing them over could save.
inline constexpr std::size_t kReleaseLaterBytes = std::size_t{16} << 20;

// What may wait on the thread to be freed, beyond the buffer it frees first:
// a few tenths of a second of its work where pages go back slowly (4 KiB
// pages on a busy machine). A caller that would queue past it frees its own
// buffer, so that memory dropped faster than one thread frees it does not
// pile up.
inline constexpr std::size_t kReleaseQueueBytes = std::size_t{1} << 30;

// Whether the caller is answering Ctrl-C or an error, which frees nothing
// itself, or may free its own buffer when the thread has enough to do.
enum class Haste : unsigned char { usual, answering };

namespace detail {

// Runs `drop`, which frees the `bytes` it holds, on the release thread; on
// the calling thread when that cannot be had, or when `haste` is usual and
// too much waits there already.
void release_on_helper(std::move_only_function<void()> drop, std::size_t bytes,
                       Haste haste) noexcept;

}  // namespace detail

// Frees the memory of `buffer`, which is left empty: on the release thread
// when it holds kReleaseLaterBytes or more. Plain values only, whose freeing
// touches nothing but their own memory (no Python object, no Arrow release
// callback), so that any thread may do it at any moment.
template <class T>
void release_later(std::vector<T>&& buffer, Haste haste = Haste::usual) noexcept {
  static_assert(std::is_trivially_destructible_v<T>, "only plain memory is freed on a helper");
  std::vector<T> held;
  held.swap(buffer);
  const std::size_t bytes = held.capacity() * sizeof(T);
  if (bytes < kReleaseLaterBytes) return;
  try {
    detail::release_on_helper([held = std::move(held)]() mutable { std::vector<T>().swap(held); },
                              bytes, haste);
  } catch (...) {
    // No memory to hand it over with: freed here, as it unwinds.
  }
}

// Waits until every buffer handed to release_later so far is freed.
void wait_for_releases() noexcept;

// For the tests: the buffers handed to release_later from now on wait
// `seconds` before they are freed (as on a machine where freeing them takes
// that long), or until this is called again with 0, which disarms. How many
// are still to be freed.
void hold_releases_for_testing(double seconds) noexcept;
std::size_t releases_pending_for_testing() noexcept;

}  // namespace gralven::util
