// A file system that holds requests of its files unanswered: what a hung
// FUSE or NFS mount gives an exec, a page fault or a close. A process whose
// request is held sleeps in the kernel where no signal reaches it (state D)
// until the server answers.
//
//   zantu_held_fuse MOUNTPOINT FILE...
//
// Mounts at MOUNTPOINT a directory of executable files, one per FILE:
//   NAME              every open of it is held (an exec sleeps before its
//                     point of no return);
//   NAME:flush        opens are answered and every flush is held (a close of
//                     a descriptor of it sleeps);
//   NAME:late=SOURCE  it holds SOURCE's bytes; opens and reads of its first
//                     page are answered, later reads held (an exec of it gets
//                     past its point of no return, then sleeps on a page).
// then prints "ready" on standard output. Each held request is printed as
// "held PID" (PID: the process that asked). A line "release" on standard
// input, or its end, answers every held request and every later one with
// EIO; the end of standard input also unmounts and exits. Killing the server
// ends the connection, which answers every request too, and leaves a dead
// mount that the starter must detach.
#define FUSE_USE_VERSION 31
#include <fuse_lowlevel.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class Hold : std::uint8_t { Open, Flush, LateRead };

struct File {
  std::string name;
  Hold hold = Hold::Open;
  std::string content;  // for LateRead
};

// Reads past this offset of a LateRead file are held: the first page holds
// what exec reads before its point of no return.
constexpr off_t kFirstPageLen = 4096;

struct Files {
  std::vector<File> files;  // inode i + 2 is files[i]
  std::vector<fuse_req_t> held;
  bool released = false;
};

Files& files_of(fuse_req_t req) { return *static_cast<Files*>(fuse_req_userdata(req)); }

const File* file_of(const Files& files, fuse_ino_t ino) {
  return ino >= 2 && ino - 2 < files.files.size() ? &files.files[ino - 2] : nullptr;
}

struct stat attributes_of(const Files& files, fuse_ino_t ino, bool& found) {
  struct stat st {};
  found = true;
  st.st_ino = ino;
  st.st_nlink = 1;
  if (ino == FUSE_ROOT_ID) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
  } else if (const File* f = file_of(files, ino)) {
    st.st_mode = S_IFREG | 0755;
    st.st_size = f->hold == Hold::LateRead ? static_cast<off_t>(f->content.size()) : 4096;
  } else {
    found = false;
  }
  return st;
}

// Holds `req` unless the mount was released; returns whether it did.
bool hold(fuse_req_t req) {
  Files& files = files_of(req);
  if (files.released) return false;
  files.held.push_back(req);
  std::printf("held %d\n", static_cast<int>(fuse_req_ctx(req)->pid));
  std::fflush(stdout);
  return true;
}

void on_init(void*, fuse_conn_info* conn) {
  // Each page a fault needs is read alone, so that the first page of a
  // LateRead file never brings in the later ones.
  conn->max_readahead = 0;
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  const Files& files = files_of(req);
  for (std::size_t i = 0; parent == FUSE_ROOT_ID && i < files.files.size(); ++i) {
    if (files.files[i].name != name) continue;
    fuse_entry_param entry{};
    bool found = false;
    entry.ino = i + 2;
    entry.attr = attributes_of(files, entry.ino, found);
    entry.attr_timeout = 60;
    entry.entry_timeout = 60;
    fuse_reply_entry(req, &entry);
    return;
  }
  fuse_reply_err(req, ENOENT);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  bool found = false;
  const struct stat st = attributes_of(files_of(req), ino, found);
  if (!found) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_reply_attr(req, &st, 60);
}

void on_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Files& files = files_of(req);
  const File* f = file_of(files, ino);
  if (f != nullptr && f->hold == Hold::Open && hold(req)) return;
  if (files.released) {
    fuse_reply_err(req, EIO);
    return;
  }
  fuse_reply_open(req, fi);
}

void on_read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info*) {
  Files& files = files_of(req);
  const File* f = file_of(files, ino);
  if (f == nullptr || f->hold != Hold::LateRead) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  if (off >= kFirstPageLen && hold(req)) return;
  if (files.released) {
    fuse_reply_err(req, EIO);
    return;
  }
  const std::size_t from = std::min(static_cast<std::size_t>(off), f->content.size());
  fuse_reply_buf(req, f->content.data() + from, std::min(size, f->content.size() - from));
}

void on_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Files& files = files_of(req);
  const File* f = file_of(files, ino);
  if (f != nullptr && f->hold == Hold::Flush && hold(req)) return;
  fuse_reply_err(req, 0);
}

void on_release(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void release(Files& files) {
  files.released = true;
  for (fuse_req_t req : files.held) fuse_reply_err(req, EIO);
  files.held.clear();
}

// One FILE argument; false when SOURCE cannot be read.
bool parse_file(const std::string& arg, File& out) {
  const auto colon = arg.find(':');
  out.name = arg.substr(0, colon);
  if (colon == std::string::npos) return true;
  const std::string how = arg.substr(colon + 1);
  if (how == "flush") {
    out.hold = Hold::Flush;
    return true;
  }
  if (!how.starts_with("late=")) return false;
  out.hold = Hold::LateRead;
  std::ifstream in(how.substr(5), std::ios::binary);
  out.content.assign(std::istreambuf_iterator<char>(in), {});
  return in.good() || in.eof();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MOUNTPOINT FILE...\n", argv[0]);
    return 2;
  }
  Files files;
  for (int i = 2; i < argc; ++i) {
    File f;
    if (!parse_file(argv[i], f)) {
      std::fprintf(stderr, "%s: bad file %s\n", argv[0], argv[i]);
      return 2;
    }
    files.files.push_back(std::move(f));
  }

  fuse_lowlevel_ops ops{};
  ops.init = on_init;
  ops.lookup = on_lookup;
  ops.getattr = on_getattr;
  ops.open = on_open;
  ops.read = on_read;
  ops.flush = on_flush;
  ops.release = on_release;
  char* fuse_argv[] = {argv[0], nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, &files);
  if (se == nullptr) return 1;
  if (fuse_session_mount(se, argv[1]) != 0) {
    fuse_session_destroy(se);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  fuse_buf buf{};
  std::string input;
  bool input_open = true;
  while (input_open && !fuse_session_exited(se)) {
    pollfd fds[2] = {{fuse_session_fd(se), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      char chunk[256];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) {
        input_open = false;
      } else {
        input.append(chunk, static_cast<std::size_t>(n));
      }
      if (!input_open || input.find("release\n") != std::string::npos) release(files);
    }
    if (fds[0].revents != 0) {
      const int n = fuse_session_receive_buf(se, &buf);
      if (n == -EINTR || n == -EAGAIN) continue;
      if (n <= 0) break;
      fuse_session_process_buf(se, &buf);
    }
  }
  release(files);
  std::free(buf.mem);
  fuse_session_unmount(se);
  fuse_session_destroy(se);
  return 0;
}
