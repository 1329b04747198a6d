#pragma once
// Text that came from outside (a web service, the tunnel server, the MQTT broker) before it
// reaches the console: a terminal obeys control characters, so an answer could otherwise
// forge a reading line, move the cursor or clear the screen. Every such text passes here.
#include <string>
#include <string_view>

namespace quillaby::util {

// The text with every control character (C0, DEL, C1 and the Unicode line and paragraph
// separators) and every byte that is not part of well-formed UTF-8 replaced by '?'. Other
// characters, em dashes and accents among them, are kept.
std::string printable(std::string_view text);

}  // namespace quillaby::util
