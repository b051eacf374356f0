// Text inside the XML, HTML and SVG that pkgtool writes (JUnit reports, the
// matrix page, the region map).
#pragma once

#include <string>

namespace pkgtool {

// The five special characters as entities, control characters but newline
// and tab as blanks: safe in element text and in quoted attributes.
std::string XmlText(const std::string& text);

}  // namespace pkgtool
