// Opening a file or folder for the user to look at.
#pragma once

#include <string>

namespace platform {

enum class OpenAs { Editor, Folder };

// Opens the file in a text editor or the folder in the file manager, without waiting: Notepad and
// Explorer on Windows; on Linux the system's `xdg-open` (from its own folders, never through PATH)
// when a desktop session is present, otherwise the path is printed on standard error for the
// user to open. A root client started through sudo or pkexec runs the viewer as that user, and
// shows a file as a copy of the user's own (platform::CopyForUser), since the client's files are
// root's alone. Failures are silent.
void OpenForUser(OpenAs as, const std::string& path);

}  // namespace platform
