// fix_drillholes: the tables that check_drillholes flagged, cleaned by one
// rule per check, with a log of what each rule touched.
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include "py/bind/nb.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/drillholes/database.h"
#include "py/bind/error.h"
#include "gralven/drillholes/checks.h"
#include "gralven/util/arrow.h"
#include "gralven/util/json.h"
#include "gralven/util/text.h"
#include "py/bind/module.h"
#include "py/core/table.h"

namespace gralven::py {

namespace dh = gralven::drillholes;

namespace {

// Unwraps an Arrow result or raises its status message through invalid. That call does not return,
// so the move below it is reached with a value present.
template <class T>
T arrow_check(arrow::Result<T>&& r) {
  if (!r.ok()) invalid(r.status().message());
  return *std::move(r);
}

// The same unwrapping for the engine's own Result, whose error goes to raise_error as it is
// instead of being reduced to its message.
template <class T>
T check(Result<T>&& r) {
  if (!r) raise_error(r.error());
  return *std::move(r);
}

// One rule: the option, the check column it reads and its allowed values,
// in the order the rules are validated and applied.
struct Rule {
  // The option is the Python keyword and the check is the flag table's column, and the two can
  // differ: duplicates reads the column duplicate. The fallback goes through the same test as a
  // given value, so it has to be in the allowed list.
  const char* option;
  const char* check;
  std::vector<std::string_view> allowed;
  const char* fallback;
};

// The order here is the order of validation, of application and of the log's lines. Sentinels come
// before dip_sign for a reason: a flagged dip of -99 that is a listed nodata value is nulled first
// and then skipped by negate_dips, whereas the other order would turn it into 99 and the sentinel
// test would look for the wrong number. The option names have to match the keywords of the
// signature in bind_fix_drillholes.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> r = {
      {"missing", "missing", {"drop", "keep"}, "drop"},
      {"duplicates", "duplicate", {"drop", "keep"}, "drop"},
      {"inverted", "inverted", {"drop", "keep"}, "drop"},
      {"out_of_range", "out_of_range", {"drop", "keep"}, "drop"},
      {"overlaps", "overlap", {"keep_first", "keep"}, "keep_first"},
      {"text_values", "text_values", {"null", "half", "limit", "keep"}, "null"},
      {"sentinels", "sentinel", {"null", "drop", "keep"}, "null"},
      {"deviation", "deviation", {"drop", "keep"}, "drop"},
      {"no_collar", "no_collar", {"drop", "keep"}, "drop"},
      {"past_depth", "past_depth", {"drop", "keep"}, "keep"},
      {"dip_sign", "dip_sign", {"keep", "negate"}, "keep"},
      {"id_mismatch", "id_mismatch", {"rename", "keep"}, "rename"},
  };
  return r;
}

// Covers the three plain string layouts of Arrow. A dictionary-encoded column has a type id of its
// own and does not count, even when its values are text.
bool is_text_type(const arrow::DataType& type) {
  return type.id() == arrow::Type::STRING || type.id() == arrow::Type::LARGE_STRING ||
         type.id() == arrow::Type::STRING_VIEW;
}

// Reads an entry that the chosen rule cannot work without, from the schema metadata of the flag
// table. A schema with no metadata and one that lacks the key end in the same error, which names
// the table.
std::string meta(const arrow::Schema& schema, const std::string& key, const std::string& table) {
  const auto& metadata = schema.metadata();
  if (metadata) {
    const int i = metadata->FindKey(key);
    if (i >= 0) return metadata->value(i);
  }
  invalid("flags of " + util::quoted(table) + " do not list their " + key);
}

// Returns none for an absent key but an empty string for a key stored with an empty value, so
// callers can tell an empty list from no list.
std::optional<std::string> optional_meta(const arrow::Schema& schema, const std::string& key) {
  const auto& metadata = schema.metadata();
  if (!metadata) return std::nullopt;
  const int i = metadata->FindKey(key);
  if (i < 0) return std::nullopt;
  return metadata->value(i);
}

// Turns a parse failure into a raised error, so json_names and json_ids go on with a parsed value.
util::json::Value parse_json(const std::string& text) {
  auto v = util::json::parse(text);
  if (!v) invalid(v.error().message());
  return *std::move(v);
}

// Reads a JSON array of column names. One item that is not a string refuses the whole list, so no
// rule runs on part of it.
std::vector<std::string> json_names(const std::string& text) {
  const util::json::Value v = parse_json(text);
  if (!v.is_array()) invalid(util::json::invalid_type(v, "a sequence of strings").message());
  std::vector<std::string> out;
  for (const auto& item : v.items()) {
    if (!item.is_string()) invalid(util::json::invalid_type(item, "a string").message());
    out.push_back(item.as_string());
  }
  return out;
}

// Reads a JSON object from the id as the table spells it to the collar id that replaces it. Keys
// and items are parallel, so the same index gives both halves of a pair.
std::map<std::string, std::string> json_ids(const std::string& text) {
  const util::json::Value v = parse_json(text);
  if (!v.is_object()) invalid(util::json::invalid_type(v, "a map").message());
  std::map<std::string, std::string> out;
  const auto keys = v.keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const util::json::Value& item = v.items()[i];
    if (!item.is_string()) invalid(util::json::invalid_type(item, "a string").message());
    out.emplace(keys[i], item.as_string());
  }
  return out;
}

// A check column as flags: null, or a value the cast cannot turn into a
// boolean, is not flagged.
std::vector<bool> flags_of(const std::shared_ptr<arrow::Array>& column) {
  const auto cast = check(util::cast_lenient(column, arrow::boolean()));
  const auto& values = static_cast<const arrow::BooleanArray&>(*cast);
  std::vector<bool> out(static_cast<std::size_t>(values.length()), false);
  // Validity is tested before the value because the bit stored under an Arrow null has no defined
  // meaning.
  for (std::int64_t i = 0; i < values.length(); ++i)
    out[static_cast<std::size_t>(i)] = values.IsValid(i) && values.Value(i);
  return out;
}

// The batch with the named column replaced: name, position and field
// metadata (the unit) kept, every field marked nullable.
BatchPtr replace_column(const arrow::RecordBatch& batch, const std::string& name,
                        std::shared_ptr<arrow::Array> column) {
  // Finds the column by name in the batch passed in, so a caller that replaces several columns in
  // turn has to pass each result on to the next call.
  const std::optional<int> index = util::field_index(*batch.schema(), name);
  if (!index) invalid("column " + name + " not found");
  arrow::ArrayVector columns = batch.columns();
  columns[static_cast<std::size_t>(*index)] = std::move(column);
  arrow::FieldVector fields;
  for (int c = 0; c < batch.num_columns(); ++c) {
    const auto& old = batch.schema()->field(c);
    // The type comes from the array now in that place, not from the old field, which is how a text
    // column becomes a float64 one under the same name.
    fields.push_back(arrow::field(old->name(), columns[static_cast<std::size_t>(c)]->type(), true,
                                  old->metadata()));
  }
  auto out = arrow::RecordBatch::Make(arrow::schema(std::move(fields), batch.schema()->metadata()),
                                      batch.num_rows(), std::move(columns));
  // Make does not check its input. Validate catches a replacement whose length differs from the
  // row count before the batch reaches later rules.
  const arrow::Status valid = out->Validate();
  if (!valid.ok()) invalid(valid.message());
  return out;
}

// What becomes of text that is not a plain number: Null drops it, while Half and Limit keep a
// detection limit at half or at full size.
enum class TextMode { Null, Half, Limit };

// A plain number wins in every mode, and the detection limit is tried only after that fails. With
// a limit of 0.5 read from the text, Half gives 0.5 * 0.5 = 0.25, Limit gives 0.5 * 1.0 = 0.5 and
// Null gives no value. Text that is neither reads as absent in all three.
std::optional<double> parse_text(const std::optional<std::string>& value, TextMode mode) {
  if (!value) return std::nullopt;
  if (auto v = dh::checks::parse_number(*value)) return v;
  if (mode != TextMode::Null) {
    if (auto limit = dh::checks::detection_limit(*value))
      return *limit * (mode == TextMode::Half ? 0.5 : 1.0);
  }
  return std::nullopt;
}

// Converts whole columns, not just flagged rows, since a column has a single type and its good
// numbers must become doubles too. The columns are those listed in the flags' metadata; a listed
// name that the table lacks raises an error.
BatchPtr convert_texts(const BatchPtr& batch, const arrow::Schema& flags, const std::string& table,
                       TextMode mode) {
  const std::vector<std::string> names = json_names(meta(flags, "text_values", table));
  BatchPtr current = batch;
  for (const auto& name : names) {
    const Texts values = text_of(required_column(*current, name));
    std::vector<std::optional<double>> numbers(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) numbers[i] = parse_text(values[i], mode);
    // Each pass reads from and replaces into the current batch, so the columns converted earlier
    // are carried along.
    current = replace_column(*current, name, util::make_float64_nullable(numbers));
  }
  return current;
}

// A piece of the sentinel list, read as written.
double sentinel_value(std::string_view piece) {
  std::string_view digits = piece;
  // from_chars takes no leading plus, so one is removed: +5 reads as 5. The test for a following
  // minus keeps +- 5 written without the space an error, as removing its plus would leave a valid
  // -5. A lone plus is left in place and fails below.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  double v = 0.0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole piece has to be used up, so a trailing space or unit is refused rather than cut off,
  // and a number out of range for a double is refused too.
  if (ec != std::errc() || end != digits.data() + digits.size()) invalid("invalid float literal");
  return v;
}

// The column with the masked values set to null, its type kept.
std::shared_ptr<arrow::Array> null_where(const std::shared_ptr<arrow::Array>& column,
                                         const std::vector<bool>& mask) {
  util::ensure_compute_initialized();
  // Takes the null where the mask is true and the column's own value elsewhere. The null scalar is
  // made with the column's type so that both branches agree and the result keeps that type.
  const arrow::Datum result = arrow_check(arrow::compute::IfElse(
      util::make_bool(mask), arrow::MakeNullScalar(column->type()), column));
  return result.make_array();
}

// Nulls listed nodata values cell by cell and does not look at the row flags. The list comes from
// the flags' metadata, so the values are those recorded with the flags. Rows stay, even when a
// depth or another key column loses its value here.
BatchPtr null_sentinels(const BatchPtr& batch, const arrow::Schema& flags,
                        const std::string& table) {
  const std::optional<std::string> listed = optional_meta(flags, "sentinels");
  if (!listed) invalid("flags of " + util::quoted(table) + " do not list their sentinels");
  std::vector<double> sentinels;
  std::size_t start = 0;
  // Splits at commas and skips empty pieces. For -99,5 the first pass takes 0 to 3 and moves to 4,
  // the second finds no comma, takes 4 to 5 and moves to 6, which ends the loop. An empty entry
  // gives no sentinels, and the batch then passes through with no error.
  while (start <= listed->size()) {
    std::size_t comma = listed->find(',', start);
    if (comma == std::string::npos) comma = listed->size();
    const std::string_view piece = std::string_view(*listed).substr(start, comma - start);
    if (!piece.empty()) sentinels.push_back(sentinel_value(piece));
    start = comma + 1;
  }
  std::vector<std::string> text_columns;
  // Optional here, unlike in convert_texts: without the entry, only numeric columns are searched.
  if (auto names = optional_meta(flags, "text_values")) text_columns = json_names(*names);

  const auto rows = static_cast<std::size_t>(batch->num_rows());
  arrow::ArrayVector columns = batch->columns();
  arrow::FieldVector fields = batch->schema()->fields();
  bool changed = false;
  for (int c = 0; c < batch->num_columns(); ++c) {
    const auto& field = batch->schema()->field(c);
    const auto& column = batch->column(c);
    std::vector<bool> mask(rows, false);
    bool any = false;
    // Values are compared as doubles, so one list serves integer and float columns alike. The cast
    // is used for the comparison only; null_where works on the original column.
    if (util::is_numeric(*field->type())) {
      const auto cast = check(util::cast_lenient(column, arrow::float64()));
      const auto& values = static_cast<const arrow::DoubleArray&>(*cast);
      for (std::size_t i = 0; i < rows; ++i) {
        const auto k = static_cast<std::int64_t>(i);
        if (values.IsValid(k) && dh::checks::is_sentinel(sentinels, values.Value(k)))
          mask[i] = any = true;
      }
    } else if (is_text_type(*field->type()) &&
               std::find(text_columns.begin(), text_columns.end(), field->name()) !=
                   text_columns.end()) {
      // Reached for a listed column that is still text, as when text_values is "keep". Cells are
      // parsed just to compare them, and the column stays text with its matching cells null.
      const Texts values = text_of(column);
      for (std::size_t i = 0; i < rows; ++i) {
        if (!values[i]) continue;
        const std::optional<double> v = dh::checks::parse_number(*values[i]);
        if (v && dh::checks::is_sentinel(sentinels, *v)) mask[i] = any = true;
      }
    }
    if (!any) continue;
    columns[static_cast<std::size_t>(c)] = null_where(column, mask);
    // A field that now holds nulls cannot stay declared non-nullable.
    if (!field->nullable()) fields[static_cast<std::size_t>(c)] = field->WithNullable(true);
    changed = true;
  }
  // With no match the same batch is handed back, so nothing is rebuilt.
  if (!changed) return batch;
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields), batch->schema()->metadata()),
                                  batch->num_rows(), std::move(columns));
}

// Corrects the sign of flagged rows in the one dip or inclination column that the flags name. Dip
// is looked up first, and when it is absent the inclination entry is required.
BatchPtr negate_dips(const BatchPtr& batch, const arrow::Schema& flags, const std::string& table,
                     const std::vector<bool>& flagged) {
  std::string name;
  bool inclination = false;
  if (auto dip = optional_meta(flags, "dip")) {
    name = *dip;
  } else {
    name = meta(flags, "inclination", table);
    inclination = true;
  }
  const std::shared_ptr<arrow::Array> column = required_column(*batch, name);
  const Numbers values = number(*batch, name);
  std::vector<std::optional<double>> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i] = values[i];
    // A flagged dip of 60 becomes -60. A flagged inclination of 30 becomes 180 - 30 = 150, its
    // mirror image about the horizontal at 90. An absent value stays absent, whether flagged or
    // not.
    if (flagged[i] && values[i]) out[i] = inclination ? 180.0 - *values[i] : -*values[i];
  }
  // The arithmetic is done in doubles, so the result is cast back to give the column the type it
  // came in with.
  auto cast = check(util::cast_lenient(util::make_float64_nullable(out), column->type()));
  return replace_column(*batch, name, std::move(cast));
}

// Replaces flagged hole ids using the map stored in the flags' metadata. The lookup is by the id's
// text, which lets the same map serve id columns that are not text.
BatchPtr rename_ids(const BatchPtr& batch, const arrow::Schema& flags, const std::string& table,
                    const std::vector<bool>& flagged) {
  const std::string hole = meta(flags, "hole", table);
  const std::map<std::string, std::string> ids = json_ids(meta(flags, "id_mismatch", table));
  const std::shared_ptr<arrow::Array> column = required_column(*batch, hole);
  Texts values = text_of(column);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!flagged[i] || !values[i]) continue;
    // A flagged id that the map does not hold is left as it is, with no error.
    if (auto it = ids.find(*values[i]); it != ids.end()) values[i] = it->second;
  }
  // Ids were handled as text, so the column is cast back to its own type before it replaces the
  // old one.
  auto cast = check(util::cast_lenient(util::make_utf8_nullable(values), column->type()));
  return replace_column(*batch, hole, std::move(cast));
}

// Four parallel vectors with one entry per rule applied to a table; each addition has to push to
// all of them, since finish takes the row count from the first.
struct Log {
  std::vector<std::string> table, check, action;
  std::vector<std::int64_t> rows;

  BatchPtr finish() {
    const auto n = static_cast<std::int64_t>(table.size());
    auto schema = arrow::schema({arrow::field("table", arrow::utf8(), false),
                                 arrow::field("check", arrow::utf8(), false),
                                 arrow::field("action", arrow::utf8(), false),
                                 arrow::field("rows", arrow::int64(), false)});
    // Moves the row counts out, so finish is called once, after the last table.
    return arrow::RecordBatch::Make(schema, n,
                                    {util::make_utf8(table), util::make_utf8(check),
                                     util::make_utf8(action), util::make_int64(std::move(rows))});
  }
};

// Settles all options first, then takes each table through the rules in order. Value rules replace
// the batch at once, while dropping rules only mark rows, and the marked rows are removed together
// at the end. Row numbers therefore stay the same throughout, which the flags, read by row
// position, depend on. Flag tables without a matching entry in tables are ignored.
nb::object fix(const Bound& b) {
  const nb::handle flags = b[0];
  const nb::handle tables = b[1];
  if (!PyDict_Check(flags.ptr())) not_instance(flags, "dict", "flags");
  if (!PyDict_Check(tables.ptr())) not_instance(tables, "dict", "tables");

  // Arguments come in signature order; rules are checked in rule order.
  std::map<std::string, std::string> given;
  // Arguments 0 and 1 are the two dicts, so the options start at 2. Just the options the caller
  // gave are recorded; the rest take the fallback of their rule.
  for (std::size_t i = 2; i < b.size(); ++i) {
    const std::string& option = b.signature().param(i).name;
    if (b.given(i)) given[option] = to_str(b[i], option);
  }
  std::vector<std::string> chosen;
  for (const Rule& r : rules()) {
    auto it = given.find(r.option);
    std::string value = it == given.end() ? std::string(r.fallback) : it->second;
    // Tested before any table is read, so a bad option raises even when tables is empty.
    if (std::find(r.allowed.begin(), r.allowed.end(), value) == r.allowed.end()) {
      std::string allowed;
      for (std::size_t k = 0; k < r.allowed.size(); ++k) {
        if (k) allowed += ", ";
        allowed += r.allowed[k];
      }
      invalid(std::string(r.option) + " must be one of " + allowed + ", got " +
              util::quoted(value));
    }
    // Entry r of chosen belongs to entry r of rules(), which the loop over the tables relies on.
    chosen.push_back(std::move(value));
  }

  // Every key is checked before the first table is converted. The dict's own order is kept and
  // decides the order of the results and of the log.
  std::vector<std::pair<nb::handle, std::string>> entries;
  for (auto [key, value] : nb::borrow<nb::dict>(tables)) {
    if (!PyUnicode_Check(key.ptr())) not_instance(key, "str", "tables");
    entries.emplace_back(key, to_str(key, "tables"));
  }

  nb::dict out;
  Log log;
  for (const auto& [key, name] : entries) {
    BatchPtr batch = to_batch(nb::borrow<nb::dict>(tables)[key]);
    PyObject* flag_obj = PyDict_GetItemWithError(flags.ptr(), key.ptr());
    // PyDict_GetItemWithError returns null both for a missing key and for a failed lookup. The
    // pending Python error tells them apart and has to be passed on rather than replaced by the
    // message below.
    if (!flag_obj) {
      if (PyErr_Occurred()) throw nb::python_error();
      invalid("no flags for table " + util::quoted(name));
    }
    const BatchPtr flag_batch = to_batch(flag_obj);
    // The helpers index the flags by table row without a bounds test, so equal row counts are a
    // precondition for everything that follows.
    if (flag_batch->num_rows() != batch->num_rows()) {
      invalid("flags of " + util::quoted(name) + " have " +
              std::to_string(flag_batch->num_rows()) + " rows, the table " +
              std::to_string(batch->num_rows()));
    }
    const arrow::Schema& schema = *flag_batch->schema();
    const auto rows = static_cast<std::size_t>(batch->num_rows());
    // Collects the marks of all dropping rules. A row marked by two checks is dropped once but
    // counted in the log line of each.
    std::vector<bool> drop(rows, false);
    for (std::size_t r = 0; r < rules().size(); ++r) {
      const Rule& rule = rules()[r];
      const std::string& action = chosen[r];
      // A kept check leaves no line in the log, and neither does one whose column the flag table
      // lacks.
      if (action == "keep") continue;
      const std::shared_ptr<arrow::Array> column = util::find_column(*flag_batch, rule.check);
      if (!column) continue;
      const std::vector<bool> flagged = flags_of(column);
      const std::string_view check_name = rule.check;
      if (check_name == "text_values") {
        batch = convert_texts(batch, schema, name,
                              action == "half"    ? TextMode::Half
                              : action == "limit" ? TextMode::Limit
                                                  : TextMode::Null);
      } else if (check_name == "sentinel" && action == "null") {
        batch = null_sentinels(batch, schema, name);
      } else if (check_name == "dip_sign") {
        batch = negate_dips(batch, schema, name, flagged);
      } else if (check_name == "id_mismatch") {
        batch = rename_ids(batch, schema, name, flagged);
      } else {
        for (std::size_t i = 0; i < rows; ++i)
          if (flagged[i]) drop[i] = true;
      }
      // Counts flagged rows, not changed cells: convert_texts and null_sentinels do not consult
      // the flags, and rename_ids may leave a flagged id alone.
      std::int64_t count = 0;
      for (bool f : flagged) count += f ? 1 : 0;
      log.table.push_back(name);
      log.check.push_back(rule.check);
      log.action.push_back(action);
      log.rows.push_back(count);
    }
    // Inverts the marks, as filter_rows is given 1 for a row to keep. The filter runs on the batch
    // as the value rules left it.
    std::vector<std::uint8_t> keep(rows);
    for (std::size_t i = 0; i < rows; ++i) keep[i] = drop[i] ? 0 : 1;
    BatchPtr kept = check(util::filter_rows(*batch, keep));
    out[key] = wrap_table(std::move(kept));
  }
  return nb::make_tuple(out, wrap_table(log.finish()));
}

// The choices and defaults in this text repeat rules() by hand, so a change there needs the same
// change here.
const char* const kFixDoc =
    "Tables cleaned by the flags of `check_drillholes`, one rule per check.\n\n"
    "Rows are dropped where any check whose rule drops is flagged; value\n"
    "changes apply to every row before the drops. ``gap``, ``no_survey`` and\n"
    "``no_<name>`` are informational and change nothing.\n\n"
    "Parameters\n----------\n"
    "flags : dict\n"
    "    The flag tables of `check_drillholes`, by table name.\n"
    "tables : dict\n"
    "    The checked tables under the same names.\n"
    "missing, duplicates, inverted, out_of_range, deviation, no_collar : {\"drop\", \"keep\"}\n"
    "    Drop the flagged rows (default), or keep them. Of duplicates the\n"
    "    first row stays: of a collar id given on several rows, the first;\n"
    "    `Drillholes` itself, given such a table, takes the last.\n"
    "overlaps : {\"keep_first\", \"keep\"}\n"
    "    \"keep_first\" drops the rows flagged \"overlap\". `check_drillholes`\n"
    "    walks a hole's intervals in order of from, then to, and flags\n"
    "    each one longer than its `tolerance` that starts before the deepest\n"
    "    end of those kept (by more than the tolerance), as `composite`\n"
    "    refuses them. The interval kept is thus the one that starts\n"
    "    first (of two starting together, the shorter), not the first row or\n"
    "    the first campaign: of a 0-3 m sample and re-assays of 1-2 m and\n"
    "    2-3 m, the 0-3 m sample stays. To keep other intervals, set the\n"
    "    flags' \"overlap\" column to the rows to drop, as in\n"
    "    ``flags[\"assay\"] = flags[\"assay\"].with_column(\"overlap\", drop)``,\n"
    "    or remove the unwanted rows from the table before `check_drillholes`.\n"
    "sentinels : {\"null\", \"drop\", \"keep\"}\n"
    "    \"null\" sets nodata values to null in every numeric column and in the\n"
    "    text columns checked for numbers; \"drop\" drops the flagged rows.\n"
    "past_depth : {\"keep\", \"drop\"}\n"
    "dip_sign : {\"keep\", \"negate\"}\n"
    "    \"negate\" turns flagged dips to the other sign, or mirrors flagged\n"
    "    inclinations about 90 degrees.\n"
    "id_mismatch : {\"rename\", \"keep\"}\n"
    "    \"rename\" replaces flagged hole ids by the collar id they match.\n"
    "text_values : {\"null\", \"half\", \"limit\", \"keep\"}\n"
    "    Converts the checked text columns to numbers; text that is not a\n"
    "    number becomes null, except below-detection values \"<x\", which become\n"
    "    x / 2 with \"half\" and x with \"limit\".\n\n"
    "Returns\n-------\n(dict, Table)\n"
    "    The cleaned tables under their names, and a log with the table, the\n"
    "    check, the action and the number of rows the check flagged.";

}  // namespace

// The defaults given here are text for the signature. The value used for an omitted option is
// Rule::fallback, so the two have to be kept equal. A keyword with no rule of the same name would
// be accepted and then have no effect.
void bind_fix_drillholes(nb::module_& m) {
  // Static so that the lambda below, which captures nothing, can still use it on each call after
  // this function has returned.
  static const Signature sig = Signature("fix_drillholes")
                                   .positional("flags")
                                   .positional("tables")
                                   .keyword_only("missing", "'drop'")
                                   .keyword_only("duplicates", "'drop'")
                                   .keyword_only("inverted", "'drop'")
                                   .keyword_only("out_of_range", "'drop'")
                                   .keyword_only("overlaps", "'keep_first'")
                                   .keyword_only("sentinels", "'null'")
                                   .keyword_only("deviation", "'drop'")
                                   .keyword_only("no_collar", "'drop'")
                                   .keyword_only("past_depth", "'keep'")
                                   .keyword_only("dip_sign", "'keep'")
                                   .keyword_only("id_mismatch", "'rename'")
                                   .keyword_only("text_values", "'null'")
                                   .returns("tuple[dict, Table]");
  add_function(
      m, "fix_drillholes", [](nb::args a, nb::kwargs k) { return fix(sig.bind(a, k)); },
      nb::sig(sig.text().c_str()), kFixDoc);
}

}  // namespace gralven::py
