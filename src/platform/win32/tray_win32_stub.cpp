/*
 * Supplies a tray factory that yields null, which callers must handle.
 */
#include "platform/tray.h"

namespace platform {

std::unique_ptr<TrayKit> NewTrayKit() { return nullptr; }

}  // namespace platform
