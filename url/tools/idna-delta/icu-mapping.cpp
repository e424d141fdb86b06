// Prints, for every code point, whether ICU knows it and its UTS #46 mapping
// (the "uts46" normalizer: U+FFFD for disallowed, empty for ignored). Input of
// compare.js beside this file; not part of the build.
#include <unicode/unorm2.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <cstdio>
int main() {
  UErrorCode e = U_ZERO_ERROR;
  const UNormalizer2* n = unorm2_getInstance(nullptr, "uts46", UNORM2_COMPOSE, &e);
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    UChar src[2]; int32_t sl = 0; U16_APPEND_UNSAFE(src, sl, c);
    UChar out[64]; e = U_ZERO_ERROR;
    int32_t len = unorm2_normalize(n, src, sl, out, 64, &e);
    printf("%X %d", c, u_charType(c) == U_UNASSIGNED ? 0 : 1);
    for (int32_t i = 0; i < len;) { UChar32 d; U16_NEXT(out, i, len, d); printf(" %X", d); }
    printf("\n");
  }
}
