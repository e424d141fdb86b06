// url-check: reads lines of JSON arrays [input, base] (base null for none) from
// standard input and writes, for each, the JSON string of the serialized href
// or {"failure": "<text>"}. A base that does not parse gives its failure; a
// line that is not such an array gives {"error": "<what>"}.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>
#include <weburl/url.hpp>

namespace {

std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string check_line(const std::string& line) {
  using nlohmann::ordered_json;
  ordered_json j;
  try {
    j = ordered_json::parse(line);
  } catch (const std::exception&) {
    return dump(ordered_json{{"error", "invalid JSON"}});
  }
  if (!j.is_array() || j.size() < 1 || !j[0].is_string() || (j.size() > 1 && !j[1].is_string() && !j[1].is_null())) {
    return dump(ordered_json{{"error", "expected [input, base]"}});
  }
  const std::string input = j[0].get<std::string>();
  weburl::Url base;
  const weburl::Url* base_ptr = nullptr;
  if (j.size() > 1 && j[1].is_string()) {
    auto b = weburl::parse(j[1].get<std::string>());
    if (!b) return dump(ordered_json{{"failure", std::string(weburl::failure_text(b.error()))}});
    base = std::move(*b);
    base_ptr = &base;
  }
  auto u = weburl::parse(input, base_ptr);
  if (!u) return dump(ordered_json{{"failure", std::string(weburl::failure_text(u.error()))}});
  return dump(ordered_json(weburl::serialize(*u)));
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::cout << check_line(line) << '\n';
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
