// UTS #46 domain-to-ASCII through ICU, with the URL Standard's options:
// CheckHyphens=false, CheckBidi=true, CheckJoiners=true,
// UseSTD3ASCIIRules=false, Transitional_Processing=false,
// VerifyDnsLength=false (beStrict false); then the checks the URL Standard
// adds (empty result, forbidden domain code points).
//
// ICU has no switches for CheckHyphens and VerifyDnsLength: their error bits
// are ignored, as browsers built on ICU do. Debian 12's ICU 72 implements
// UTS #46 of Unicode 15.0; the newer rules that the conformance data and the
// reference implementation follow are added here: the mapping changes of
// Unicode 15.1 and 16.0 (uts46_newer_mapping) and the 15.1 validity rules for
// "xn--" labels (check_ace_label).
//
// Bounded work on any input: ICU's Punycode decoder and its NFC reordering are
// quadratic in the worst case, and so is ICU's in-place label replacement on a
// domain of very many labels. Hence (1) all-ASCII domains without "xn--"
// labels never reach ICU (the standard's own shortcut: ASCII lower-casing),
// (2) a run of more than kMaxNonStarterRun combining marks (beyond the Stream-
// Safe Text Format's 30) fails, (3) an ACE ("xn--") label longer than
// kMaxAceLabel fails (ICU's encoder refuses labels of more than 200 code
// points, so no label ICU can produce comes near it), and (4) a long domain is
// handed to ICU in groups of whole labels, the Bidi rule (a property of the
// whole domain) being checked here across all of them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <weburl/url.hpp>

#include "internal.hpp"

namespace weburl {
namespace {

constexpr int kMaxNonStarterRun = 32;
constexpr std::size_t kMaxAceLabel = 1024;   // UTF-16 code units, "xn--" included
constexpr std::size_t kChunk = 256;          // UTF-16 code units per ICU call (long domains)

constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |  // VerifyDnsLength
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;         // CheckHyphens

const UIDNA* uts46() {
  static const UIDNA* instance = [] {
    UErrorCode e = U_ZERO_ERROR;
    UIDNA* u = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &e);
    return U_SUCCESS(e) ? u : nullptr;
  }();
  return instance;
}

const UNormalizer2* uts46_norm() {
  static const UNormalizer2* instance = [] {
    UErrorCode e = U_ZERO_ERROR;
    const UNormalizer2* n = unorm2_getInstance(nullptr, "uts46", UNORM2_COMPOSE, &e);
    return U_SUCCESS(e) ? n : nullptr;
  }();
  return instance;
}

struct IcuResult {
  bool ok = false;             // ICU call itself succeeded
  std::uint32_t errors = 0;    // UIDNAInfo errors
  std::u16string out;
};

IcuResult icu_to_ascii(std::u16string_view src) {
  IcuResult r;
  const UIDNA* idna = uts46();
  if (!idna) return r;
  // Punycode makes short labels up to seven times longer ("ä" is "xn--4ca").
  r.out.resize(src.size() * (src.size() <= 4096 ? 8 : 2) + 64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode e = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t len = uidna_nameToASCII(idna, src.data(), static_cast<int32_t>(src.size()), r.out.data(),
                                          static_cast<int32_t>(r.out.size()), &info, &e);
    if (e == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      r.out.resize(static_cast<std::size_t>(len) + 1);
      continue;
    }
    if (U_FAILURE(e) && e != U_STRING_NOT_TERMINATED_WARNING) return r;
    r.out.resize(static_cast<std::size_t>(len));
    r.errors = info.errors;
    r.ok = true;
    return r;
  }
  return r;
}

// RFC 3492 Punycode decoding, for the validity checks below only (labels are
// at most kMaxAceLabel long here, so the insertions stay cheap).
bool punycode_decode(std::string_view in, std::u32string& out) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  out.clear();
  std::uint32_t n = 128, i = 0, bias = 72;
  std::size_t b = in.rfind('-');
  if (b == std::string_view::npos) b = 0;
  for (std::size_t j = 0; j < b; ++j) {
    if (static_cast<unsigned char>(in[j]) >= 0x80) return false;
    out += static_cast<char32_t>(in[j]);
  }
  auto adapt = [&](std::uint32_t delta, std::uint32_t numpoints, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / numpoints;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  for (std::size_t in_pos = b > 0 ? b + 1 : 0; in_pos < in.size();) {
    const std::uint32_t oldi = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (in_pos >= in.size()) return false;
      const int c = static_cast<unsigned char>(in[in_pos++]);
      std::uint32_t digit;
      if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0' + 26);
      else if (c >= 'a' && c <= 'z') digit = static_cast<std::uint32_t>(c - 'a');
      else if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint32_t>(c - 'A');
      else return false;
      if (digit > (0x7FFFFFFFu - i) / w) return false;
      i += digit * w;
      const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      if (digit < t) break;
      if (w > 0x7FFFFFFFu / (base - t)) return false;
      w *= base - t;
    }
    const auto count = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - oldi, count, oldi == 0);
    if (i / count > 0x7FFFFFFFu - n) return false;
    n += i / count;
    i %= count;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return true;
}

// Unicode 15.1 UTS #46 rules missing from ICU before 74, on a label of the
// result that starts with "xn--": Processing step 4.3 (the decoded label is
// neither empty nor all ASCII) and Validity Criterion 4 with CheckHyphens false
// (the decoded label does not itself start with "xn--").
bool check_ace_label(std::string_view label, std::u32string& decoded) {
  const std::string_view rest = label.substr(4);
  if (rest.empty()) return false;
  if (!punycode_decode(rest, decoded)) return false;
  if (decoded.empty()) return false;
  bool ascii = true;
  for (char32_t c : decoded) ascii = ascii && c < 0x80;
  if (ascii) return false;
  if (decoded.size() >= 4 && (decoded[0] == 'x' || decoded[0] == 'X') && (decoded[1] == 'n' || decoded[1] == 'N') &&
      decoded[2] == '-' && decoded[3] == '-') {
    return false;
  }
  return true;
}

bool starts_with_ace_prefix(std::u16string_view s) {
  return s.size() >= 4 && s[0] == u'x' && s[1] == u'n' && s[2] == u'-' && s[3] == u'-';
}

// Longest run of non-starters (canonical combining class != 0) that the UTS #46
// mapping would produce, counting code points that map to nothing as absent.
bool non_starter_runs_bounded(std::u16string_view s) {
  const UNormalizer2* norm = uts46_norm();
  if (!norm) return false;
  int run = 0;
  char16_t buf[64];
  for (std::size_t i = 0; i < s.size();) {
    UChar32 c;
    U16_NEXT(s.data(), i, s.size(), c);
    UErrorCode e = U_ZERO_ERROR;
    const int32_t len = unorm2_getDecomposition(norm, c, buf, 64, &e);
    if (len < 0 || U_FAILURE(e)) {
      run = unorm2_getCombiningClass(norm, c) == 0 ? 0 : run + 1;
    } else {
      for (int32_t k = 0; k < len;) {
        UChar32 d;
        U16_NEXT(buf, k, len, d);
        run = unorm2_getCombiningClass(norm, d) == 0 ? 0 : run + 1;
      }
    }
    if (run > kMaxNonStarterRun) return false;
  }
  return true;
}

// UTF-8 to UTF-16, applying on the way the UTS #46 mapping changes of Unicode
// 15.1 and 16.0 that ICU 72 lacks and that the conformance data and the
// reference implementation have: U+1E9E maps to U+00DF instead of "ss";
// upper-case letters that were disallowed map to their lower case; five CJK
// compatibility ideographs that were disallowed map to their canonical
// equivalents; default-ignorable code points that were disallowed are ignored.
// The list is ICU 72's mapping compared with the newer mapping table for every
// code point ICU 72 knows (url/tools/idna-delta/ redoes that comparison).
// Code points assigned after Unicode 15.0 stay unknown to ICU, so disallowed.
constexpr char32_t kIgnored = 0xFFFFFFFF;
char32_t uts46_newer_mapping(char32_t c) {
  if (c >= 0x10A0 && c <= 0x10C5) return c - 0x10A0 + 0x2D00;  // Georgian capitals
  switch (c) {
    case 0x04C0: return 0x04CF;
    case 0x1E9E: return 0x00DF;
    case 0x2132: return 0x214E;
    case 0x2183: return 0x2184;
    case 0x2F868: return 0x36FC;
    case 0x2F874: return 0x5F53;
    case 0x2F91F: return 0x243AB;
    case 0x2F95F: return 0x7AEE;
    case 0x2F9BF: return 0x45D7;
    case 0x115F: case 0x1160: case 0x17B4: case 0x17B5: case 0x180E:
    case 0x2061: case 0x2062: case 0x2063:
    case 0x206A: case 0x206B: case 0x206C: case 0x206D: case 0x206E: case 0x206F:
    case 0x3164: case 0xFFA0:
      return kIgnored;
    default:
      if (c >= 0x1D173 && c <= 0x1D17A) return kIgnored;  // musical formatting controls
      return c;
  }
}

std::u16string to_utf16(std::string_view s) {
  std::u16string raw(s.size() + 1, u'\0');
  int32_t len = 0;
  UErrorCode e = U_ZERO_ERROR;
  u_strFromUTF8WithSub(raw.data(), static_cast<int32_t>(raw.size()), &len, s.data(), static_cast<int32_t>(s.size()),
                       0xFFFD, nullptr, &e);
  if (U_FAILURE(e)) return {};
  raw.resize(static_cast<std::size_t>(len));
  std::u16string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    UChar32 c;
    U16_NEXT(raw.data(), i, raw.size(), c);
    const char32_t m = uts46_newer_mapping(static_cast<char32_t>(c));
    if (m == kIgnored) continue;
    c = static_cast<UChar32>(m);
    if (c <= 0xFFFF) {
      out += static_cast<char16_t>(c);
    } else {
      out += static_cast<char16_t>(U16_LEAD(c));
      out += static_cast<char16_t>(U16_TRAIL(c));
    }
  }
  return out;
}

// The Bidi rule of RFC 5893 on one label, as ICU's UTS46::checkLabelBiDi
// applies it: whether the label is RTL (has an R, AL or AN character) and
// whether it satisfies the rule. An empty label is neither.
struct BidiVerdict {
  bool rtl = false;
  bool ok = true;
};
BidiVerdict bidi_rule(std::u32string_view label) {
  BidiVerdict v;
  if (label.empty()) return v;
  auto mask = [](char32_t c) { return U_MASK(u_charDirection(static_cast<UChar32>(c))); };
  const std::uint32_t L = U_MASK(U_LEFT_TO_RIGHT);
  const std::uint32_t R_AL = U_MASK(U_RIGHT_TO_LEFT) | U_MASK(U_RIGHT_TO_LEFT_ARABIC);
  const std::uint32_t EN = U_MASK(U_EUROPEAN_NUMBER), AN = U_MASK(U_ARABIC_NUMBER);
  const std::uint32_t NSM = U_MASK(U_DIR_NON_SPACING_MARK);
  const std::uint32_t ES_CS_ET_ON_BN_NSM = U_MASK(U_EUROPEAN_NUMBER_SEPARATOR) | U_MASK(U_COMMON_NUMBER_SEPARATOR) |
                                           U_MASK(U_EUROPEAN_NUMBER_TERMINATOR) | U_MASK(U_OTHER_NEUTRAL) |
                                           U_MASK(U_BOUNDARY_NEUTRAL) | NSM;
  const std::uint32_t first = mask(label[0]);
  if ((first & ~(L | R_AL)) != 0) v.ok = false;
  // The last character that is not a non-spacing mark (the first one if none).
  std::size_t end = label.size();
  std::uint32_t last = first;
  while (end > 1) {
    const std::uint32_t m = mask(label[end - 1]);
    --end;
    if (m != NSM) {
      last = m;
      break;
    }
  }
  if ((first & L) ? (last & ~(L | EN)) != 0 : (last & ~(R_AL | EN | AN)) != 0) v.ok = false;
  std::uint32_t all = first | last;
  for (std::size_t k = 1; k < end; ++k) all |= mask(label[k]);
  if (first & L) {
    if ((all & ~(L | EN | ES_CS_ET_ON_BN_NSM)) != 0) v.ok = false;
  } else {
    if ((all & ~(R_AL | AN | EN | ES_CS_ET_ON_BN_NSM)) != 0) v.ok = false;
    if ((all & (EN | AN)) == (EN | AN)) v.ok = false;
  }
  v.rtl = (all & (R_AL | AN)) != 0;
  return v;
}

// The non-ASCII (or "xn--") case. Returns the ASCII result, or nothing.
std::optional<std::string> icu_domain_to_ascii(std::string_view utf8) {
  const std::u16string src = to_utf16(utf8);
  if (!non_starter_runs_bounded(src)) return std::nullopt;

  const UNormalizer2* norm = uts46_norm();
  if (!norm) return std::nullopt;
  std::u16string mapped(src.size() + 16, u'\0');
  {
    UErrorCode e = U_ZERO_ERROR;
    int32_t len = unorm2_normalize(norm, src.data(), static_cast<int32_t>(src.size()), mapped.data(),
                                   static_cast<int32_t>(mapped.size()), &e);
    if (e == U_BUFFER_OVERFLOW_ERROR) {
      mapped.assign(static_cast<std::size_t>(len) + 1, u'\0');
      e = U_ZERO_ERROR;
      len = unorm2_normalize(norm, src.data(), static_cast<int32_t>(src.size()), mapped.data(),
                             static_cast<int32_t>(mapped.size()), &e);
    }
    if (U_FAILURE(e)) return std::nullopt;
    mapped.resize(static_cast<std::size_t>(len));
  }
  // Labels of the mapped domain (the mapping has turned every label separator into ".").
  std::vector<std::u16string_view> labels;
  {
    std::size_t start = 0;
    const std::u16string_view m = mapped;
    while (true) {
      const std::size_t dot = m.find(u'.', start);
      labels.push_back(m.substr(start, dot == std::u16string_view::npos ? m.npos : dot - start));
      if (dot == std::u16string_view::npos) break;
      start = dot + 1;
    }
  }
  const bool grouped = mapped.size() > kChunk;
  // Each ACE label: bounded length, and the Unicode 15.1 rules (ICU keeps a
  // valid ACE label as it is, so checking it here checks the result). For a
  // grouped domain, the Bidi rule over all labels as well (see below).
  bool any_rtl = false, any_bidi_violation = false;
  {
    std::u32string label32;
    std::string ace;
    for (const auto& label : labels) {
      if (starts_with_ace_prefix(label)) {
        if (label.size() > kMaxAceLabel) return std::nullopt;
        ace.clear();
        for (char16_t ch : label) ace += ch < 0x80 ? static_cast<char>(ch) : '\x80';
        if (!check_ace_label(ace, label32)) return std::nullopt;
      } else if (grouped) {
        label32.clear();
        for (std::size_t k = 0; k < label.size();) {
          UChar32 c;
          U16_NEXT(label.data(), k, label.size(), c);
          label32 += static_cast<char32_t>(c);
        }
      }
      if (grouped) {
        const BidiVerdict v = bidi_rule(label32);
        any_rtl = any_rtl || v.rtl;
        any_bidi_violation = any_bidi_violation || !v.ok;
      }
    }
  }

  std::u16string ascii;
  if (!grouped) {
    const IcuResult r = icu_to_ascii(src);
    if (!r.ok || (r.errors & ~kIgnoredErrors) != 0) return std::nullopt;
    ascii = r.out;
  } else {
    // Groups of whole labels, each handed to ICU on its own. The Bidi rule is a
    // property of the whole domain (when any label is RTL, every label must
    // satisfy it), so ICU's per-call verdict is set aside and the rule is
    // checked here over all labels instead.
    if (any_rtl && any_bidi_violation) return std::nullopt;

    std::size_t i = 0;
    while (i < labels.size()) {
      std::size_t j = i;
      std::size_t size = 0;
      do {
        size += labels[j].size() + 1;
        ++j;
      } while (j < labels.size() && size + labels[j].size() <= kChunk);
      std::u16string group;
      group.reserve(size);
      for (std::size_t k = i; k < j; ++k) {
        if (k > i) group += u'.';
        group += labels[k];
      }
      const IcuResult r = icu_to_ascii(group);
      if (!r.ok || (r.errors & ~(kIgnoredErrors | UIDNA_ERROR_BIDI)) != 0) return std::nullopt;
      if (i > 0) ascii += u'.';
      ascii += r.out;
      i = j;
    }
  }

  std::string out;
  out.reserve(ascii.size());
  for (char16_t c : ascii) {
    if (c >= 0x80) return std::nullopt;  // only with errors, which were rejected above
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

expected<std::string, Failure> domain_to_ascii(std::string_view domain) {
  // The standard's shortcut: an ASCII domain none of whose labels starts with
  // "xn--" (ASCII case-insensitively) maps to its ASCII lower case.
  bool ascii = true;
  bool ace = false;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const auto c = static_cast<unsigned char>(domain[i]);
    if (c >= 0x80) {
      ascii = false;
      break;
    }
    if ((i == 0 || domain[i - 1] == '.') && i + 4 <= domain.size() && (domain[i] | 0x20) == 'x' &&
        (domain[i + 1] | 0x20) == 'n' && domain[i + 2] == '-' && domain[i + 3] == '-') {
      ace = true;
    }
  }
  std::string result;
  if (ascii && !ace) {
    result.reserve(domain.size());
    for (char c : domain) result += detail::ascii_lower(c);
  } else {
    auto r = icu_domain_to_ascii(domain);
    if (!r) return unexpected(Failure::InvalidDomain);
    result = std::move(*r);
  }
  if (result.empty()) return unexpected(Failure::EmptyHost);
  if (detail::has_forbidden_domain_code_point(result)) return unexpected(Failure::InvalidDomainCharacter);
  return result;
}

}  // namespace weburl
