// Double-quoted text with backslash escapes, the form in which option lists
// and parser complaints show text values, so that empty or odd values remain
// visible and unambiguous on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace qr {

// Returns text between double quotes. '"' and '\' get a backslash; the control
// characters with a one-letter escape use it (\a \b \f \n \r \t \v); other ASCII
// controls and DEL print as \xNN; bytes that are not part of valid UTF-8 print
// as \xNN; U+0080..U+00A0 and U+00AD print as \u00NN; every other valid UTF-8
// sequence, and printable ASCII, is copied unchanged. Hex digits are lower case.
std::string quoteText(std::string_view text);

}  // namespace qr
