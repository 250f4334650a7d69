// Entry point of the Windows client, a GUI-subsystem program without a console.
#include <windows.h>

#include "app/startup.h"
#include "platform/console.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  app::EndProcess(app::Main(platform::CommandLineArgs(0, nullptr)));
}
