// Entry point of the Linux client.
#include "app/startup.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  app::EndProcess(app::Main(platform::CommandLineArgs(argc, argv)));
}
