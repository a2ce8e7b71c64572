/*
 * Finds an operation by name, parses the request body into a JSON array and lets the route check
 * its arguments before the operation runs. The route builders share one pattern: the number of
 * arguments first, then each type by position, then the call, so the first mismatch decides the
 * answer. Results and errors both end in an Outcome, whose status separates a refused input from a
 * fault.
 */
#include "app/api_routes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velora::app {

using nlohmann::json;

namespace {

// The mark a refusal carries: a cause without text, which no fault's chain of causes holds
// (an error always says something), so the refusal's own text is all the page sees.
const Error& refusalMark() {
  static const Error mark{std::string()};
  return mark;
}

}  // namespace

// Puts the text around the empty mark, which isRefusal later finds by asking for an empty cause.
Error refused(const std::string& text) {
  return Error::wrap(text, refusalMark());
}

bool isRefusal(const Error& e) {
  return e && e.is("");
}

// The refusal is tested first, so a refused text gives 400 whatever it says. For example,
// refused("bad host") ends as status 400 with "bad host".
Outcome Outcome::failed(const Error& e) {
  if (isRefusal(e)) return {400, nullptr, e.text()};
  if (e.is(kNotAvailable)) return {501, nullptr, e.text()};
  return {500, nullptr, e.text()};
}

// The first route with the name wins. Exceptions thrown by an operation pass through;
// ApiServer::callRoute catches them.
Outcome callRoute(const std::vector<Route>& routes, const std::string& name,
                  std::string_view body) {
  auto it =
      std::find_if(routes.begin(), routes.end(), [&](const Route& rt) { return rt.name == name; });
  if (it == routes.end()) return {404, nullptr, "unknown method: " + name};
  // An empty body stands for no arguments, so a plain POST works for noArgs routes.
  json args = json::array();
  if (!body.empty()) {
    args = json::parse(body, nullptr, false);
    if (args.is_discarded() || !args.is_array())
      return {400, nullptr, name + ": the body must be a JSON array"};
  }
  return it->call(args);
}

// Holds nothing when the number fits. Call it before the readers below: they use at(), which
// throws for an index past the end.
std::optional<Outcome> ArgReader::expect(size_t n) const {
  if (args_.size() == n) return std::nullopt;
  if (n == 0) return Outcome::badArgs(method_ + ": expects no arguments");
  return Outcome::badArgs(method_ + ": expects " + std::to_string(n) +
                          (n == 1 ? " argument" : " arguments"));
}

std::optional<int> ArgReader::integer(size_t i) const {
  const json& v = args_.at(i);
  if (v.is_number_integer()) {
    // Large unsigned values are turned away before the signed read, where one above the int64
    // range would wrap and could pass as a small or negative number.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int>::max()))
      return std::nullopt;
    auto x = v.get<int64_t>();
    if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max())
      return std::nullopt;
    return static_cast<int>(x);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A number written as a fraction or exponent counts when it is whole: 60.0 and 6e1 give 60,
    // 1.5 and 1e10 give nothing. The range is checked before the cast, which is undefined outside
    // int.
    if (std::isfinite(d) && std::floor(d) == d && d >= std::numeric_limits<int>::min() &&
        d <= std::numeric_limits<int>::max())
      return static_cast<int>(d);
  }
  return std::nullopt;
}

std::optional<std::string> ArgReader::text(size_t i) const {
  const json& v = args_.at(i);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// No conversion: 1 and "true" are not flags.
std::optional<bool> ArgReader::flag(size_t i) const {
  const json& v = args_.at(i);
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

// Positions count from 0 in code and from 1 in the message: wrong(0, "a text") says "argument 1
// must be a text".
Outcome ArgReader::wrong(size_t i, const char* what) const {
  return Outcome::badArgs(method_ + ": argument " + std::to_string(i + 1) + " must be " + what);
}

// An operation without arguments.
Route noArgs(std::string name, std::function<Outcome()> fn) {
  return {name, [name, fn = std::move(fn)](const json& args) {
            if (auto e = ArgReader(name, args).expect(0)) return *e;
            return fn();
          }};
}

// (string, int) operations: Series, Hops, AppPhases.
Route textAndMinutes(std::string name, std::function<json(const std::string&, int)> fn) {
  return {name, [name, fn = std::move(fn)](const json& args) {
            ArgReader a(name, args);
            if (auto e = a.expect(2)) return *e;
            auto s = a.text(0);
            if (!s) return a.wrong(0, "a text");
            auto m = a.integer(1);
            if (!m) return a.wrong(1, "a whole number");
            return Outcome::ok(fn(*s, *m));
          }};
}

// (string) operations that answer nothing or an error: the application and path removals
// and the preset add.
Route oneText(std::string name, std::function<Error(const std::string&)> fn) {
  return {name, [name, fn = std::move(fn)](const json& args) {
            ArgReader a(name, args);
            if (auto e = a.expect(1)) return *e;
            auto s = a.text(0);
            if (!s) return a.wrong(0, "a text");
            // An Error that tests true is a failure, and failed() picks its status; success
            // answers null.
            if (auto err = fn(*s)) return Outcome::failed(err);
            return Outcome::ok(nullptr);
          }};
}

// (bool) operations that answer nothing or an error: SetAutostart, AutostartAnswer.
Route oneFlag(std::string name, std::function<Error(bool)> fn) {
  return {name, [name, fn = std::move(fn)](const json& args) {
            ArgReader a(name, args);
            if (auto e = a.expect(1)) return *e;
            auto f = a.flag(0);
            if (!f) return a.wrong(0, "true or false");
            if (auto err = fn(*f)) return Outcome::failed(err);
            return Outcome::ok(nullptr);
          }};
}

// The application record of the page's add form: its texts, and a whole-number port.
std::optional<MonitoredApp> appRecord(const json& v) {
  // A missing or null member keeps the field's default, a member of the wrong type rejects the
  // whole record, and unknown members are ignored.
  if (!v.is_object()) return std::nullopt;
  MonitoredApp a;
  for (auto [key, field] :
       {std::pair{"id", &a.ID}, std::pair{"name", &a.Name}, std::pair{"preset", &a.Preset},
        std::pair{"host", &a.Host}, std::pair{"type", &a.Type}}) {
    // contains() must come first: operator[] on a const object requires the key to exist.
    if (!v.contains(key) || v[key].is_null()) continue;
    if (!v[key].is_string()) return std::nullopt;
    *field = v[key].get<std::string>();
  }
  if (v.contains("port") && !v["port"].is_null()) {
    // Reuses the whole-number rules, so 443.0 is taken as 443; a port's range is not checked here.
    // ArgReader keeps only a reference to the temporary array, so the read must stay in this one
    // statement.
    auto port = ArgReader("", json::array({v["port"]})).integer(0);
    if (!port) return std::nullopt;
    a.Port = *port;
  }
  return a;
}

}  // namespace velora::app
