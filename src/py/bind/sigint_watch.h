// Whether Ctrl-C stopped the Python code behind a C stream while it was read.
//
// A C stream hands on its producer's failure as a text only. When the
// producer is Python code on this thread (a generator behind another
// library's stream), Ctrl-C raises KeyboardInterrupt inside it, and the
// stream passes on nothing but its text. The text is never read for a class
// to raise; what the watch counts instead is the signal itself: SIGINTs that
// reach the process while it lives. A read that fails after one came, on
// the main thread (the only one whose Python code a signal stops) and with
// the interpreter's own SIGINT handler in force (the one that raises
// KeyboardInterrupt), was stopped by Ctrl-C.
#pragma once

#include <cstdint>

namespace gralven::py {

class SigintWatch {
 public:
  // Counts SIGINTs from now, by a handler of its own that hands each to the
  // handler it found; nothing is counted where SIGINT is ignored or left to
  // the system, nor where the calling thread is not the main thread.
  SigintWatch();
  ~SigintWatch();
  SigintWatch(const SigintWatch&) = delete;
  SigintWatch& operator=(const SigintWatch&) = delete;

  // Whether a SIGINT came since construction and the interpreter's default
  // handler, which raises KeyboardInterrupt, is the one in force. Call with
  // the interpreter lock held.
  bool interrupted() const;

 private:
  bool counting_ = false;
  std::uint64_t start_ = 0;
};

}  // namespace gralven::py
