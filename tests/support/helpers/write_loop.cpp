// The writer of the kill trials: replaces TARGET through the client's one atomic writer with the
// bytes of FILE_B, then FILE_A, then FILE_B again, and so on until it is killed. After its first
// replacement it creates TARGET.started, so a trial knows that writes are under way.
//   write_loop TARGET FILE_A FILE_B
#include "base/files.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string target = argv[1];
  const auto a = base::ReadFile(argv[2]);
  const auto b = base::ReadFile(argv[3]);
  if (!a || !b) return 2;
  for (unsigned long i = 0;; ++i) {
    if (!base::WriteFileAtomic(target, i % 2 == 0 ? *b : *a)) return 1;
    if (i == 0 && !base::WriteFileAtomic(target + ".started", "")) return 1;
  }
}
