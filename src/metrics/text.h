#pragma once

// The Prometheus text exposition format (version 0.0.4), written by hand: Debian packages
// no C++ client library, and what the agent and the test server expose is a few dozen
// gauges and counters built afresh on each scrape, which needs no registry. Prometheus and
// `promtool check metrics` both read this output.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velora::metrics {

enum class Type { kGauge, kCounter };

// One sample's labels, in the order they are written.
using Labels = std::vector<std::pair<std::string_view, std::string>>;

// The content type of the text format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Writer {
 public:
  // Starts a family: its HELP and TYPE lines. Every sample written up to the next family
  // belongs to it. A counter's name ends in "_total".
  void family(std::string_view name, Type type, std::string_view help);
  // One sample of the current family.
  void sample(double value, const Labels& labels = {});
  // The text written so far; the writer is empty afterwards.
  std::string take();

 private:
  std::string out_;
  std::string name_;
};

// A value as the format spells it: "NaN", "+Inf", "-Inf", whole numbers without a point,
// others in the shortest form that reads back exactly.
std::string formatValue(double v);
// A label value inside its quotes: backslash, double quote and line feed escaped.
std::string escapeLabel(std::string_view v);
// Whether the text is a valid metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) or label name
// ([a-zA-Z_][a-zA-Z0-9_]*, not starting with "__").
bool validMetricName(std::string_view name);
bool validLabelName(std::string_view name);

}  // namespace velora::metrics
