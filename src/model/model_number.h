// Decimal to float without strtof where that is exact: the model's reals are almost all plain
// decimals of a few digits, and this conversion is the reader's inner loop, so it lives here in
// inline form for the scanner's fast paths. Whatever these decline is left to strtof.
#pragma once

#include <cstdint>
#include <cstring>

// The parts of a plain decimal text: sign, digits with one optional point, and an optional
// exponent that has digits. Leading zeros are not counted as digits.
struct ModelDecimal {
  unsigned long long mantissa = 0;
  int digits = 0;
  int scale = 0;
  bool isNegative = false;
};

// mantissa × 10^scale as the float nearest to it: the quotient or product of two exact doubles
// is rounded once, and rounding that double to a float is then correct unless it lies exactly
// halfway between two floats. False (leaving it to strtof) outside the cases where that holds:
// a mantissa of more than 15 digits, a power beyond 22, a result near the ends of the float
// range, or a halfway double.
inline bool ModelNumberFloat(const ModelDecimal& decimal, float& value) {
  static constexpr double POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (decimal.digits > 15) return false;
  if (decimal.mantissa == 0) {
    value = decimal.isNegative ? -0.0f : 0.0f;
    return true;
  }
  const int scale = decimal.scale;
  if (scale < -22 || scale > 22) return false;
  const double exact = static_cast<double>(decimal.mantissa);
  const double rounded = scale < 0 ? exact / POWERS[-scale] : exact * POWERS[scale];
  // Far from the float range's ends, so the float is normal and finite.
  if (!(rounded >= 1e-35 && rounded <= 1e38)) return false;
  uint64_t bits;
  std::memcpy(&bits, &rounded, sizeof(bits));
  if ((bits & 0x1FFFFFFFu) == 0x10000000u) return false;  // halfway between two floats
  const float single = static_cast<float>(rounded);
  value = decimal.isNegative ? -single : single;
  return true;
}

// Reads a plain decimal from c on, looking at nothing at or beyond limit (which reads as the end
// of the text); returns where it stopped, or nullptr when the text is not plain (no digit, too
// many digits to hold, or an exponent letter without digits). Always inlined: as a call of its
// own it costs the scanner's fast path a tenth more instructions per number.
template <typename Character>
[[gnu::always_inline]] inline const Character* ModelNumberParse(const Character* c,
                                                                const Character* limit,
                                                                ModelDecimal& parts) {
  const auto at = [limit](const Character* p) -> int { return p < limit ? *p : 0; };
  const auto isDigit = [](int character) { return character >= '0' && character <= '9'; };
  parts.isNegative = at(c) == '-';
  if (at(c) == '-' || at(c) == '+') ++c;
  bool hasDigit = false;
  for (; isDigit(at(c)); ++c) {
    hasDigit = true;
    if (parts.mantissa == 0 && *c == '0') continue;
    if (++parts.digits > 18) return nullptr;
    parts.mantissa = parts.mantissa * 10 + static_cast<unsigned>(*c - '0');
  }
  if (at(c) == '.') {
    for (++c; isDigit(at(c)); ++c) {
      hasDigit = true;
      --parts.scale;
      if (parts.mantissa == 0 && *c == '0') continue;
      if (++parts.digits > 18) return nullptr;
      parts.mantissa = parts.mantissa * 10 + static_cast<unsigned>(*c - '0');
    }
  }
  if (!hasDigit) return nullptr;
  if (at(c) == 'e' || at(c) == 'E') {
    ++c;
    const bool isExponentNegative = at(c) == '-';
    if (at(c) == '-' || at(c) == '+') ++c;
    if (!isDigit(at(c))) return nullptr;  // "1e" and "1e+": strtof reads only the "1"
    int exponent = 0;
    for (; isDigit(at(c)); ++c) {
      if (exponent < 100000) exponent = exponent * 10 + (*c - '0');
    }
    parts.scale += isExponentNegative ? -exponent : exponent;
  }
  return c;
}

// A whole text that is a plain decimal, as the float nearest to it; false where the text is not
// plain or the conversion is not certain.
inline bool ModelNumberText(const char* text, float& value) {
  ModelDecimal parts;
  const char* textEnd = text + std::strlen(text);
  if (ModelNumberParse(text, textEnd, parts) != textEnd) return false;
  return ModelNumberFloat(parts, value);
}
