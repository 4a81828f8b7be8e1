#pragma once
// Formulas written in MathML, which the sanitiser drops with their content,
// kept as text: the TeX source the formula carries (an annotation, or its
// alttext), else its text read in order with its scripts, fractions and
// roots marked as TeX marks them.

#include <string>
#include <string_view>

namespace kordo::core {

// The markup with each math element made a span of its text.
std::string math_as_text(std::string_view html);

}  // namespace kordo::core
