#include "gralven/io/segy.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/io/output_file.h"
#include "gralven/io/raster.h"
#include "gralven/io/text_file.h"
#include "gralven/util/helper_threads.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"

namespace gralven::io::segy {

namespace {

Error bad(std::string message) { return Error::segy(std::move(message)); }

bool supported(unsigned code) { return code >= 1 && code <= 16 && ((0x86B7u >> (code - 1)) & 1u); }

std::size_t sample_bytes(unsigned code) {
  switch (code) {
    case 3: case 11: return 2;
    case 6: return 8;
    case 8: case 16: return 1;
    default: return 4;
  }
}

struct Reader {
  Order order;
  std::uint16_t u16(const std::uint8_t* p) const {
    return order == Order::Big ? static_cast<std::uint16_t>(p[0] << 8 | p[1])
                               : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
  }
  std::uint32_t u32(const std::uint8_t* p) const {
    return order == Order::Big
               ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
               : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
  }
  std::int16_t i16(const std::uint8_t* p) const { return static_cast<std::int16_t>(u16(p)); }
  std::int32_t i32(const std::uint8_t* p) const { return static_cast<std::int32_t>(u32(p)); }
  std::uint64_t u64(const std::uint8_t* p) const {
    const std::uint64_t hi = u32(order == Order::Big ? p : p + 4);
    const std::uint64_t lo = u32(order == Order::Big ? p + 4 : p);
    return hi << 32 | lo;
  }
  float sample(unsigned code, const std::uint8_t* p) const {
    switch (code) {
      case 1: return ibm_to_float(u32(p));
      case 2: return static_cast<float>(i32(p));
      case 3: return static_cast<float>(i16(p));
      case 5: return std::bit_cast<float>(u32(p));
      case 6: {
        const double d = std::bit_cast<double>(u64(p));
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
          return std::signbit(d) ? -std::numeric_limits<float>::infinity()
                                 : std::numeric_limits<float>::infinity();
        return static_cast<float>(d);
      }
      case 8: return static_cast<float>(static_cast<std::int8_t>(p[0]));
      case 10: return static_cast<float>(u32(p));
      case 11: return static_cast<float>(u16(p));
      default: return static_cast<float>(p[0]);
    }
  }
  // Calls f(decode) with the sample decoder of a format, chosen once.
  template <class F>
  void with_decoder(unsigned code, F&& f) const {
    switch (code) {
      case 1: f([this](const std::uint8_t* x) { return ibm_to_float(u32(x)); }); break;
      case 5: f([this](const std::uint8_t* x) { return std::bit_cast<float>(u32(x)); }); break;
      case 3: f([this](const std::uint8_t* x) { return static_cast<float>(i16(x)); }); break;
      case 2: f([this](const std::uint8_t* x) { return static_cast<float>(i32(x)); }); break;
      default: f([this, code](const std::uint8_t* x) { return sample(code, x); }); break;
    }
  }
};

// Scales by a SEG-Y scalar: 0 leaves, positive multiplies, negative divides.
double scaled(double v, std::int16_t k) {
  if (k > 0) return v * k;
  if (k < 0) return v / -static_cast<double>(k);
  return v;
}

// The checks before reading hold every read inside the file's length when
// it was opened: a read that still ends early meets a file cut short since.
IoResult<void> pread_exact(int fd, void* out, std::size_t n, std::uint64_t offset) {
  const std::int64_t got = read_at(fd, static_cast<char*>(out), n, offset);
  if (got < 0) return std::unexpected(Error::os(static_cast<int>(-got)));
  if (static_cast<std::uint64_t>(got) < n)
    return std::unexpected(bad("the file ends early, at byte " + std::to_string(offset + static_cast<std::uint64_t>(got)) +
                               ", short of the length it had when opened"));
  return {};
}

double round_half_away(double x) { return std::round(x); }

// The CDP number stored for coordinate v at the coordinate scale: rounded
// halves away from zero, clamped to 32 bits, NaN giving 0.
std::int32_t cdp(double v, double scale) {
  const double x = v * scale;
  const double r = std::isnan(x) ? 0.0 : round_half_away(x);
  return static_cast<std::int32_t>(std::clamp(r, -2147483648.0, 2147483647.0));
}

// Releases a thread's scratch buffer on leaving a scope when it grew large
// (one huge trace), so that only small buffers outlive the read.
template <class T>
struct Trim {
  std::vector<T>& v;
  explicit Trim(std::vector<T>& buffer) : v(buffer) {}
  ~Trim() {
    if (v.capacity() * sizeof(T) > (std::size_t{1} << 22)) v = {};
  }
  Trim(const Trim&) = delete;
  Trim& operator=(const Trim&) = delete;
};

// The lattice may hold at most this many positions per trace; a cube of no
// more than kSmallCube cells passes whatever its fill, so that tiny sparse
// surveys still read. Either way the cube stays within a small multiple of
// the file's sample bytes.
constexpr std::uint64_t kSparseFactor = 16;
constexpr std::uint64_t kSmallCube = std::uint64_t{1} << 20;

std::string trace_at(std::uint64_t t, std::int32_t inl, std::int32_t xl) {
  return "trace " + std::to_string(t + 1) + " (inline " + std::to_string(inl) + ", crossline " +
         std::to_string(xl) + ")";
}

// The refusal of a lattice the traces barely fill, naming a trace on the far
// side of the widest gap between line numbers: the likeliest corrupt one.
Error sparse_lattice(std::span<const std::int32_t> inl, std::span<const std::int32_t> xl, const Axis& ia,
                     const Axis& ja, std::uint64_t n) {
  struct Gap {
    std::int64_t steps = 0, below = 0, above = 0;  // gap in steps, its ends
  };
  auto widest = [](std::span<const std::int32_t> numbers, std::int64_t step) {
    std::vector<std::int64_t> v(numbers.begin(), numbers.end());
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    Gap g;
    for (std::size_t k = 1; k < v.size(); ++k)
      if ((v[k] - v[k - 1]) / step > g.steps) g = {(v[k] - v[k - 1]) / step, v[k - 1], v[k]};
    return g;
  };
  const Gap gi = widest(inl, ia.step), gj = widest(xl, ja.step);
  const bool on_inline = gi.steps >= gj.steps;
  const Gap& g = on_inline ? gi : gj;
  const std::span<const std::int32_t> numbers = on_inline ? inl : xl;
  std::uint64_t low = 0;
  for (std::int32_t v : numbers) low += v <= g.below;
  // The side of the gap with fewer traces; its first trace in file order.
  const bool beyond = low * 2 >= n;
  std::uint64_t t = 0;
  while (t + 1 < n && (beyond ? numbers[t] <= g.below : numbers[t] >= g.above)) ++t;
  return bad("the line numbers span " + std::to_string(ia.count) + " inlines x " + std::to_string(ja.count) +
             " crosslines for only " + std::to_string(n) + " traces; " + trace_at(t, inl[t], xl[t]) +
             " lies far from the others' lines; check inline_byte and crossline_byte");
}

// The trace farthest from where the fitted survey places it: its number
// and its distance. `point(t)` gives trace t as (i, j, x, y).
template <class P>
std::pair<double, std::size_t> worst_residual(const SurveyFit& f, std::size_t n, P&& point) {
  double worst = 0;
  std::size_t at = 0;
  for (std::size_t t = 0; t < n; ++t) {
    const std::array<double, 4> p = point(t);
    const double r = std::hypot(p[2] - (f.origin[0] + p[0] * f.u[0] + p[1] * f.w[0]),
                                p[3] - (f.origin[1] + p[0] * f.u[1] + p[1] * f.w[1]));
    if (!(r <= worst)) {
      worst = r;
      at = t;
    }
  }
  return {worst, at};
}

// The smaller fitted cell and how far a trace may stray: half a cell plus
// the rounding of the stored coordinates.
double cell_of(const SurveyFit& f) { return std::min(std::hypot(f.u[0], f.u[1]), std::hypot(f.w[0], f.w[1])); }
double tolerance_of(const SurveyFit& f, double unit) { return 0.5 * cell_of(f) + unit; }

// Every trace must sit where the fitted survey places it, to within half a
// cell plus the rounding of its stored coordinates: one wrong CDP coordinate
// would otherwise tilt or stretch the whole grid without a word.
IoResult<void> check_residuals(const SurveyFit& f, std::span<const std::array<double, 4>> pts, double unit,
                               std::span<const std::int32_t> inl, std::span<const std::int32_t> xl) {
  const auto [worst, at] = worst_residual(f, pts.size(), [&](std::size_t t) { return pts[t]; });
  if (!(worst <= tolerance_of(f, unit)))
    return std::unexpected(bad(trace_at(at, inl[at], xl[at]) + " lies " + util::message_number(std::round(worst * 100) / 100) +
                               " from where the survey fitted to all traces places it, more than half a cell (" +
                               util::message_number(std::round(50 * cell_of(f)) / 100) +
                               "); its CDP coordinates are wrong, or x_byte and y_byte are"));
  return {};
}

// --- the card header -------------------------------------------------------------

std::uint8_t ebcdic(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(0xF0 + (c - '0'));
  if (c >= 'A' && c <= 'I') return static_cast<std::uint8_t>(0xC1 + (c - 'A'));
  if (c >= 'J' && c <= 'R') return static_cast<std::uint8_t>(0xD1 + (c - 'J'));
  if (c >= 'S' && c <= 'Z') return static_cast<std::uint8_t>(0xE2 + (c - 'S'));
  switch (c) {
    case '.': return 0x4B; case '<': return 0x4C; case '(': return 0x4D; case '+': return 0x4E;
    case '&': return 0x50; case '*': return 0x5C; case ')': return 0x5D; case ';': return 0x5E;
    case '-': return 0x60; case '/': return 0x61; case ',': return 0x6B; case '%': return 0x6C;
    case '_': return 0x6D; case '>': return 0x6E; case '?': return 0x6F; case ':': return 0x7A;
    case '#': return 0x7B; case '@': return 0x7C; case '\'': return 0x7D; case '=': return 0x7E;
    case '"': return 0x7F;
    default: return 0x40;
  }
}

std::string card_header(const std::array<std::string, 40>& lines) {
  std::string out(3200, static_cast<char>(0x40));
  for (std::size_t k = 0; k < 40; ++k) {
    std::string line = "C" + std::string(k + 1 < 10 ? " " : "") + std::to_string(k + 1) + " " + lines[k];
    // One character per byte of the line; a multi-byte character is one
    // character outside the table.
    std::size_t col = 0;
    for (std::size_t i = 0; i < line.size() && col < 80; ++col) {
      const auto c = static_cast<unsigned char>(line[i]);
      std::size_t len = 1;
      if (c >= 0xF0) len = 4;
      else if (c >= 0xE0) len = 3;
      else if (c >= 0xC0) len = 2;
      out[80 * k + col] = static_cast<char>(len == 1 ? ebcdic(static_cast<char>(c)) : 0x40);
      i += len;
    }
  }
  return out;
}

void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
}

}  // namespace

// --- public helpers ----------------------------------------------------------------

std::optional<Order> byte_order(const std::array<std::uint8_t, 4>& m,
                                const std::array<std::uint8_t, 2>& f) {
  if (m == std::array<std::uint8_t, 4>{1, 2, 3, 4}) return Order::Big;
  if (m == std::array<std::uint8_t, 4>{4, 3, 2, 1}) return Order::Little;
  if (supported(static_cast<unsigned>(f[0] << 8 | f[1]))) return Order::Big;
  if (supported(static_cast<unsigned>(f[1] << 8 | f[0]))) return Order::Little;
  return std::nullopt;
}

float ibm_to_float(std::uint32_t word) {
  const bool negative = word >> 31;
  const int exponent = static_cast<int>((word >> 24) & 0x7F);
  const std::uint32_t fraction = word & 0xFFFFFF;
  const double v = std::ldexp(static_cast<double>(fraction), 4 * (exponent - 64) - 24);
  float f;
  if (v > std::numeric_limits<float>::max()) f = std::numeric_limits<float>::infinity();
  else f = static_cast<float>(v);
  return negative ? -f : f;
}

std::int64_t gcd(std::int64_t a, std::int64_t b) {
  a = a < 0 ? -a : a;
  b = b < 0 ? -b : b;
  while (b != 0) {
    const std::int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

Axis axis(std::span<const std::int32_t> numbers) {
  // The step is the gcd of every number's distance from the least, which is
  // that of the gaps between sorted distinct numbers, without sorting.
  Axis a;
  if (numbers.empty()) return a;
  const auto [lo, hi] = std::minmax_element(numbers.begin(), numbers.end());
  const std::int64_t least = *lo;
  std::int64_t g = 0;
  for (std::int32_t v : numbers) {
    const std::int64_t d = v - least;
    if (g != 1 && d != 0) g = gcd(g, d);
  }
  a.first = least;
  a.step = g == 0 ? 1 : g;
  a.count = (*hi - least) / a.step + 1;
  return a;
}

namespace {

// The least-squares survey without the right-angle test, so that the reader
// can first name a trace that pulls the axes askew. `point(t)` gives trace t
// as (i, j, x, y): the reader passes what it read, the writer what it is
// about to write, and both get the same survey from the same numbers.
template <class P>
IoResult<SurveyFit> solve(std::size_t count, P&& point) {
  const double n = static_cast<double>(count);
  // Means taken as the first point plus the mean offset from it, so that
  // equal coordinates give exactly zero deviations.
  const std::array<double, 4> ref = count == 0 ? std::array<double, 4>{} : point(0);
  double mi = 0, mj = 0, mx = 0, my = 0;
  for (std::size_t t = 0; t < count; ++t) {
    const std::array<double, 4> p = point(t);
    mi += p[0] - ref[0];
    mj += p[1] - ref[1];
    mx += p[2] - ref[2];
    my += p[3] - ref[3];
  }
  mi = ref[0] + mi / n;
  mj = ref[1] + mj / n;
  mx = ref[2] + mx / n;
  my = ref[3] + my / n;
  double sii = 0, sjj = 0, sij = 0;
  std::array<double, 2> ci{0, 0}, cj{0, 0};
  for (std::size_t t = 0; t < count; ++t) {
    const std::array<double, 4> p = point(t);
    const double di = p[0] - mi, dj = p[1] - mj, dx = p[2] - mx, dy = p[3] - my;
    sii += di * di;
    sjj += dj * dj;
    sij += di * dj;
    ci[0] += di * dx;
    ci[1] += di * dy;
    cj[0] += dj * dx;
    cj[1] += dj * dy;
  }
  SurveyFit f;
  if (sii > 0 && sjj > 0) {
    const double det = sii * sjj - sij * sij;
    if (det <= 1e-9 * sii * sjj) return std::unexpected(bad("the traces lie on one diagonal line of the survey"));
    for (int a = 0; a < 2; ++a) {
      f.u[a] = (sjj * ci[a] - sij * cj[a]) / det;
      f.w[a] = (sii * cj[a] - sij * ci[a]) / det;
    }
  } else if (sii > 0) {
    f.u = {ci[0] / sii, ci[1] / sii};
    f.w = {-f.u[1], f.u[0]};
  } else if (sjj > 0) {
    f.w = {cj[0] / sjj, cj[1] / sjj};
    f.u = {f.w[1], -f.w[0]};
  } else {
    f.u = {1, 0};
    f.w = {0, 1};
  }
  const double lu = std::hypot(f.u[0], f.u[1]), lw = std::hypot(f.w[0], f.w[1]);
  if (lu == 0 || lw == 0)
    return std::unexpected(bad("the CDP coordinates do not change from line to line; check x_byte and y_byte"));
  f.origin = {mx - mi * f.u[0] - mj * f.w[0], my - mi * f.u[1] - mj * f.w[1]};
  f.spread_i = sii;
  f.spread_j = sjj;
  return f;
}

IoResult<void> check_square(const SurveyFit& f) {
  const double lu = std::hypot(f.u[0], f.u[1]), lw = std::hypot(f.w[0], f.w[1]);
  if (std::fabs(f.u[0] * f.w[0] + f.u[1] * f.w[1]) > 0.05 * lu * lw)
    return std::unexpected(bad("the inline and crossline axes are not at right angles"));
  return {};
}

// How far the grid turns from the crossline axis toward the inline axis:
// the square grid nearest, in least squares over every trace, to the
// fitted axes, which the rounding of the stored coordinates leaves a little
// off square. Each axis counts by how firmly the traces fix its direction,
// its length squared times the spread of its line index: a long thin
// survey's short axis, a few cells of rounded coordinates, may point off by
// far more than its long axis, and the far end of the grid multiplies that.
// Axes at right angles give exactly 0, a single line among them.
double axes_turn(const SurveyFit& f) {
  const double lw = std::hypot(f.w[0], f.w[1]);
  // u in the frame of w: across (along the inline direction square to w)
  // and along w; the turn halves the angle of the weighted sum of the
  // axes' doubled directions, w's lying at 0.
  const double across = (f.u[0] * f.w[1] - f.u[1] * f.w[0]) / lw;
  const double along = (f.u[0] * f.w[0] + f.u[1] * f.w[1]) / lw;
  return 0.5 * std::atan2(-2 * f.spread_i * across * along,
                          f.spread_i * (across * across - along * along) + f.spread_j * lw * lw);
}

// The grid the reader places on a fitted survey of ni inlines by nj
// crosslines, along x and y only: the inlines run the other way
// (`reversed`) when the axes of the fit turn clockwise.
core::Geometry survey_grid(SurveyFit f, std::uint64_t ni, std::uint64_t nj, bool& reversed) {
  reversed = f.w[0] * f.u[1] > f.w[1] * f.u[0];
  if (reversed) {
    f.origin = {f.origin[0] + static_cast<double>(ni - 1) * f.u[0],
                f.origin[1] + static_cast<double>(ni - 1) * f.u[1]};
    f.u = {-f.u[0], -f.u[1]};
  }
  const double radians = std::atan2(f.w[0], f.w[1]) + axes_turn(f);
  double azimuth = raster::reduce_degrees(radians * 57.29577951308232);
  if (360.0 - azimuth < 1e-9) azimuth = 0.0;
  core::Geometry g;
  g.rotation = {azimuth, 0.0, 0.0};
  g.size = {std::hypot(f.u[0], f.u[1]), std::hypot(f.w[0], f.w[1]), 1.0};
  g.count = {ni, nj, 1};
  g.origin = {f.origin[0] - 0.5 * (f.u[0] + f.w[0]), f.origin[1] - 0.5 * (f.u[1] + f.w[1]), 0.0};
  return g;
}

}  // namespace

IoResult<SurveyFit> fit(std::span<const std::array<double, 4>> pts) {
  GRALVEN_ASSIGN_OR_RETURN(SurveyFit f, solve(pts.size(), [&](std::size_t t) { return pts[t]; }));
  GRALVEN_TRY(check_square(f));
  return f;
}

bool same_survey(const core::Geometry& written, const core::Geometry& read, double tolerance) {
  if (read.count[0] != written.count[0] || read.count[1] != written.count[1]) return false;
  const Eigen::Matrix3d a = written.frame(), b = read.frame();
  // The outer corners in cells from the corner of cell (0, 0); an axis of
  // one cell gives its centre line.
  std::array<double, 2> ends[2];
  for (int v = 0; v < 2; ++v)
    ends[v] = written.count[v] < 2 ? std::array<double, 2>{0.5, 0.5}
                                   : std::array<double, 2>{0.0, static_cast<double>(written.count[v])};
  for (double ci : ends[0])
    for (double cj : ends[1]) {
      double d[2];
      for (int x = 0; x < 2; ++x) {
        const double p = ci * written.size[0] * a(x, 0) + cj * written.size[1] * a(x, 1);
        const double q = ci * read.size[0] * b(x, 0) + cj * read.size[1] * b(x, 1);
        d[x] = (written.origin[x] - read.origin[x]) + (p - q);
      }
      if (!(std::hypot(d[0], d[1]) <= tolerance)) return false;
    }
  return true;
}

std::optional<std::pair<std::int16_t, std::int16_t>> exact_i16(double value) {
  struct Try {
    double factor;
    bool multiply;
    std::int16_t scalar;
  };
  static constexpr Try tries[] = {{1, true, 1},        {10, true, -10},    {100, true, -100},
                                  {1000, true, -1000}, {10000, true, -10000}, {10, false, 10},
                                  {100, false, 100},   {1000, false, 1000}, {10000, false, 10000}};
  for (const Try& t : tries) {
    const double x = t.multiply ? value * t.factor : value / t.factor;
    const double r = round_half_away(x);
    if (std::fabs(r) <= 32767 && std::fabs(x - r) < 1e-6)
      return std::pair{static_cast<std::int16_t>(r), t.scalar};
  }
  return std::nullopt;
}

// --- reading --------------------------------------------------------------------------

IoResult<core::BlockModel> read_segy(const std::filesystem::path& path, const SegyOptions& o) {
  const std::pair<const char*, std::size_t> bytes[] = {{"inline_byte", o.inline_byte},
                                                       {"crossline_byte", o.crossline_byte},
                                                       {"x_byte", o.x_byte},
                                                       {"y_byte", o.y_byte}};
  for (const auto& [name, value] : bytes)
    if (value < 1 || value > 237)
      return std::unexpected(bad(std::string(name) + " is " + std::to_string(value) +
                                 "; a 4-byte number starts at a byte from 1 to 237 of the 240-byte trace header"));
  struct stat st {};
  GRALVEN_ASSIGN_OR_RETURN(const FileDescriptor fd, open_for_reading(path, &st));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length < 3600)
    return std::unexpected(bad("the file has " + std::to_string(length) +
                               " bytes, fewer than the 3600 of the SEG-Y headers"));
  std::array<std::uint8_t, 400> bin{};
  GRALVEN_TRY(pread_exact(fd.get(), bin.data(), 400, 3200));
  auto at = [&](std::size_t file_byte) { return bin.data() + (file_byte - 3201); };
  const auto order = byte_order({at(3297)[0], at(3297)[1], at(3297)[2], at(3297)[3]},
                                {at(3225)[0], at(3225)[1]});
  if (!order)
    return std::unexpected(bad("the sample format code (byte 3225) is invalid in both byte orders; this is "
                               "not a SEG-Y file or its binary header is damaged"));
  const Reader rd{*order};
  const unsigned code = rd.u16(at(3225));
  if (!supported(code))
    return std::unexpected(bad("sample format " + std::to_string(code) +
                               " is not supported; formats 1, 2, 3, 5, 6, 8, 10, 11 and 16 are"));
  const std::uint64_t b = sample_bytes(code);
  const unsigned revision = at(3501)[0];
  const std::uint64_t c16 = rd.u16(at(3221));
  const std::int32_t c32 = rd.i32(at(3269));
  std::uint64_t s;
  if (revision >= 2) s = c32 >= 1 ? static_cast<std::uint64_t>(c32) : c16;
  else s = c16 != 0 ? c16 : (c32 >= 1 ? static_cast<std::uint64_t>(c32) : 0);
  const std::int16_t extended = rd.i16(at(3505));
  if (extended < 0)
    return std::unexpected(bad("a variable number of extended textual headers is not supported"));
  std::uint64_t start = 3600 + 3200 * static_cast<std::uint64_t>(extended);
  if (revision >= 2) {
    const std::uint64_t first = rd.u64(at(3521));
    if (first != 0) start = first;
  }
  const std::uint64_t data = start < length ? length - start : 0;
  const std::uint64_t trace = s * b + 240;
  if (s == 0 || start >= length || data % trace != 0)
    return std::unexpected(bad("the " + std::to_string(data) + " bytes after the headers are not a whole number of traces of " +
                               std::to_string(s) + " samples of " + std::to_string(b) +
                               " bytes; the file is truncated or its binary header is wrong"));
  const std::uint64_t n = data / trace;

  // Trace scan: line numbers and scaled CDP coordinates of every trace.
  std::vector<std::int32_t> inl(n), xl(n);
  std::vector<double> xs(n), ys(n);
  std::array<std::uint8_t, 240> first{};
  GRALVEN_TRY(pread_exact(fd.get(), first.data(), 240, start));
  double unit = 0;  // the coarsest step of the stored coordinates
  {
    // Headers are read on the worker threads: blocks of whole traces when
    // traces are small, else each trace's 240 header bytes alone.
    const bool whole = trace <= 4096;
    const std::uint64_t per_block = whole ? std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / trace) : 256;
    const std::uint64_t blocks = (n + per_block - 1) / per_block;
    std::vector<double> units(blocks, 0.0);
    const int file = fd.get();
    const auto scanned = parallel::try_for_each<Error>(blocks, [&](std::size_t bk) -> IoResult<void> {
      if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
      const std::uint64_t t0 = bk * per_block, t1 = std::min(n, t0 + per_block);
      // Buffers of about a megabyte stay with their thread: fresh ones would
      // cost the kernel a page clearing per block.
      thread_local std::vector<std::uint8_t> block;
      const Trim trim_block(block);
      block.resize(whole ? (t1 - t0) * trace : 240);
      if (whole) GRALVEN_TRY(pread_exact(file, block.data(), block.size(), start + t0 * trace));
      double coarsest = 0;
      for (std::uint64_t t = t0; t < t1; ++t) {
        const std::uint8_t* h = block.data();
        if (whole) h += (t - t0) * trace;
        else GRALVEN_TRY(pread_exact(file, block.data(), 240, start + t * trace));
        inl[t] = rd.i32(h + o.inline_byte - 1);
        xl[t] = rd.i32(h + o.crossline_byte - 1);
        const std::int16_t k = rd.i16(h + 70);
        coarsest = std::max(coarsest, k > 0 ? double(k) : k < 0 ? 1.0 / -double(k) : 1.0);
        xs[t] = scaled(rd.i32(h + o.x_byte - 1), k);
        ys[t] = scaled(rd.i32(h + o.y_byte - 1), k);
      }
      units[bk] = coarsest;
      return {};
    });
    if (!scanned) return std::unexpected(scanned.error());
    for (double u : units) unit = std::max(unit, u);
  }
  std::uint32_t interval = rd.u16(at(3217));
  if (interval == 0) interval = rd.u16(first.data() + 116);
  if (interval == 0) return std::unexpected(bad("the sample interval is 0 in the binary and trace headers"));
  const double dz = interval / 1000.0;
  const double delay = scaled(rd.i16(first.data() + 108), rd.i16(first.data() + 214));

  const Axis ia = axis(inl), ja = axis(xl);
  const auto ni = static_cast<std::uint64_t>(ia.count), nj = static_cast<std::uint64_t>(ja.count);
  const auto too_big = [&] {
    return bad("the line numbers span a " + std::to_string(ni) + " x " + std::to_string(nj) + " x " +
               std::to_string(s) + " cube, which does not fit in memory; check inline_byte and crossline_byte");
  };
  const auto positions = raster::mul(ni, nj);
  const auto cells = positions ? raster::mul(*positions, s) : std::nullopt;
  if (!cells || *cells > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 8))
    return std::unexpected(too_big());
  const auto need = raster::mul(*cells, 4);
  const auto index_bytes = raster::mul(*positions, 8);
  if (!need || !index_bytes || !raster::fits_in_memory(*need + *index_bytes))
    return std::unexpected(too_big());
  // A cube is a lattice the traces largely fill. One corrupt line number
  // stretches the lattice far beyond the traces (a 13 KB file claiming a
  // gigabyte cube); refuse it before anything that size is allocated.
  if (*positions > kSparseFactor * n && *cells > kSmallCube)
    return std::unexpected(sparse_lattice(inl, xl, ia, ja, n));
  constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> grid(*positions, kEmpty);
  std::vector<std::uint64_t> ii(n), jj(n);
  std::vector<std::array<double, 4>> points;
  points.reserve(n);
  for (std::uint64_t t = 0; t < n; ++t) {
    const std::uint64_t i = static_cast<std::uint64_t>((inl[t] - ia.first) / ia.step);
    const std::uint64_t j = static_cast<std::uint64_t>((xl[t] - ja.first) / ja.step);
    std::uint64_t& slot = grid[i + ni * j];
    if (slot != kEmpty)
      return std::unexpected(bad("traces " + std::to_string(slot + 1) + " and " + std::to_string(t + 1) +
                                 " are both at inline " + std::to_string(inl[t]) + ", crossline " +
                                 std::to_string(xl[t]) +
                                 "; only post-stack cubes with one trace per position are read (set "
                                 "inline_byte and crossline_byte if the line numbers are elsewhere)"));
    slot = t;
    ii[t] = i;
    jj[t] = j;
    points.push_back({static_cast<double>(i), static_cast<double>(j), xs[t], ys[t]});
  }
  grid = {};
  GRALVEN_ASSIGN_OR_RETURN(SurveyFit f, solve(points.size(), [&](std::size_t t) { return points[t]; }));
  GRALVEN_TRY(check_residuals(f, points, unit, inl, xl));
  GRALVEN_TRY(check_square(f));
  bool reversed = false;
  core::Geometry g = survey_grid(f, ni, nj, reversed);
  g.size[2] = dz;
  g.count[2] = s;
  g.origin[2] = -0.5 * dz - (delay + static_cast<double>(s - 1) * dz);

  std::optional<float> nd;
  if (o.nodata) nd = static_cast<float>(*o.nodata);
  auto is_null = [&](float v) { return std::isnan(v) || (nd && v == *nd); };
  std::vector<std::uint64_t> group_nulls;
  // Samples: groups of consecutive traces, each read, decoded and placed by
  // one worker straight into the cube (traces own disjoint cells).
  auto alloc = arrow::AllocateResizableBuffer(static_cast<std::int64_t>(*need));
  if (!alloc.ok()) return std::unexpected(too_big());
  std::shared_ptr<arrow::ResizableBuffer> buffer(std::move(*alloc));
  float* cube = reinterpret_cast<float*>(buffer->mutable_data());
  if (n < *positions)  // only a lattice with empty positions has cells no trace fills
    parallel::for_range(*cells, 1 << 16, [&](std::size_t lo, std::size_t hi) {
      std::fill(cube + lo, cube + hi, std::numeric_limits<float>::quiet_NaN());
    });
  {
    // A group spans about 16 inlines of an inline-sorted file, so that each
    // layer receives runs of neighbouring cells rather than single floats
    // a row apart; still a few groups per thread, and at most ~8 MB.
    const std::uint64_t spread = std::max<std::uint64_t>(
        1, n / (4 * static_cast<std::uint64_t>(std::max<std::size_t>(parallel::thread_count(), 1))));
    const std::uint64_t per_group = std::max<std::uint64_t>(
        1, std::min({std::max<std::uint64_t>(256, 16 * nj), spread, (std::uint64_t{1} << 23) / trace}));
    const std::uint64_t groups = (n + per_group - 1) / per_group;
    const int file = fd.get();
    group_nulls.assign(groups, 0);
    const auto placed = parallel::try_for_each<Error>(groups, [&](std::size_t g) -> IoResult<void> {
      if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
      const std::uint64_t t0 = g * per_group, t1 = std::min(n, t0 + per_group);
      const std::uint64_t count = t1 - t0;
      // The group's traces in cell order, placed layer by layer, so that
      // writes into each layer stay close.
      std::vector<std::pair<std::uint64_t, std::uint64_t>> order(count);  // (column, trace in group)
      for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t t = t0 + k;
        order[k] = {(reversed ? ni - 1 - ii[t] : ii[t]) + ni * jj[t], k};
      }
      std::sort(order.begin(), order.end());
      // The traces are fetched a tile at a time, a few hundred kilobytes
      // that stay in cache while they are spread over the layers: each tile
      // is read as the runs of consecutive traces it needs, straight from
      // the file into the tile.
      constexpr std::uint64_t kRun = 16;
      const std::uint64_t per_tile = kRun * std::max<std::uint64_t>(1, (std::uint64_t{1} << 19) / (kRun * trace));
      thread_local std::vector<std::uint8_t> tile;
      thread_local std::vector<std::uint64_t> wanted;
      thread_local std::vector<std::uint64_t> at;  // the tile offset of each trace of the group
      const Trim trim_tile(tile);
      const Trim trim_wanted(wanted);
      const Trim trim_at(at);
      tile.resize(std::min(count, per_tile) * trace);
      at.resize(count);
      std::uint64_t missing = 0;
      for (std::uint64_t r0 = 0; r0 < count; r0 += per_tile) {
        const std::uint64_t r1 = std::min(count, r0 + per_tile);
        wanted.clear();
        for (std::uint64_t r = r0; r < r1; ++r) wanted.push_back(order[r].second);
        std::sort(wanted.begin(), wanted.end());
        std::uint64_t filled = 0;
        for (std::size_t a = 0; a < wanted.size();) {
          std::size_t e = a + 1;
          while (e < wanted.size() && wanted[e] == wanted[e - 1] + 1) ++e;
          const std::uint64_t runs = e - a;
          GRALVEN_TRY(pread_exact(file, tile.data() + filled * trace, runs * trace, start + (t0 + wanted[a]) * trace));
          for (std::size_t q = a; q < e; ++q) at[wanted[q]] = (filled + (q - a)) * trace;
          filled += runs;
          a = e;
        }
        // Sixteen traces at a time, sample by sample: the reads stay within
        // sixteen cache lines and each layer gets sixteen neighbouring cells.
        std::uint64_t tile_missing = 0;
        rd.with_decoder(code, [&](auto decode) {
          const bool has_nd = nd.has_value();
          const float marker = nd.value_or(0.0f);
          const std::uint8_t* from[kRun];
          std::uint64_t to[kRun];
          for (std::uint64_t k0 = r0; k0 < r1; k0 += kRun) {
            const std::uint64_t m = std::min(kRun, r1 - k0);
            for (std::uint64_t k = 0; k < m; ++k) {
              from[k] = tile.data() + at[order[k0 + k].second] + 240;
              to[k] = order[k0 + k].first;
            }
            for (std::uint64_t q = 0; q < s; ++q) {
              float* layer = cube + *positions * (s - 1 - q);
              const std::uint64_t byte = q * b;
              for (std::uint64_t k = 0; k < m; ++k) {
                const float v = decode(from[k] + byte);
                tile_missing += std::isnan(v) || (has_nd && v == marker);
                layer[to[k]] = v;
              }
            }
          }
        });
        missing += tile_missing;
      }
      group_nulls[g] = missing;
      return {};
    });
    if (!placed) return std::unexpected(placed.error());
  }
  // Nulls: the samples counted as they were placed, and every cell of an
  // empty position.
  std::uint64_t nulls = (*positions - n) * s;
  for (std::uint64_t k : group_nulls) nulls += k;
  // Chunks of whole bitmap bytes, so that workers never share a byte.
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  std::shared_ptr<arrow::Buffer> validity;
  if (nulls) {
    auto bits = arrow::AllocateBitmap(static_cast<std::int64_t>(*cells));
    if (!bits.ok()) return std::unexpected(too_big());
    validity = std::move(*bits);
    std::uint8_t* v = validity->mutable_data();
    const std::size_t chunks = static_cast<std::size_t>((*cells + kChunk - 1) / kChunk);
    parallel::for_each(chunks, [&](std::size_t k) {
      const std::size_t lo = k * kChunk, hi = std::min<std::size_t>(*cells, lo + kChunk);
      std::memset(v + lo / 8, 0, (hi - lo + 7) / 8);
      for (std::size_t c = lo; c < hi; ++c) {
        if (is_null(cube[c])) cube[c] = 0.0f;
        else v[c / 8] |= static_cast<std::uint8_t>(1u << (c % 8));
      }
    });
  }
  auto array = arrow::MakeArray(arrow::ArrayData::Make(arrow::float32(), static_cast<std::int64_t>(*cells),
                                                       {validity, buffer}, static_cast<std::int64_t>(nulls)));
  auto batch = arrow::RecordBatch::Make(
      arrow::schema({arrow::field(o.column, arrow::float32(), nulls > 0)}),
      static_cast<std::int64_t>(*cells), {array});
  auto model = core::BlockModel::regular(g, batch);
  if (!model) return std::unexpected(Error(model.error()));
  return std::move(*model);
}

// --- writing --------------------------------------------------------------------------

namespace {

void store_be32(std::uint8_t* p, std::uint32_t v) {
  const std::uint32_t w = std::byteswap(v);
  std::memcpy(p, &w, 4);
}

// The cell values of the written column: float or double values (narrowed
// as a cast to float would) with nulls replaced by the fill value, chosen
// once per file so that the inner loop carries no branch.
template <class T, bool kNulls>
struct Samples {
  const T* values;
  const std::uint8_t* validity;
  std::uint64_t offset;  // of the first value in the validity bitmap
  float fill;
  float operator()(std::uint64_t cell) const {
    const auto v = static_cast<float>(values[cell]);
    if constexpr (kNulls) {
      const std::uint64_t bit = offset + cell;
      return (validity[bit >> 3] >> (bit & 7)) & 1u ? v : fill;
    } else {
      return v;
    }
  }
  void prefetch(std::uint64_t cell) const {
    __builtin_prefetch(values + cell);
    if constexpr (kNulls) __builtin_prefetch(validity + ((offset + cell) >> 3));
  }
};

// Calls f(samples) with the reader of the column's values.
template <class F>
void with_samples(const arrow::Array& column, float fill, F&& f) {
  const std::uint8_t* validity = column.null_bitmap_data();
  const bool nulls = validity && column.null_count() > 0;
  const auto offset = static_cast<std::uint64_t>(column.offset());
  auto run = [&]<class T>(const T* values) {
    if (nulls) f(Samples<T, true>{values, validity, offset, fill});
    else f(Samples<T, false>{values, nullptr, offset, fill});
  };
  if (column.type_id() == arrow::Type::DOUBLE) run(static_cast<const arrow::DoubleArray&>(column).raw_values());
  else run(static_cast<const arrow::FloatArray&>(column).raw_values());
}

// Hands whole blocks of the file to a thread of its own, one at a time, so
// that the next block is prepared while the previous one is being written.
// Without that thread the blocks are written in the caller's thread.
class BlockWriter {
 public:
  explicit BlockWriter(OutputFile& file) : file_(file) {
    try {
      thread_ = util::start_thread([this] { run(); });
    } catch (...) {
    }
  }
  ~BlockWriter() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Starts writing `bytes`, which must stay alive and unchanged until wait()
  // returns; the previous block must have been waited for.
  void start(std::string_view bytes) {
    if (!thread_.joinable()) {
      if (status_) status_ = file_.write(bytes);
      if (status_) start_writeback(file_.fd());
      return;
    }
    {
      std::lock_guard lock(mutex_);
      pending_ = bytes;
      busy_ = true;
    }
    changed_.notify_all();
  }
  // Waits for the block in flight; the first failure of any block so far.
  IoResult<void> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    return status_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return busy_ || stop_; });
      if (stop_) return;
      const std::string_view bytes = pending_;
      lock.unlock();
      IoResult<void> written = file_.write(bytes);
      // Each block goes to disk as soon as it is written, so that the flush
      // before the commit waits for little more than the last one.
      if (written) start_writeback(file_.fd());
      lock.lock();
      if (status_ && !written) status_ = std::move(written);
      busy_ = false;
      changed_.notify_all();
    }
  }

  OutputFile& file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string_view pending_;
  bool busy_ = false, stop_ = false;
  IoResult<void> status_;
  std::thread thread_;
};

}  // namespace

IoResult<void> write_segy(const std::filesystem::path& path, const core::BlockModel& model,
                          const std::string& name, double nodata) {
  if (std::holds_alternative<core::Subblocked>(model.layout()))
    return std::unexpected(bad("sub-blocked models cannot be written; regularize first"));
  const core::Geometry& g = model.geometry();
  if (g.rotation.dip != 0.0 || g.rotation.rake != 0.0)
    return std::unexpected(bad("only an azimuth rotation can be written"));
  // Only the written column is laid out on the full grid.
  const auto& attributes = *model.attributes();
  const auto index = util::field_index(*attributes.schema(), name);
  if (!index) return std::unexpected(bad("the model has no column `" + name + "`"));
  auto own = model.with_attributes(arrow::RecordBatch::Make(
      arrow::schema({attributes.schema()->field(*index)}), attributes.num_rows(), {attributes.column(*index)}));
  if (!own) return std::unexpected(Error(own.error()));
  auto regular = own->to_regular();
  if (!regular) return std::unexpected(Error(regular.error()));
  auto col = regular->attributes()->column(0);
  if (!util::is_numeric(*col->type()) && col->type_id() != arrow::Type::BOOL)
    return std::unexpected(Error::not_numeric(name));
  // Float and double values are read in place; other types are cast first.
  std::shared_ptr<arrow::Array> values = col;
  if (col->type_id() != arrow::Type::FLOAT && col->type_id() != arrow::Type::DOUBLE) {
    auto cast = arrow::compute::Cast(*col, arrow::float32(), arrow::compute::CastOptions::Unsafe(arrow::float32()));
    if (!cast.ok()) return std::unexpected(Error::arrow(cast.status()));
    values = *cast;
  }
  const double dz = g.size[2];
  const double q = std::isnan(dz * 1000) ? 0.0 : round_half_away(dz * 1000);
  if (!(q >= 1 && q <= 65535 && std::fabs(dz * 1000 - q) < 1e-6))
    return std::unexpected(bad("the cell height " + util::message_number(dz) +
                               " is not a whole number of thousandths from 0.001 to 65.535"));
  const std::uint64_t nx = g.count[0], ny = g.count[1], nz = g.count[2];
  if (nz > 65535) return std::unexpected(bad("SEG-Y revision 1 holds at most 65535 samples"));
  if (nx >= (std::uint64_t{1} << 31) || ny >= (std::uint64_t{1} << 31))
    return std::unexpected(bad("too many cells along x or y"));
  const double z_top = (static_cast<double>(nz) - 0.5) * dz + g.origin[2];
  const double d = -z_top;
  const auto delay = exact_i16(d);
  if (!delay)
    return std::unexpected(bad("the top cell center, z = " + util::message_number(z_top) +
                               ", cannot be stored exactly as a delay"));
  // The cell centre of the (x, y) column of a trace; the largest coordinate
  // sets the scale of all of them.
  const auto frame = g.frame();
  const std::uint64_t traces = nx * ny;
  auto centre = [&](std::uint64_t i, std::uint64_t j) {
    return g.point(frame, g.index({i, j, 0}), {0.5, 0.5, 0.5});
  };
  const double m = parallel::fold(
      traces, 0.0,
      [&](std::size_t lo, std::size_t hi) {
        double top = 0;
        for (std::uint64_t t = lo; t < hi; ++t) {
          const core::Point3 c = centre(t / ny, t % ny);
          for (double v : {c[0], c[1]})
            if (!std::isnan(v)) top = std::max(top, std::fabs(v));
        }
        return top;
      },
      [](double a, double b) { return std::max(a, b); }, 4096);
  double scale = 0;
  for (double s : {10000.0, 1000.0, 100.0, 10.0, 1.0})
    if (s * m <= 2147483647.0) {
      scale = s;
      break;
    }
  if (scale == 0) return std::unexpected(bad("the coordinates do not fit in 32-bit CDP fields"));
  const auto scalar = static_cast<std::int16_t>(scale == 1 ? 1 : -scale);
  // The reader places the grid by a survey fitted to the coordinates as
  // stored, each rounded to the coordinate step: cells too small for that
  // step would read back askew, off their traces or not at all. The
  // coordinates about to be written are fitted as the reader fits them, and
  // what the reader would refuse is refused here.
  {
    const double unit = scale == 1 ? 1.0 : 1.0 / scale;
    auto stored = [&](std::size_t t) -> std::array<double, 4> {
      const std::uint64_t i = t / ny, j = t % ny;
      const core::Point3 c = centre(i, j);
      return {static_cast<double>(i), static_cast<double>(j), scaled(cdp(c[0], scale), scalar),
              scaled(cdp(c[1], scale), scalar)};
    };
    // A cell smaller than the step cannot be held at all (a single cell
    // along an axis stores no size there); a larger one must still fit.
    bool readable = (nx < 2 || g.size[0] >= unit) && (ny < 2 || g.size[1] >= unit);
    if (readable) {
      const auto f = solve(traces, stored);
      readable = f && worst_residual(*f, traces, stored).first <= tolerance_of(*f, unit) && check_square(*f);
      // Every cell read back must lie where the model has it, to a
      // fiftieth of its smaller cell: the rounding of the stored
      // coordinates moves what the fit finds by less than two steps, so
      // cells of a hundred steps or more always pass, while cells of a few
      // steps would read back turned, stretched or shifted by a good part
      // of a cell, at the far end of a long grid if not across one cell.
      if (readable) {
        bool reversed = false;
        readable = same_survey(g, survey_grid(*f, nx, ny, reversed), std::min(g.size[0], g.size[1]) / 50.0);
      }
    }
    if (!readable)
      return std::unexpected(bad("the cells, " + util::message_number(g.size[0]) + " by " +
                                 util::message_number(g.size[1]) +
                                 ", are too small for 32-bit CDP fields, which store these coordinates in "
                                 "steps of " + util::message_number(unit)));
  }

  std::array<std::string, 40> lines;
  lines[0] = "GRALVEN BLOCK MODEL AS SEG-Y";
  lines[1] = "COLUMN " + name;
  lines[2] = "CRS " + regular->crs().value_or("UNKNOWN");
  lines[3] = "INLINES 1-" + std::to_string(nx) + " CROSSLINES 1-" + std::to_string(ny) + " SAMPLES " +
             std::to_string(nz);
  lines[4] = "SAMPLE INTERVAL " + util::message_number(dz) + " FIRST SAMPLE " + util::message_number(d) +
             " (MS OR M)";
  lines[5] = "BYTES: INLINE 189 CROSSLINE 193 CDP X 181 CDP Y 185";
  lines[6] = "NULLS WRITTEN AS " + util::message_number(nodata);
  lines[38] = "SEG Y REV1";
  lines[39] = "END TEXTUAL HEADER";
  std::string head = card_header(lines);
  std::array<std::uint8_t, 400> bin{};
  auto at = [&](std::size_t file_byte) { return bin.data() + (file_byte - 3201); };
  put_be16(at(3213), 1);
  put_be16(at(3217), static_cast<std::uint16_t>(q));
  put_be16(at(3221), static_cast<std::uint16_t>(nz));
  put_be16(at(3225), 5);
  put_be16(at(3227), 1);
  put_be16(at(3229), 4);
  put_be16(at(3501), 0x0100);
  put_be16(at(3503), 1);
  head.append(reinterpret_cast<const char*>(bin.data()), 400);

  // The fields every trace header shares.
  std::array<std::uint8_t, 240> common{};
  put_be16(common.data() + 28, 1);
  put_be16(common.data() + 70, static_cast<std::uint16_t>(scalar));
  put_be16(common.data() + 88, 1);
  put_be16(common.data() + 108, static_cast<std::uint16_t>(delay->first));
  put_be16(common.data() + 114, static_cast<std::uint16_t>(nz));
  put_be16(common.data() + 116, static_cast<std::uint16_t>(q));
  put_be16(common.data() + 214, static_cast<std::uint16_t>(delay->second));

  // The file goes in blocks of whole inlines, sixteen or a multiple when
  // they fit, so that a tile of sixteen inlines reads whole runs of
  // neighbouring cells; an inline longer than a block goes in pieces.
  const std::uint64_t trace_bytes = 240 + 4 * nz;
  constexpr std::uint64_t kBlockBytes = std::uint64_t{8} << 20;
  constexpr std::uint64_t kTile = 16;
  const std::uint64_t inline_bytes = ny * trace_bytes;
  std::uint64_t per_block_inlines = 1, per_block_crosslines = ny;
  if (inline_bytes > kBlockBytes) {
    per_block_crosslines = std::max<std::uint64_t>(1, kBlockBytes / trace_bytes);
  } else {
    per_block_inlines = inline_bytes ? std::min(nx, kBlockBytes / inline_bytes) : std::max<std::uint64_t>(nx, 1);
    if (per_block_inlines > kTile) per_block_inlines -= per_block_inlines % kTile;
  }
  const std::uint64_t block_bytes = per_block_inlines * per_block_crosslines * trace_bytes;

  GRALVEN_ASSIGN_OR_RETURN(OutputFile file, OutputFile::create(path));
  GRALVEN_TRY(file.write(head));
  std::array<std::unique_ptr<arrow::Buffer>, 2> buffers;
  for (auto& b : buffers) {
    auto allocated = arrow::AllocateBuffer(static_cast<std::int64_t>(block_bytes));
    if (!allocated.ok()) return std::unexpected(Error::os(ENOMEM));
    b = std::move(*allocated);
  }
  const std::uint64_t layer = nx * ny;
  BlockWriter writer(file);
  std::size_t next = 0;
  IoResult<void> written;
  with_samples(*values, static_cast<float>(nodata), [&](auto sample) {
    for (std::uint64_t i0 = 0; i0 < nx; i0 += per_block_inlines) {
      const std::uint64_t i1 = std::min(nx, i0 + per_block_inlines);
      for (std::uint64_t j0 = 0; j0 < ny; j0 += per_block_crosslines) {
        if (util::interrupt_requested()) {
          written = std::unexpected(bad("interrupted"));
          return;
        }
        const std::uint64_t j1 = std::min(ny, j0 + per_block_crosslines), nj = j1 - j0;
        std::uint8_t* block = buffers[next]->mutable_data();
        // Tiles of up to sixteen inlines by sixteen crosslines: the samples
        // of one layer are read as runs of neighbouring cells along x, and
        // the traces written stay within a few hundred kilobytes.
        const std::uint64_t tiles_i = (i1 - i0 + kTile - 1) / kTile, tiles_j = (nj + kTile - 1) / kTile;
        parallel::for_each(tiles_i * tiles_j, [&](std::size_t tile) {
          const std::uint64_t ia = i0 + (tile / tiles_j) * kTile, ib = std::min(i1, ia + kTile);
          const std::uint64_t ja = j0 + (tile % tiles_j) * kTile, jb = std::min(j1, ja + kTile);
          const std::uint64_t stride = nj * trace_bytes;  // from one inline to the next in the block
          std::uint8_t* first = block + ((ia - i0) * nj + (ja - j0)) * trace_bytes;
          for (std::uint64_t i = ia; i < ib; ++i)
            for (std::uint64_t j = ja; j < jb; ++j) {
              std::uint8_t* h = first + (i - ia) * stride + (j - ja) * trace_bytes;
              std::memcpy(h, common.data(), common.size());
              const auto seq = static_cast<std::uint32_t>(i * ny + j + 1);
              put_be32(h + 0, seq);
              put_be32(h + 4, seq);
              put_be32(h + 20, seq);
              const core::Point3 c = centre(i, j);
              for (int a = 0; a < 2; ++a) put_be32(h + 180 + 4 * a, static_cast<std::uint32_t>(cdp(c[a], scale)));
              put_be32(h + 188, static_cast<std::uint32_t>(i + 1));
              put_be32(h + 192, static_cast<std::uint32_t>(j + 1));
            }
          // Sample k of a trace is the cell k layers below the top one. The
          // runs a few layers further down are fetched ahead: each layer's
          // runs lie a whole layer away from the last one's, too far for the
          // processor to foresee, and without the early fetch the loop ran
          // at half the speed.
          constexpr std::uint64_t kAhead = 6;
          const auto source = sample;  // a local copy: the stores below cannot change it
          const std::uint64_t run = ib - ia;
          for (std::uint64_t k = 0; k < nz; ++k) {
            const std::uint64_t base = layer * (nz - 1 - k) + ia;
            if (k + kAhead < nz)
              for (std::uint64_t j = ja, row = base - kAhead * layer + nx * ja; j < jb; ++j, row += nx) {
                source.prefetch(row);
                source.prefetch(row + run - 1);
              }
            std::uint8_t* out = first + 240 + 4 * k;
            for (std::uint64_t j = ja; j < jb; ++j, out += trace_bytes) {
              const std::uint64_t row = base + nx * j;
              for (std::uint64_t r = 0; r < run; ++r)
                store_be32(out + r * stride, std::bit_cast<std::uint32_t>(source(row + r)));
            }
          }
        });
        written = writer.wait();
        if (!written) return;
        writer.start({reinterpret_cast<const char*>(block), static_cast<std::size_t>(nj * (i1 - i0) * trace_bytes)});
        next ^= 1;
      }
    }
    written = writer.wait();
  });
  if (!written) return std::unexpected(written.error());
  return file.commit();
}

}  // namespace gralven::io::segy
