#include "platform/priority.h"

namespace platform {

void RunAtNormalPriority() {}

}  // namespace platform
