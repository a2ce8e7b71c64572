/*
 * Builds the scrape text by appending to one string: family() writes the heading lines and
 * remembers the name, and sample() puts that name before its labels and value. Writer calls
 * neither name validator, so names must be valid before they reach it.
 */
#include "metrics/text.h"

#include <fmt/format.h>

#include <cmath>

namespace velora::metrics {
namespace {

// A digit may not come first, so "2xx" fails; a colon passes for metric names only.
bool nameByte(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

bool validName(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (!nameByte(name[i], i == 0, colon)) return false;
  return true;
}

// HELP texts escape backslash and line feed only.
std::string escapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

}  // namespace

bool validMetricName(std::string_view name) {
  return validName(name, true);
}

bool validLabelName(std::string_view name) {
  return validName(name, false) && !name.starts_with("__");
}

// NaN and infinities must be handled before the cast to int64_t, which is undefined for them; the
// 2^53 bound keeps other values within its range. 3.0 gives "3" and 0.25 gives "0.25".
std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Counts and flags read best without a fraction; below 2^53 a double holds them exactly.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0)
    return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

// A single pass leaves the added backslashes alone: a"b becomes a\"b, with nothing escaped twice.
std::string escapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

void Writer::family(std::string_view name, Type type, std::string_view help) {
  name_ = std::string(name);
  out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name_, escapeHelp(help), name_,
                      type == Type::kCounter ? "counter" : "gauge");
}

void Writer::sample(double value, const Labels& labels) {
  out_ += name_;
  if (!labels.empty()) {
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += k;
      out_ += "=\"";
      out_ += escapeLabel(v);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += formatValue(value);
  out_ += '\n';
}

// The name is cleared too, so family() must be called again before the next sample().
std::string Writer::take() {
  name_.clear();
  return std::exchange(out_, {});
}

}  // namespace velora::metrics
