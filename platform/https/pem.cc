#include "platform/https/pem.h"

#include <array>
#include <cstdint>

namespace platform::https {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isPemSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isPemSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isPemSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the first line (without its line feed and trailing blanks).
std::string_view takeLine(std::string_view& data) {
  size_t nl = data.find('\n');
  std::string_view line = nl == std::string_view::npos ? data : data.substr(0, nl);
  data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
  return trimRight(line);
}

// Standard base64 with padding; white space between characters is ignored.
std::optional<std::string> decodeBase64(std::string_view text) {
  static constexpr auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (!isPemSpace(c)) clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=') {
        // Padding only in the last quantum, only in its last two places, and nothing after it.
        if (i + 4 != clean.size() || j < 2) return std::nullopt;
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[j] = table[static_cast<uint8_t>(c)];
      if (v[j] < 0) return std::nullopt;
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// Position of the next BEGIN marker that starts the data or a line, or npos.
size_t findBegin(std::string_view data, size_t from) {
  while (true) {
    size_t at = data.find(kBegin, from);
    if (at == std::string_view::npos) return at;
    if (at == 0 || data[at - 1] == '\n') return at;
    from = at + 1;
  }
}

// Parses the block whose BEGIN marker starts data; on success sets consumed to its length.
std::optional<PemBlock> parseBlock(std::string_view data, size_t& consumed) {
  std::string_view rest = data;
  std::string_view typeLine = takeLine(rest);
  // Trimming may have eaten the marker's own trailing blank ("-----BEGIN " alone on a line).
  if (typeLine.size() < kBegin.size()) return std::nullopt;
  typeLine.remove_prefix(kBegin.size());
  if (typeLine.size() < kDashes.size() || !typeLine.ends_with(kDashes)) return std::nullopt;
  PemBlock block;
  block.type = std::string(typeLine.substr(0, typeLine.size() - kDashes.size()));

  // Header lines come first, each "key: value"; the first line without a colon ends them.
  while (!rest.empty()) {
    std::string_view probe = rest;
    std::string_view line = takeLine(probe);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    block.headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                               std::string(trimSpace(line.substr(colon + 1))));
    rest = probe;
  }

  std::string endMarker = std::string(kEnd) + block.type + std::string(kDashes);
  size_t endAt;
  if (rest.starts_with(endMarker)) {
    endAt = 0;  // an empty block
  } else {
    size_t nlEnd = rest.find("\n" + endMarker);
    if (nlEnd == std::string_view::npos) return std::nullopt;
    endAt = nlEnd + 1;
  }
  auto bytes = decodeBase64(rest.substr(0, endAt));
  if (!bytes) return std::nullopt;
  block.bytes = std::move(*bytes);

  // The END line must hold nothing but the marker and trailing blanks.
  std::string_view after = rest.substr(endAt + endMarker.size());
  std::string_view endTail = after;
  std::string_view tailLine = takeLine(endTail);
  if (!tailLine.empty()) return std::nullopt;
  consumed = static_cast<size_t>(endTail.data() - data.data());
  return block;
}

}  // namespace

std::optional<PemBlock> DecodePem(std::string_view& rest) {
  size_t from = 0;
  while (true) {
    size_t at = findBegin(rest, from);
    if (at == std::string_view::npos) return std::nullopt;
    size_t consumed = 0;
    if (auto block = parseBlock(rest.substr(at), consumed)) {
      rest.remove_prefix(at + consumed);
      return block;
    }
    from = at + kBegin.size();
  }
}

std::vector<PemBlock> DecodeAllPem(std::string_view data) {
  std::vector<PemBlock> blocks;
  while (auto block = DecodePem(data)) blocks.push_back(std::move(*block));
  return blocks;
}

}  // namespace platform::https
