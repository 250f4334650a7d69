// Entry point of the Windows client, a GUI-subsystem program without a console.
#include <windows.h>

#include "app/startup.h"
#include "platform/console.h"
#include "platform/containment.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // First of all: every library loaded from here on comes from the system folder only, never
  // from the client's own folder or the current one, where an unzipped copy may sit among
  // files anyone can write.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  platform::InitContainment();  // the job object, before anything else: no core outlives the client
  app::EndProcess(app::Main(platform::CommandLineArgs(0, nullptr)));
}
