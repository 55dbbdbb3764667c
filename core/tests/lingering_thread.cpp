// A program whose main thread ends while another of its threads runs on:
// its pid then reads as a zombie while the process still runs. It gives up
// its parent-death signal, as a daemon may, so only a kill ends it.
//
//   zantu_lingering_thread HEARTBEAT
//
// The other thread appends one byte to HEARTBEAT every 20 ms for 30 s.
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

void* beat(void* path) {
  const int fd = ::open(static_cast<const char*>(path), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  for (int i = 0; i < 1500 && fd >= 0; ++i) {
    if (::write(fd, "b", 1) != 1) break;
    ::usleep(20 * 1000);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ::prctl(PR_SET_PDEATHSIG, 0);
  pthread_t other;
  if (::pthread_create(&other, nullptr, beat, argv[1]) != 0) return 1;
  ::pthread_exit(nullptr);
}
