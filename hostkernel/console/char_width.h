// How many columns a terminal gives one Unicode character, from a table of our own:
// the run must not depend on the host's locale, which may be C, and is confined
// before it would read one.
#pragma once

#include <cstddef>

namespace hk {

// The Unicode version the table follows.
inline constexpr const char* CHAR_WIDTH_UNICODE_VERSION = "14.0.0";

// The columns of code point cp: 0 for a combining or other zero-width character,
// 2 for a wide one (East Asian Width W or F), 1 for the rest. Controls are the
// caller's to show; they and code points the table does not know count 1, as an
// undecodable byte does. Each code point counts on its own, as for wcwidth: no
// sequence (emoji joined by U+200D, say) is taken as one glyph.
size_t char_width(char32_t cp);

}  // namespace hk
