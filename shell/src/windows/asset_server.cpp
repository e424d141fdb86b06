// Answers a request for the application's own origin from the embedded asset table.
#include "asset_server.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace shell {

namespace {

constexpr std::string_view kTarget = "shell::assets";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// "/" and "\" separate parts; empty and "." parts drop out; ".." stays a part, which
// cannot reach outside the table since the table is all there is.
std::string key_of(std::string_view path) {
  std::string key = "/";
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!first) key += '/';
      key += part;
      first = false;
    }
    start = end + 1;
  }
  return key;
}

std::optional<std::vector<std::uint8_t>> load(const AssetTable& table, std::string_view path) {
  const auto stored = find_asset(table, key_of(path));
  if (!stored) return std::nullopt;
  return decompress(*stored);
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

// An HTML document opens, after white space, with a doctype or an html tag.
bool looks_like_html(std::string_view data) {
  const std::size_t start = data.find_first_not_of(" \t\n\f\r");
  if (start == std::string_view::npos) return false;
  data.remove_prefix(start);
  for (const std::string_view opening : {std::string_view("<!doctype html"), std::string_view("<html")}) {
    if (data.size() > opening.size() && iequals(data.substr(0, opening.size()), opening)) {
      const char next = data[opening.size()];
      if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\f' || next == '\r') return true;
    }
  }
  return false;
}

std::optional<std::string_view> type_by_signature(std::span<const std::uint8_t> body) {
  const std::string_view data(reinterpret_cast<const char*>(body.data()), body.size());
  if (data.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (data.starts_with(std::string_view("\0\0\1\0", 4))) return "image/vnd.microsoft.icon";
  if (looks_like_html(data)) return "text/html";
  return std::nullopt;
}

std::string_view type_by_suffix(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  const std::string_view suffix = path.substr(dot + 1);
  struct Entry {
    std::string_view suffix, type;
  };
  static constexpr std::array<Entry, 20> types{{
      {"js", "text/javascript"},   {"mjs", "text/javascript"},    {"css", "text/css"},
      {"json", "application/json"}, {"map", "application/json"},  {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"ico", "image/vnd.microsoft.icon"},
      {"html", "text/html"},        {"htm", "text/html"},          {"txt", "text/plain"},
      {"wasm", "application/wasm"}, {"woff2", "font/woff2"},       {"woff", "font/woff"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},           {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},          {"webp", "image/webp"},
  }};
  for (const auto& e : types)
    if (iequals(suffix, e.suffix)) return e.type;
  return "text/html";
}

// The requested path decides, not the name of the file found.
std::string content_type(std::string_view path, std::span<const std::uint8_t> body) {
  // Exactly ".svg": "/LOGO.SVG" that is missing falls back to the start page, which is HTML.
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (const auto by_signature = type_by_signature(body)) return std::string(*by_signature);
  return std::string(type_by_suffix(path));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> data) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  static constexpr std::uint8_t none = 0;
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.empty() ? &none : data.data();
  std::vector<std::uint8_t> out(std::max<std::size_t>(4096, data.size() * 4));
  std::size_t total = 0;
  for (;;) {
    std::size_t available_out = out.size() - total;
    std::uint8_t* next_out = out.data() + total;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    total = out.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    // Bytes after the end of the stream mean the stored data is not what was packed.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    out.resize(total);
    return out;
  }
}

AssetResponse serve_asset(const AssetTable& table, std::string_view origin, std::string_view request_url,
                          const RecordSink& sink) {
  // 1. Query and fragment play no part.
  std::string_view url = request_url.substr(0, request_url.find_first_of("?#"));

  // 2. The path below our origin; anything else asks for the start page.
  std::string_view rest = url.starts_with(origin) ? url.substr(origin.size()) : std::string_view{};

  // 3. One trailing "/" off, then escapes decoded; each ill-formed UTF-8 subpart becomes
  // U+FFFD, so that a broken escape cannot smuggle bytes into a key.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string path = decode_utf8_lossy(percent_decode(rest));

  // 4. The root is the start page.
  if (path.empty()) path = "index.html";
  else if (path.starts_with('/')) path.erase(0, 1);

  // 5.-7. The key, then the fallbacks, each file decompressed afresh.
  auto body = load(table, path);
  if (!body) {
    const std::array<std::pair<std::string, std::string>, 3> fallbacks{{
        {path + ".html", "Asset `" + path + "` not found; fallback to " + path + ".html"},
        {path + "/index.html", "Asset `" + path + "` not found; fallback to " + path + "/index.html"},
        {"index.html", "Asset `" + path + "` not found; fallback to index.html"},
    }};
    for (const auto& [candidate, text] : fallbacks) {
      sink(log::Level::Debug, kTarget, text);
      body = load(table, candidate);
      if (body) break;
    }
  }

  // 10. Not even the start page.
  if (!body) {
    const std::string text = "asset not found: " + path;
    sink(log::Level::Error, kTarget, text);
    return AssetResponse{500, "text/plain", std::string(origin), std::vector<std::uint8_t>(text.begin(), text.end())};
  }

  // 8.-9.
  std::string type = content_type(path, *body);
  return AssetResponse{200, std::move(type), std::string(origin), std::move(*body)};
}

}  // namespace shell
