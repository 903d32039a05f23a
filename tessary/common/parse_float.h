// The one decimal float syntax of the engine's text inputs (JSON terms
// typed by a user, query literals).
//
// Accepted: an optional sign ('+' or '-'), then either "inf", "infinity" or
// "nan" in any case, or decimal digits with an optional fraction and an
// optional exponent ('e' or 'E', optional sign, at least one digit), with at
// least one digit before or after the point ("5", "5.", ".5", "1e3",
// "-2.5E-3"). Refused: spaces anywhere, hexadecimal, "nan(...)", an empty
// exponent, a lone sign or point. Values beyond the f64 range round to
// infinity, below it to zero, with their sign. Pure; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace tessary {

[[nodiscard]] std::optional<double> parse_f64(std::string_view text) noexcept;

}  // namespace tessary
