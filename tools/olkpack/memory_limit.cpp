/*
 * Reads a size as digits, an optional fraction and an optional unit letter, working in long double
 * and truncating to whole bytes; "1.5G" gives 1.5 × 1024³ = 1610612736.
 */
#include "memory_limit.h"

#include <ctype.h>

bool ParseMemoryLimit(const std::string& text, uint64_t* bytes) {
  size_t i = 0;
  long double value = 0;
  bool digits = false;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i, digits = true)
    value = value * 10 + (text[i] - '0');
  if (i < text.size() && text[i] == '.') {
    long double scale = 1;
    for (++i; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i, digits = true)
      value += (text[i] - '0') * (scale /= 10);
  }
  if (!digits) return false;
  std::string unit;
  for (; i < text.size(); ++i) unit += static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
  long double multiplier = 1;
  if (!unit.empty() && unit != "B") {
    const std::string prefixes = "KMGT";
    const size_t p = prefixes.find(unit[0]);
    const std::string rest = unit.substr(1);
    if (p == std::string::npos || !(rest.empty() || rest == "B" || rest == "IB")) return false;
    // The unit's position in "KMGT" sets the power: K applies 1024 once, G three times.
    for (size_t k = 0; k <= p; ++k) multiplier *= 1024;
  }
  const long double total = value * multiplier;
  // Rejects zero or any size under one byte, such as "0.5", and anything of 2^64 or more.
  if (total < 1 || total >= 18446744073709551616.0L) return false;
  *bytes = static_cast<uint64_t>(total);
  return true;
}
