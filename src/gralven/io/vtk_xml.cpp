// The VTK XML document as scanned text, and the decoding of its DataArrays:
// ASCII numbers, inline base64 and appended blocks, raw or zlib-compressed.
#include <utf8proc.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "gralven/io/mesh_internal.h"
#include "gralven/io/text_file.h"
#include "gralven/io/vtk_internal.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::io::vtk {

Error bad(std::string message) { return Error::vtk(std::move(message)); }

Error interrupted() { return bad("interrupted"); }

namespace {

using mesh_detail::space_at;

// The code point at s[i] and its byte length (the text is valid UTF-8).
std::pair<char32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

// The length of the non-ASCII attribute-name character at s[i], or 0.
std::size_t wide_name_char_at(std::string_view s, std::size_t i) {
  const auto [cp, n] = code_point(s, i);
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_PC: return n;
    default: return 0;
  }
}

// Attribute-name characters: Unicode word characters (letters, letter
// numbers, marks, decimal digits, connector punctuation), colon, dot and hyphen. Returns the
// byte length of the character at s[i], or 0. Inline for ASCII: the scan
// reads the name of every tag it passes.
inline std::size_t name_char_at(std::string_view s, std::size_t i) {
  static constexpr auto kAscii = [] {
    std::array<bool, 128> t{};
    for (int c = 0; c < 128; ++c)
      t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
             c == ':' || c == '.' || c == '-';
    return t;
  }();
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return kAscii[c] ? 1 : 0;
  return wide_name_char_at(s, i);
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const std::size_t w = space_at(s, i);
    if (w == 0) break;
    i += w;
  }
  return i;
}

std::string_view trim(std::string_view s) {
  const std::size_t start = skip_space(s, 0);
  s.remove_prefix(start);
  // Trailing white space: scan forward, remembering where the last run began.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t w = space_at(s, i);
    if (w) {
      i += w;
    } else {
      i += std::max<std::size_t>(code_point(s, i).second, 1);
      end = i;
    }
  }
  return s.substr(0, end);
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Unsigned W-byte integer in the file's byte order.
std::uint64_t read_uint(const unsigned char* p, unsigned w, bool big_endian) {
  std::uint64_t v = 0;
  for (unsigned k = 0; k < w; ++k) {
    const unsigned shift = big_endian ? 8 * (w - 1 - k) : 8 * k;
    v |= static_cast<std::uint64_t>(p[k]) << shift;
  }
  return v;
}

Error truncated() { return bad("data block is truncated"); }

// Inflates one zlib stream onto the end of `out`: at most `cap` bytes, the
// block's declared size, and at most `room` bytes, what the document's counts
// leave for the array. Output past `room` is not produced: `full` is set and
// the rest of the stream is left unread.
IoResult<void> inflate_block(std::string_view in, std::uint64_t cap, std::uint64_t room,
                             std::string& out, bool& full) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::unexpected(bad("zlib: out of memory"));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  const unsigned char* next = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t left = in.size();
  std::uint64_t produced = 0;
  const std::uint64_t limit = std::min(cap, room);
  util::InterruptPoll poll(64);
  for (;;) {
    if (poll()) return std::unexpected(interrupted());
    const std::uint64_t space = limit - produced;
    unsigned char probe = 0;
    std::size_t chunk = 0;
    if (space == 0) {
      // At the limit: one more byte of output means the block is larger than
      // declared, or the array larger than the document says.
      z.next_out = &probe;
      z.avail_out = 1;
    } else {
      chunk = static_cast<std::size_t>(std::min<std::uint64_t>(
          space, std::max<std::uint64_t>(std::uint64_t{1} << 16, 4 * std::uint64_t{left})));
      chunk = std::min<std::size_t>(chunk, std::numeric_limits<uInt>::max());
      const std::size_t base = out.size();
      out.resize(base + chunk);
      z.next_out = reinterpret_cast<unsigned char*>(out.data() + base);
      z.avail_out = static_cast<uInt>(chunk);
    }
    const uInt feed = static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
    z.next_in = const_cast<unsigned char*>(next);
    z.avail_in = feed;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t used = feed - z.avail_in;
    next += used;
    left -= used;
    std::size_t wrote = 0;
    if (space == 0) {
      if (z.avail_out == 0) {
        if (cap <= room) return std::unexpected(bad("data block inflates past its declared size"));
        full = true;
        return {};
      }
    } else {
      wrote = chunk - z.avail_out;
      // Drops the unused tail (a truncation: nothing is filled).
      out.erase(out.size() - z.avail_out);
      produced += wrote;
    }
    // No progress with room on both sides: the stream cannot go on.
    if (rc == Z_BUF_ERROR && used == 0 && wrote == 0)
      return std::unexpected(bad("zlib: unexpected end of stream"));
    if (rc == Z_STREAM_END) return {};
    if (rc == Z_NEED_DICT) return std::unexpected(bad("zlib: stream needs a preset dictionary"));
    if (rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR) {
      return std::unexpected(bad(std::string("zlib: ") + (z.msg ? z.msg : "invalid stream")));
    }
    if (left == 0 && (space == 0 || z.avail_out != 0 || rc == Z_BUF_ERROR))
      return std::unexpected(bad("zlib: unexpected end of stream"));
  }
}

template <class T>
T load_le(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, p, sizeof(T));
    std::reverse(b, b + sizeof(T));
    std::memcpy(&v, b, sizeof(T));
  }
  return v;
}

// Values [lo, hi) of type T from little- or big-endian bytes into
// out[0, hi - lo), as O.
template <class T, class O>
void convert_range(const unsigned char* p, bool big_endian, O* out, std::size_t lo, std::size_t hi) {
  if (!big_endian && std::endian::native == std::endian::little) {
    if constexpr (std::is_same_v<T, O>) {
      std::memcpy(out, p + lo * sizeof(T), (hi - lo) * sizeof(T));
    } else {
      for (std::size_t i = lo; i < hi; ++i) {
        T v;
        std::memcpy(&v, p + i * sizeof(T), sizeof(T));
        out[i - lo] = static_cast<O>(v);
      }
    }
    return;
  }
  for (std::size_t i = lo; i < hi; ++i) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, p + i * sizeof(T), sizeof(T));
    if (big_endian) std::reverse(b, b + sizeof(T));
    out[i - lo] = static_cast<O>(load_le<T>(b));
  }
}

// The first n values of the bytes as `type` into `out`, in parallel pieces.
IoResult<void> convert_into(std::string_view type, std::string_view bytes, bool big_endian, double* out,
                            std::size_t n) {
  parallel::for_range(n, 1 << 16, [&](std::size_t lo, std::size_t hi) {
    if (util::interrupt_requested()) return;
    decode(type, bytes, big_endian, out + lo, lo, hi);
  });
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  return {};
}

IoResult<std::vector<double>> convert(std::string_view type, std::string_view bytes,
                                      bool big_endian) {
  const std::size_t n = bytes.size() / *width(type);
  std::vector<double> out(n);
  GRALVEN_TRY(convert_into(type, bytes, big_endian, out.data(), n));
  return out;
}

IoResult<std::vector<double>> parse_ascii(std::string_view data, std::size_t at_most, bool* more) {
  std::vector<double> out;
  util::InterruptPoll poll(1 << 16);
  std::size_t i = 0;
  const std::size_t n = data.size();
  while (i < n) {
    while (i < n && ascii_space(data[i])) ++i;
    if (i >= n) break;
    const std::size_t start = i;
    while (i < n && !ascii_space(data[i])) ++i;
    const std::string_view piece = data.substr(start, i - start);
    double v = 0;
    if (!mesh_detail::parse_f64(piece, v))
      return std::unexpected(bad("`" + std::string(piece) + "` is not a number"));
    if (out.size() == at_most) {
      if (more) *more = true;
      break;
    }
    out.push_back(v);
    if (poll()) return std::unexpected(interrupted());
  }
  return out;
}

// A message about the file that `shown` names, when it is known.
std::string in_file(std::string_view shown, std::string message) {
  if (shown.empty()) return message;
  return std::string(shown) + ": " + std::move(message);
}

Error malformed_tag(std::string_view name, std::string_view shown) {
  return bad(in_file(shown, "malformed <" + std::string(name) + "> start tag"));
}

// The position just past the end of the comment whose "<!--" stands at
// `open`.
IoResult<std::size_t> past_comment(std::string_view text, std::size_t open, std::string_view shown) {
  const std::size_t close = text.find("-->", open + 4);
  if (close == std::string_view::npos) return std::unexpected(bad(in_file(shown, "unterminated comment")));
  return close + 3;
}

// The quoted value of an attribute whose name ends at `end` (white space,
// "=", white space, then a value in double or single quotes): the positions
// of its opening and closing quotes, or none when no closed value stands
// there. The value may hold "<" and ">": writers put names such as "Cu_<DL"
// there as they stand.
struct Quoted {
  std::size_t open, close;
};
std::optional<Quoted> quoted_value(std::string_view text, std::size_t end) {
  std::size_t q = skip_space(text, end);
  if (q >= text.size() || text[q] != '=') return std::nullopt;
  q = skip_space(text, q + 1);
  if (q >= text.size() || (text[q] != '"' && text[q] != '\'')) return std::nullopt;
  const std::size_t close = text.find(text[q], q + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return Quoted{q, close};
}

// The end of the run of name characters at text[from].
std::size_t name_end(std::string_view text, std::size_t from) {
  std::size_t end = from;
  for (std::size_t w; end < text.size() && (w = name_char_at(text, end)) != 0;) end += w;
  return end;
}

// The last code point before text[i] at or after `floor` that is no white
// space, or npos.
std::size_t last_non_space(std::string_view text, std::size_t i, std::size_t floor) {
  while (i > floor) {
    std::size_t j = i - 1;
    const auto c = static_cast<unsigned char>(text[j]);
    if (c < 0x80) {
      if (c != ' ' && (c < 0x09 || c > 0x0D)) return j;
    } else {
      while (j > floor && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) --j;
      if (space_at(text, j) == 0) return j;
    }
    i = j;
  }
  return std::string_view::npos;
}

// Whether the quote at text[q] opens a value as `attributes` reads it (a
// name, white space, "=", white space, the quote), the tag's attributes
// beginning at `from` and no value of them open before q.
bool opens_value(std::string_view text, std::size_t from, std::size_t q) {
  // As writers put it: name="
  if (q >= from + 2 && text[q - 1] == '=' && static_cast<unsigned char>(text[q - 2]) < 0x80 &&
      name_char_at(text, q - 2) != 0)
    return true;
  const std::size_t eq = last_non_space(text, q, from);
  if (eq == std::string_view::npos || text[eq] != '=') return false;
  const std::size_t name = last_non_space(text, eq, from);
  return name != std::string_view::npos && name_char_at(text, name) != 0;
}

// Where the start tag whose attributes begin at `from` stops: at the first
// ">" outside its quoted values, or at a "<" outside them, which cuts the
// tag short; npos when neither comes. Values are the ones `attributes`
// reads, so that the tag's text holds exactly its pairs. Only the bytes
// "<", ">" and quotes are looked at, and the text before a quote: the scan
// passes every tag of the document several times.
std::size_t tag_stop(std::string_view text, std::size_t from) {
  static constexpr auto kStops = [] {
    std::array<bool, 256> t{};
    for (const unsigned char c : {'<', '>', '"', '\''}) t[c] = true;
    return t;
  }();
  for (std::size_t pos = from; pos < text.size(); ++pos) {
    if (!kStops[static_cast<unsigned char>(text[pos])]) continue;
    const char c = text[pos];
    if (c == '<' || c == '>') return pos;
    // A quote: the value it opens, when it opens one that closes, is passed.
    if (opens_value(text, from, pos)) {
      const std::size_t close = text.find(c, pos + 1);
      if (close != std::string_view::npos) pos = close;
    }
  }
  return std::string_view::npos;
}

// The ">" ending the start tag of `name` whose attributes begin at `from`,
// or npos when there is none; a "<" outside quoted values before it is a
// tag cut short by another.
IoResult<std::size_t> tag_end(std::string_view text, std::size_t from, std::string_view name,
                              std::string_view shown) {
  const std::size_t stop = tag_stop(text, from);
  if (stop != std::string_view::npos && text[stop] == '<')
    return std::unexpected(malformed_tag(name, shown));
  return stop;
}

// A start or end tag as the scan meets it.
struct Tag {
  std::size_t at;         // its "<"
  std::string_view name;  // the name after "<" or "</"
  bool end;               // an end tag
  std::size_t after;      // just past the name
};

// The next tag at or after `pos`, or none. Comments are skipped, as XML
// does; other markup ("<?xml ...?>", a stray "<") is text.
IoResult<std::optional<Tag>> next_tag(std::string_view text, std::size_t pos, std::string_view shown) {
  for (;;) {
    const std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) return std::optional<Tag>{};
    if (text.substr(lt, 4) == "<!--") {
      GRALVEN_ASSIGN_OR_RETURN(pos, past_comment(text, lt, shown));
      continue;
    }
    const bool end = lt + 1 < text.size() && text[lt + 1] == '/';
    const std::size_t from = lt + 1 + (end ? 1 : 0);
    const std::size_t after = name_end(text, from);
    if (after == from) {
      pos = lt + 1;
      continue;
    }
    return std::optional<Tag>{Tag{lt, text.substr(from, after - from), end, after}};
  }
}

// Where the scan goes on after a start tag it does not look into: past its
// ">", or at the "<" that cuts it short; npos when the rest of the text is
// the tag. Its quoted values are never searched for tags.
std::size_t past_tag(std::string_view text, const Tag& tag) {
  const std::size_t stop = tag_stop(text, tag.after);
  if (stop == std::string_view::npos || text[stop] == '<') return stop;
  return stop + 1;
}

// The first start tag of `name` at or after `pos`, or none; with `prefix`,
// of a name that begins with it.
IoResult<std::optional<Tag>> find_start(std::string_view text, std::string_view name, std::size_t pos,
                                        std::string_view shown, bool prefix = false) {
  for (;;) {
    GRALVEN_ASSIGN_OR_RETURN(const std::optional<Tag> tag, next_tag(text, pos, shown));
    if (!tag || (!tag->end && (prefix ? tag->name.starts_with(name) : tag->name == name))) return tag;
    pos = tag->end ? tag->after : past_tag(text, *tag);
    if (pos == std::string_view::npos) return std::optional<Tag>{};
  }
}

// The "<" of the end tag closing the element of `name` whose content begins
// at `pos`, or npos when there is none. A start tag of the same name before
// it is refused: its end tag would close the outer element, leaving the
// rest of that one's content outside it.
IoResult<std::size_t> find_end(std::string_view text, std::string_view name, std::size_t pos,
                               std::string_view shown) {
  for (;;) {
    GRALVEN_ASSIGN_OR_RETURN(const std::optional<Tag> tag, next_tag(text, pos, shown));
    if (!tag) return std::string_view::npos;
    if (tag->end) {
      if (tag->name == name && tag->after < text.size() && text[tag->after] == '>') return tag->at;
      pos = tag->after;
      continue;
    }
    if (tag->name == name)
      return std::unexpected(bad(in_file(shown, "<" + std::string(name) + "> inside another <" +
                                                    std::string(name) + ">")));
    pos = past_tag(text, *tag);
    if (pos == std::string_view::npos) return pos;
  }
}

}  // namespace

// --- Elements --------------------------------------------------------------------------

std::string unescape(std::string_view text) {
  std::string s(text);
  if (s.find('&') == std::string::npos) return s;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kEntities{{
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}};
  for (const auto& [from, to] : kEntities) {
    std::string next;
    next.reserve(s.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
      next.append(s, pos, hit - pos);
      next.append(to);
    }
    next.append(s, pos, std::string::npos);
    s = std::move(next);
  }
  return s;
}

std::vector<std::pair<std::string, std::string>> attributes(std::string_view tag) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t pos = 0; pos < tag.size();) {
    if (name_char_at(tag, pos) == 0) {
      pos += std::max<std::size_t>(code_point(tag, pos).second, 1);
      continue;
    }
    // A match starting inside a run of name characters would meet the same
    // text after the run, so the whole run is one candidate.
    const std::size_t end = name_end(tag, pos);
    if (const auto value = quoted_value(tag, end)) {
      out.emplace_back(std::string(tag.substr(pos, end - pos)),
                       unescape(tag.substr(value->open + 1, value->close - value->open - 1)));
      pos = value->close + 1;
    } else {
      pos = end;
    }
  }
  return out;
}

IoResult<std::vector<Element>> elements(std::string_view text, std::string_view name,
                                        std::string_view shown) {
  std::vector<Element> out;
  for (std::size_t cursor = 0;;) {
    GRALVEN_ASSIGN_OR_RETURN(const std::optional<Tag> tag, find_start(text, name, cursor, shown));
    // A start tag's name at the very end of the text is none.
    if (!tag || tag->after >= text.size()) return out;
    cursor = tag->after;
    const char c = text[cursor];
    if (c != '/' && c != '>' && space_at(text, cursor) == 0)
      return std::unexpected(malformed_tag(name, shown));
    GRALVEN_ASSIGN_OR_RETURN(const std::size_t gt, tag_end(text, cursor, name, shown));
    if (gt == std::string_view::npos)
      return std::unexpected(bad("unterminated <" + std::string(name) + ">"));
    Element e;
    e.shown = shown;
    e.attributes = attributes(text.substr(cursor, gt - cursor));
    if (text[gt - 1] == '/') {
      cursor = gt + 1;
    } else {
      GRALVEN_ASSIGN_OR_RETURN(const std::size_t close, find_end(text, name, gt + 1, shown));
      if (close == std::string_view::npos)
        return std::unexpected(bad("no </" + std::string(name) + ">"));
      e.content = text.substr(gt + 1, close - gt - 1);
      cursor = close + name.size() + 3;
    }
    out.push_back(std::move(e));
  }
}

IoResult<std::vector<Element>> Element::all(std::string_view name) const {
  return elements(content, name, shown);
}

IoResult<std::optional<Element>> Element::first(std::string_view name) const {
  GRALVEN_ASSIGN_OR_RETURN(auto list, all(name));
  if (list.empty()) return std::optional<Element>{};
  return std::optional<Element>{std::move(list.front())};
}

std::optional<std::string_view> Element::attr(std::string_view name) const {
  for (const auto& [key, value] : attributes)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

IoResult<std::size_t> Element::count(std::string_view name) const {
  const std::string_view text = trim(attr(name).value_or("0"));
  std::uint64_t v = 0;
  if (!mesh_detail::parse_u64(text, v) || v > std::numeric_limits<std::size_t>::max())
    return std::unexpected(bad("`" + std::string(name) + "` must be a count"));
  return static_cast<std::size_t>(v);
}

// --- The file ----------------------------------------------------------------------------

IoResult<Element> File::root() const {
  // The first start tag whose name begins with VTKFile, past comments before it.
  static constexpr std::string_view kName = "VTKFile";
  GRALVEN_ASSIGN_OR_RETURN(const std::optional<Tag> tag, find_start(text, kName, 0, shown, true));
  if (!tag) return std::unexpected(bad("no VTKFile element"));
  const std::size_t from = tag->at + 1 + kName.size();
  GRALVEN_ASSIGN_OR_RETURN(const std::size_t gt, tag_end(text, from, kName, shown));
  if (gt == std::string_view::npos) return std::unexpected(bad("no VTKFile element"));
  Element e;
  e.shown = shown;
  e.attributes = attributes(text.substr(from, gt - from));
  e.content = text.substr(gt + 1);
  return e;
}

IoResult<File> File::parse(std::string_view bytes, std::string_view shown) {
  File f;
  f.shown = shown;
  f.inflate_budget = std::max<std::uint64_t>(std::uint64_t{1} << 30, 64 * std::uint64_t{bytes.size()});
  static constexpr std::string_view kAppended = "<AppendedData";
  const std::size_t at = bytes.find(kAppended);
  f.text = bytes.substr(0, at);
  if (invalid_utf8(f.text) != std::string_view::npos) return std::unexpected(bad("XML is not UTF-8"));
  GRALVEN_ASSIGN_OR_RETURN(Element root, f.root());
  if (root.attr("byte_order") == std::optional<std::string_view>("BigEndian")) f.big_endian = true;
  if (const auto h = root.attr("header_type")) {
    if (*h == "UInt64") {
      f.header_width = 8;
    } else if (*h != "UInt32") {
      return std::unexpected(bad("header_type " + std::string(*h) + " is not supported"));
    }
  }
  if (const auto c = root.attr("compressor"); c && !c->empty()) {
    if (*c != "vtkZLibDataCompressor")
      return std::unexpected(bad("compressor " + std::string(*c) + " is not supported"));
    f.compressed = true;
  }
  if (at == std::string_view::npos) return f;

  // This start tag borders raw bytes: it ends at its first ">" (its
  // encoding holds none), lest a damaged quote carry the scan into the data.
  const std::size_t gt = bytes.find('>', at + kAppended.size());
  if (gt == std::string_view::npos) return std::unexpected(bad("unterminated <AppendedData>"));
  const std::string_view tag = bytes.substr(at, gt - at);
  if (tag.find('<', 1) != std::string_view::npos)
    return std::unexpected(malformed_tag("AppendedData", shown));
  if (invalid_utf8(tag) != std::string_view::npos) return std::unexpected(bad("XML is not UTF-8"));
  f.appended_base64 = tag.find("base64") != std::string_view::npos;
  // The data starts after the first "_" outside comments; what else stands
  // before it is skipped.
  std::size_t mark = gt + 1;
  for (;;) {
    mark = bytes.find_first_of("_<", mark);
    if (mark == std::string_view::npos) return std::unexpected(bad("no `_` in AppendedData"));
    if (bytes[mark] == '_') break;
    if (bytes.substr(mark, 4) == "<!--") {
      GRALVEN_ASSIGN_OR_RETURN(mark, past_comment(bytes, mark, shown));
    } else {
      ++mark;
    }
  }
  f.appended = bytes.substr(mark + 1);
  const std::size_t end = f.appended.rfind("</AppendedData>");
  f.offsets.push_back(end == std::string_view::npos ? f.appended.size() : end);
  GRALVEN_ASSIGN_OR_RETURN(auto arrays, elements(f.text, "DataArray", shown));
  for (const Element& a : arrays) {
    if (a.attr("format") != std::optional<std::string_view>("appended")) continue;
    GRALVEN_ASSIGN_OR_RETURN(std::size_t offset, a.count("offset"));
    f.offsets.push_back(offset);
  }
  std::sort(f.offsets.begin(), f.offsets.end());
  return f;
}

// --- Data arrays -----------------------------------------------------------------------

std::optional<std::size_t> width(std::string_view type) {
  if (type == "Int8" || type == "UInt8") return 1;
  if (type == "Int16" || type == "UInt16") return 2;
  if (type == "Int32" || type == "UInt32" || type == "Float32") return 4;
  if (type == "Int64" || type == "UInt64" || type == "Float64") return 8;
  return std::nullopt;
}

IoResult<std::string> base64(std::string_view text) {
  // 0-63 symbols, 64 padding, 65 skipped white space, 255 invalid.
  static constexpr auto kTable = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(255);
    for (int i = 0; i < 26; ++i) {
      t['A' + i] = static_cast<std::uint8_t>(i);
      t['a' + i] = static_cast<std::uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    t['='] = 64;
    for (unsigned char c : {' ', '\t', '\n', '\f', '\r'}) t[c] = 65;
    return t;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int symbols = 0;
  int pads = 0;
  for (const char ch : text) {
    const std::uint8_t v = kTable[static_cast<unsigned char>(ch)];
    if (v == 65) continue;
    if (v == 255) return std::unexpected(bad("invalid base64"));
    if (v == 64) ++pads;
    bits = (bits << 6) | (v == 64 ? 0u : v);
    if (++symbols == 4) {
      const int keep = pads == 0 ? 3 : pads == 1 ? 2 : 1;
      out.push_back(static_cast<char>(bits >> 16));
      if (keep > 1) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
      if (keep > 2) out.push_back(static_cast<char>(bits & 0xFF));
      bits = 0;
      symbols = 0;
      pads = 0;
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (const std::size_t rest = bytes.size() - i) {
    std::uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

IoResult<std::string> File::unpack(std::string_view block) const {
  std::string storage;
  GRALVEN_ASSIGN_OR_RETURN(const std::string_view data, unpacked(block, storage));
  if (data.data() == storage.data()) return storage;
  return std::string(data);
}

IoResult<std::string_view> File::unpacked(std::string_view block, std::string& storage,
                                          std::uint64_t max_bytes, bool* more) const {
  const unsigned w = header_width;
  const auto* p = reinterpret_cast<const unsigned char*>(block.data());
  const std::size_t size = block.size();
  if (size < w) return std::unexpected(truncated());
  const std::uint64_t first = read_uint(p, w, big_endian);
  if (!compressed) {
    if (first > size - w) return std::unexpected(truncated());
    if (first > max_bytes && more) *more = true;
    return block.substr(w, static_cast<std::size_t>(std::min(first, max_bytes)));
  }
  const std::uint64_t blocks = first;
  std::string& out = storage;
  out.clear();
  if (blocks == 0) return std::string_view(out);
  // The size words and the blocks must fit in the bytes given.
  if (blocks > size / w || 3 + blocks > size / w) return std::unexpected(truncated());
  if (4 * std::uint64_t{w} > size) return std::unexpected(truncated());
  const std::uint64_t full = read_uint(p + w, w, big_endian);
  const std::uint64_t last_size = read_uint(p + 2 * w, w, big_endian);
  const std::uint64_t last = last_size ? last_size : full;
  std::uint64_t pos = (3 + blocks) * w;
  bool stopped = false;
  for (std::uint64_t i = 0; i < blocks && !stopped; ++i) {
    if ((4 + i) * w > size) return std::unexpected(truncated());
    const std::uint64_t c = read_uint(p + (3 + i) * w, w, big_endian);
    if (pos > size || c > size - pos) return std::unexpected(truncated());
    if (i == 0) {
      // What inflation may produce: the declared sizes, but never more than
      // the document's counts leave for the array, checked before inflating.
      const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
      const std::uint64_t declared = full > 0 && blocks - 1 > (max - last) / full ? max : (blocks - 1) * full + last;
      const std::uint64_t expected = std::min(declared, max_bytes == max ? max : max_bytes + 1);
      if (expected > inflate_budget - std::min(inflated, inflate_budget))
        return std::unexpected(bad("compressed arrays inflate to more than " +
                                   std::to_string(inflate_budget) + " bytes"));
      inflated += expected;
      // zlib inflates at most about 1032 bytes from one.
      out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, 1032 * std::uint64_t{size})));
    }
    const std::uint64_t cap = i + 1 < blocks ? full : last;
    const std::uint64_t room = max_bytes - std::min<std::uint64_t>(out.size(), max_bytes);
    GRALVEN_TRY(inflate_block(block.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(c)),
                              cap, room, out, stopped));
    pos += c;
  }
  if (stopped && more) *more = true;
  return std::string_view(out);
}

IoResult<std::string_view> File::data_bytes(const Element& array, std::size_t at_most, bool* more,
                                            std::string& decoded, std::string& storage) const {
  const std::string_view type = array.attr("type").value_or("");
  const std::size_t w = *width(type);
  // Bytes beyond this many give more than `at_most` values.
  const std::uint64_t max_bytes =
      at_most > (std::numeric_limits<std::uint64_t>::max() - w) / w
          ? std::numeric_limits<std::uint64_t>::max()
          : std::uint64_t{at_most} * w + (w - 1);
  std::string_view data = array.content;
  if (const std::size_t lt = data.find('<'); lt != std::string_view::npos) data = data.substr(0, lt);
  const std::string_view format = array.attr("format").value_or("ascii");
  if (format == "binary") {
    GRALVEN_ASSIGN_OR_RETURN(decoded, base64(data));
    return unpacked(decoded, storage, max_bytes, more);
  }
  if (format == "appended") {
    GRALVEN_ASSIGN_OR_RETURN(std::size_t o, array.count("offset"));
    const auto next = std::upper_bound(offsets.begin(), offsets.end(), o);
    if (next == offsets.end() || *next > appended.size())
      return std::unexpected(bad("appended offset outside the data"));
    const std::string_view block = appended.substr(o, *next - o);
    if (appended_base64) {
      GRALVEN_ASSIGN_OR_RETURN(decoded, base64(block));
      return unpacked(decoded, storage, max_bytes, more);
    }
    // Raw blocks are read in place.
    return unpacked(block, storage, max_bytes, more);
  }
  return std::unexpected(bad("format " + std::string(format) + " is not supported"));
}

IoResult<std::vector<double>> File::values(const Element& array, std::size_t at_most,
                                           bool* more) const {
  const std::string_view type = array.attr("type").value_or("");
  if (!width(type)) return std::unexpected(bad("array type " + std::string(type) + " is not supported"));
  const std::string_view format = array.attr("format").value_or("ascii");
  if (format == "ascii") {
    std::string_view data = array.content;
    if (const std::size_t lt = data.find('<'); lt != std::string_view::npos) data = data.substr(0, lt);
    return parse_ascii(data, at_most, more);
  }
  std::string decoded, storage;
  GRALVEN_ASSIGN_OR_RETURN(const std::string_view bytes, data_bytes(array, at_most, more, decoded, storage));
  return convert(type, bytes, big_endian);
}

IoResult<std::size_t> File::values_into(const Element& array, std::size_t capacity, bool* more,
                                        util::FunctionRef<double*(std::size_t)> place) const {
  const std::string_view type = array.attr("type").value_or("");
  if (!width(type)) return std::unexpected(bad("array type " + std::string(type) + " is not supported"));
  const std::string_view format = array.attr("format").value_or("ascii");
  if (format == "ascii") {
    GRALVEN_ASSIGN_OR_RETURN(std::vector<double> v, values(array, capacity, more));
    std::copy(v.begin(), v.end(), place(v.size()));
    return v.size();
  }
  // Binary data goes from the file (or the inflated block) straight into
  // its place, sized by what the data holds.
  std::string decoded, storage;
  GRALVEN_ASSIGN_OR_RETURN(const std::string_view bytes, data_bytes(array, capacity, more, decoded, storage));
  const std::size_t n = std::min(bytes.size() / *width(type), capacity);
  GRALVEN_TRY(convert_into(type, bytes, big_endian, place(n), n));
  return n;
}

void decode(std::string_view type, std::string_view bytes, bool big_endian, double* out,
            std::size_t lo, std::size_t hi) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (type == "Int8") convert_range<std::int8_t>(p, big_endian, out, lo, hi);
  else if (type == "UInt8") convert_range<std::uint8_t>(p, big_endian, out, lo, hi);
  else if (type == "Int16") convert_range<std::int16_t>(p, big_endian, out, lo, hi);
  else if (type == "UInt16") convert_range<std::uint16_t>(p, big_endian, out, lo, hi);
  else if (type == "Int32") convert_range<std::int32_t>(p, big_endian, out, lo, hi);
  else if (type == "UInt32") convert_range<std::uint32_t>(p, big_endian, out, lo, hi);
  else if (type == "Int64") convert_range<std::int64_t>(p, big_endian, out, lo, hi);
  else if (type == "UInt64") convert_range<std::uint64_t>(p, big_endian, out, lo, hi);
  else if (type == "Float32") convert_range<float>(p, big_endian, out, lo, hi);
  else convert_range<double>(p, big_endian, out, lo, hi);
}

void decode_float32(std::string_view bytes, bool big_endian, float* out, std::size_t lo, std::size_t hi) {
  convert_range<float>(reinterpret_cast<const unsigned char*>(bytes.data()), big_endian, out, lo, hi);
}

}  // namespace gralven::io::vtk
