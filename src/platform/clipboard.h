// Reading text the user copied.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// The clipboard's text. Windows: the Unicode text format; Linux: what `wl-paste` or `xclip -o`
// prints, when the system has either in its own folders (never one found through PATH), run as the
// user who started a root client through sudo or pkexec. An error when there is none or it cannot
// be read.
base::Result<std::string> ClipboardText();

}  // namespace platform
