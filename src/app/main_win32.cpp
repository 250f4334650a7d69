// Entry point of the Windows client, a GUI-subsystem program without a console.
#include <windows.h>

#include "app/startup.h"
#include "platform/console.h"
#include "platform/containment.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  platform::InitContainment();  // the job object, before anything else: no core outlives the client
  app::EndProcess(app::Main(platform::CommandLineArgs(0, nullptr)));
}
