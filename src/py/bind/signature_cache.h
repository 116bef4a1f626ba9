// Signature texts for nb::sig, which keeps the text it is given by pointer:
// each text stays alive, at a fixed address, until the process ends.
#pragma once

#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>

#include "py/bind/args.h"

namespace gralven::py {

// The text of `s`, led by "@staticmethod\n" for a static method. Every call
// keeps a new text, so a signature built on the stack during registration is
// safe to pass.
inline const std::string& kept_text(const Signature& s, bool is_static = false) {
  static std::deque<std::string> texts;
  return texts.emplace_back((is_static ? "@staticmethod\n" : "") + s.text());
}

// kept_text as the C string nb::sig takes.
inline const char* sig_text(const Signature& s, bool is_static = false) {
  return kept_text(s, is_static).c_str();
}

// "def name(self, /) -> returns", kept like the texts above: the nb::sig of a
// property getter, which gives the property's type in the stubs.
inline const char* property_sig(const std::string& name, const std::string& returns) {
  static std::deque<std::string> texts;
  return texts.emplace_back("def " + name + "(self, /) -> " + returns).c_str();
}

// A docstring joined from shared pieces, kept like the texts above: the
// simulators describe the parameters they share in the same words.
inline const char* kept_doc(std::initializer_list<std::string_view> parts) {
  static std::deque<std::string> texts;
  std::string& text = texts.emplace_back();
  for (std::string_view part : parts) text += part;
  return text.c_str();
}

}  // namespace gralven::py
