// Entry point of the Linux client.
#include "app/startup.h"
#include "platform/console.h"
#include "platform/containment.h"

int main(int argc, char** argv) {
  platform::InitContainment();  // before any thread exists: no core outlives the client
  app::EndProcess(app::Main(platform::CommandLineArgs(argc, argv)));
}
